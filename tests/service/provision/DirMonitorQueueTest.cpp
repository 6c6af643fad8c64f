#include "service/provision/DirMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

std::vector<std::wstring> Drain(dir_monitor_impl& q)
{
    std::vector<std::wstring> out;
    dir_monitor_event e;
    while (q.pop(e, std::chrono::milliseconds(0)))
        out.push_back(e.path + L":" + std::to_wstring(e.type));
    return out;
}

} // namespace

// A burst beyond the bound: repeats of a queued event fold into it, new events push out the
// oldest, and the newest change of every file is still there.
TEST(DirMonitorImplTest, BurstIsBoundedAndKeepsTheNewestOfEachFile)
{
    dir_monitor_impl q;
    const size_t max = dir_monitor_impl::kMaxQueuedEvents;
    for (size_t i = 0; i < max; ++i)
        q.push({L"/f/n" + std::to_wstring(i), 3});
    for (int i = 0; i < 10000; ++i)
        q.push({L"/f/n5", 3});
    q.push({L"/f/profiles.ini", 5});
    const auto got = Drain(q);
    ASSERT_EQ(got.size(), max);
    EXPECT_EQ(got.front(), L"/f/n1:3");
    EXPECT_EQ(got.back(), L"/f/profiles.ini:5");
}

TEST(DirMonitorImplTest, BelowTheBoundEveryEventIsKept)
{
    dir_monitor_impl q;
    for (int i = 0; i < 3; ++i)
        q.push({L"/f/profiles.ini", 3});
    EXPECT_EQ(Drain(q), (std::vector<std::wstring>(3, L"/f/profiles.ini:3")));
}
