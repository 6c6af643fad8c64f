#pragma once
// Makes the test process the reaper of the processes its services leave behind (the service
// manager's supervisors are orphaned on purpose), and reaps them when destroyed, waiting at
// most a few seconds. Use one at a time, from one thread.
namespace zarv::test {

class OrphanReaper {
public:
    OrphanReaper();
    ~OrphanReaper();
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;

private:
    int previous_ = 0;
};

} // namespace zarv::test
