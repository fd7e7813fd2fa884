#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "messages.h"
#include "threads.h"

namespace {

// Restores the pool settings a test changes.
struct PoolSettings {
    int threads = g_numthreads;
    developer_level_e developer = g_developer;
    ~PoolSettings()
    {
        g_numthreads = threads;
        g_developer = developer;
    }
};

int ExpectedAutomaticCount()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return (n >= 1 && n <= MAX_THREADS) ? (int)n : 1;
}

std::vector<int> g_item_counts;
void CountItem(int item)
{
    ThreadLock();
    g_item_counts[item]++;
    ThreadUnlock();
}

// Runs an item run of count items and returns what it printed.
std::string RunItems(int count, bool pacifier)
{
    g_item_counts.assign(count > 0 ? count : 0, 0);
    testing::internal::CaptureStdout();
    RunThreadsOnIndividual(count, pacifier, CountItem);
    return testing::internal::GetCapturedStdout();
}

const std::regex kSecondsLine(" \\(\\d+\\.\\d\\d seconds\\)\n$");

}  // namespace

TEST(ThreadProgress, PercentMarksWithoutPacifier)
{
    PoolSettings keep;
    for (int threads : {1, 4}) {
        g_numthreads = threads;
        std::string out = RunItems(250, false);
        EXPECT_TRUE(std::regex_match(out, std::regex("10%\\.\\.\\.20%\\.\\.\\.30%\\.\\.\\.40%\\.\\.\\.50%\\.\\.\\."
                                                     "60%\\.\\.\\.70%\\.\\.\\.80%\\.\\.\\.90%\\.\\.\\."
                                                     " \\(\\d+\\.\\d\\d seconds\\)\n")))
            << out;
        for (int c : g_item_counts)
            ASSERT_EQ(c, 1);
    }
    // Runs of fewer than 100 items print only the marks they meet exactly
    // (4 items are at 0, 25, 50 and 75 percent; 7 items meet no mark).
    const struct {
        int items;
        const char* marks;
    } small[] = {{4, "50%..."}, {2, "50%..."}, {7, ""}, {0, ""}, {1, ""}, {10, "10%...20%...30%...40%...50%...60%...70%...80%...90%..."},
                 {20, "10%...20%...30%...40%...50%...60%...70%...80%...90%..."}, {5, "20%...40%...60%...80%..."},
                 {3, ""}};
    g_numthreads = 2;
    for (const auto& c : small) {
        std::string out = RunItems(c.items, false);
        // The marks, then only the seconds line.
        EXPECT_EQ(out.substr(0, out.find(" (")), c.marks) << c.items << " items: " << out;
        EXPECT_TRUE(std::regex_search(out, kSecondsLine)) << out;
        int total = 0;
        for (int n : g_item_counts)
            total += n;
        EXPECT_EQ(total, c.items);
    }
}

TEST(ThreadProgress, CounterAndEstimatesWithPacifier)
{
    PoolSettings keep;
    g_numthreads = 1;
    std::string out = RunItems(250, true);
    // Every hand-out shows the counter, 0 to 249 against 250, in order.
    size_t pos = 0;
    for (int i = 0; i < 250; i++) {
        char counter[32];
        snprintf(counter, sizeof counter, "\r%6d /%6d", i, 250);
        size_t at = out.find(counter, pos);
        ASSERT_NE(at, std::string::npos) << "counter " << i;
        pos = at + 1;
    }
    // The first estimate follows the counter of item 28 (11 percent).
    size_t first = out.find("  (");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.rfind("\r    28 /   250", first), first - 15) << out.substr(0, first + 60);
    EXPECT_TRUE(out.compare(first, 7, "  (11%:") == 0) << out.substr(first, 60);
    EXPECT_TRUE(std::regex_search(out, std::regex("  \\(11%: est\\. time to completion (<1 sec|\\d+/\\d+/\\d+ secs)\\)   ")));
    // No percentage marks; the line is cleared before the seconds line.
    EXPECT_EQ(out.find("%..."), std::string::npos);
    EXPECT_NE(out.find("\r" + std::string(60, ' ') + "\r (", 0), std::string::npos) << out.substr(out.size() - 80);
    EXPECT_TRUE(std::regex_search(out, kSecondsLine));
}

namespace {
std::atomic<int> g_started{0};
std::vector<int> g_thread_numbers;
long long g_locked_counter = 0;
constexpr int kIncrements = 20000;

void RecordThread(int threadnum)
{
    g_started++;
    ThreadLock();
    g_thread_numbers.push_back(threadnum);
    ThreadUnlock();
    for (int i = 0; i < kIncrements; i++) {
        ThreadLock();
        g_locked_counter++;
        ThreadUnlock();
    }
    // Take items until none is left, as thread functions do.
    while (GetThreadWork() != -1) {
    }
}

void RunRecording(int items)
{
    g_started = 0;
    g_thread_numbers.clear();
    g_locked_counter = 0;
    testing::internal::CaptureStdout();
    RunThreadsOn(items, false, RecordThread);
    testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(ThreadRuns, LockedCountersAddUpAndEveryThreadRunsOnce)
{
    PoolSettings keep;
    for (int threads : {1, 3, 16}) {
        g_numthreads = threads;
        RunRecording(1000);
        EXPECT_EQ(g_started.load(), threads);
        EXPECT_EQ(g_locked_counter, (long long)threads * kIncrements);
        std::sort(g_thread_numbers.begin(), g_thread_numbers.end());
        std::vector<int> expect(threads);
        for (int i = 0; i < threads; i++)
            expect[i] = i;
        EXPECT_EQ(g_thread_numbers, expect);
    }
    // Items are handed out exactly once each, whatever the thread count.
    g_numthreads = 8;
    RunItems(5000, false);
    for (int i = 0; i < 5000; i++)
        ASSERT_EQ(g_item_counts[i], 1) << "item " << i;
}

TEST(ThreadRuns, ZeroItemsStillStartTheThreads)
{
    PoolSettings keep;
    g_numthreads = 4;
    RunRecording(0);
    EXPECT_EQ(g_started.load(), 4);
}

TEST(ThreadRuns, ThreadCountResolution)
{
    PoolSettings keep;
    // Automatic count at start-up; other values are left alone.
    g_numthreads = -1;
    ThreadSetDefault();
    EXPECT_EQ(g_numthreads, ExpectedAutomaticCount());
    g_numthreads = 5;
    ThreadSetDefault();
    EXPECT_EQ(g_numthreads, 5);

    // An automatic count asked for after start-up is resolved by the next
    // run, which then starts that many threads.
    g_numthreads = -1;
    RunRecording(10);
    EXPECT_EQ(g_numthreads, ExpectedAutomaticCount());
    EXPECT_EQ(g_started.load(), ExpectedAutomaticCount());

    // Above the pool's limit: a warning and the limit of 64 threads.
    g_numthreads = 200;
    g_started = 0;
    g_thread_numbers.clear();
    testing::internal::CaptureStdout();
    RunThreadsOn(10, false, RecordThread);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_started.load(), MAX_THREADS);
    EXPECT_EQ(g_numthreads, MAX_THREADS);
    EXPECT_NE(out.find("200 threads requested; using the limit of 64 threads"), std::string::npos) << out;
}

namespace {
size_t g_stack_size = 0;
void RecordStackSize(int)
{
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    g_stack_size = size;
}
}  // namespace

TEST(ThreadRuns, WorkersGetLargeStacks)
{
    PoolSettings keep;
    g_numthreads = 1;
    testing::internal::CaptureStdout();
    RunThreadsOn(1, false, RecordStackSize);
    testing::internal::GetCapturedStdout();
    EXPECT_GE(g_stack_size, (size_t)THREAD_STACK_SIZE);
}

TEST(ThreadRuns, OutsideARunLockAndWorkAreInert)
{
    PoolSettings keep;
    // No run: the lock does nothing (a second lock would deadlock otherwise).
    ThreadLock();
    ThreadLock();
    ThreadUnlock();
    ThreadUnlock();
    g_numthreads = 2;
    RunItems(3, false);
    // The finished run hands out nothing more; at developer level 3 each
    // call says so.
    g_developer = DEVELOPER_LEVEL_MESSAGE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetThreadWork(), -1);
    EXPECT_EQ(GetThreadWork(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("dispatch == workcount, work is complete\n"), std::string::npos) << out;
}

TEST(ThreadRuns, CompletionMessagePerWorkerAtDeveloperLevel)
{
    PoolSettings keep;
    g_numthreads = 3;
    g_developer = DEVELOPER_LEVEL_MESSAGE;
    std::string out = RunItems(30, false);
    size_t n = 0;
    for (size_t at = out.find("work is complete"); at != std::string::npos; at = out.find("work is complete", at + 1))
        n++;
    EXPECT_EQ(n, 3u) << out;
    g_developer = DEVELOPER_LEVEL_ALWAYS;
    out = RunItems(30, false);
    EXPECT_EQ(out.find("work is complete"), std::string::npos);
}
