#pragma once
// Kills a child process at a chosen file-changing system call, to see what a crash at exactly
// that point leaves behind. The child calls StopForFileChangeKiller where counting is to start;
// the parent then calls KillAtFileChange. Counted calls: opening for writing or creating, writes,
// truncations and syncs of regular files (syncs of folders too), renames, links, symbolic links,
// unlinks, and making or removing folders (making one that exists already changes nothing and is
// not counted). Only the child's calling thread is followed. Use from one thread.
#include <string>
#include <sys/types.h>

namespace zarv::test {

// In the child: lets its parent trace it and stops until the parent takes over. False when
// tracing is refused.
bool StopForFileChangeKiller();

struct FileChangeRun {
    bool killed = false;   // killed as it entered call `n`, before that call ran
    int calls = 0;         // file-changing calls seen; all of them when it was not killed
    int exitStatus = -1;   // when it ended by itself
    std::string error;     // tracing failed or the time ran out; the child is gone either way
};

// In the parent: follows the stopped child `pid` and kills it as it enters its `n`th
// file-changing call (the first is 1); a child that makes fewer runs to its end. The child is
// reaped. At most `timeoutMs` in all, then the child is killed and `error` says so.
FileChangeRun KillAtFileChange(pid_t pid, int n, int timeoutMs);

} // namespace zarv::test
