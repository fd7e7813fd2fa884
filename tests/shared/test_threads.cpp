#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure.h"
#include "filelib.h"
#include "messages.h"
#include "runcapture.h"
#include "testutil.h"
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

    // The count a run uses, for every request.
    struct Case {
        int asked, count;
    };
    const Case cases[] = {{-1, ExpectedAutomaticCount()}, {1, 1}, {15, 15}, {MAX_THREADS, MAX_THREADS},
                          {MAX_THREADS + 1, MAX_THREADS}, {200, MAX_THREADS}, {INT32_MAX, MAX_THREADS},
                          {0, 1}, {-7, 1}};
    for (const Case& c : cases) {
        g_numthreads = c.asked;
        EXPECT_EQ(ThreadCount(), c.count) << c.asked;
    }
}

// A run starts ThreadCount() threads and leaves the request as it was, so
// the stages read the same count before and after a run.
TEST(ThreadRuns, RunsLeaveTheRequestAlone)
{
    PoolSettings keep;
    g_numthreads = -1;
    RunRecording(10);
    EXPECT_EQ(g_numthreads, -1);
    EXPECT_EQ(g_started.load(), ExpectedAutomaticCount());

    // Above the pool's limit: the limit of 64 threads, and a warning at the
    // first run that meets the request only.
    g_numthreads = 201;
    for (int run = 0; run < 2; run++) {
        const int before = ThreadCount();
        g_started = 0;
        g_thread_numbers.clear();
        testing::internal::CaptureStdout();
        RunThreadsOn(10, false, RecordThread);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_started.load(), MAX_THREADS);
        EXPECT_EQ(g_numthreads, 201);
        EXPECT_EQ(ThreadCount(), before);
        EXPECT_EQ(out.find("201 threads requested; using the limit of 64 threads") != std::string::npos, run == 0)
            << out;
    }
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

// ---------------------------------------------------------------------------
// Failures inside a run

namespace {

// Logging on into a fresh folder, the log open, the throwing exit hook.
class PoolFailure : public testing::Test {
protected:
    void SetUp() override
    {
        KzThrowOnExit();
        ResetMessagesForTest();
        g_log = true;
        safe_strncpy(g_Program, "kztest", sizeof g_Program);
        safe_strncpy(g_Mapname, dir.file("map").c_str(), sizeof g_Mapname);
        OpenLog(0);
    }
    void TearDown() override { ResetMessagesForTest(); }
    std::string ErrorFile() const { return kztest::ReadText(dir.file("map.err")); }
    kztest::TempDir dir;
    PoolSettings keep;
};

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// The state of one failing run, passed to the workers as their context.
struct FailingJob {
    int count = 0;
    int failitem = 0;
    bool holdlock = false;                // fail inside ThreadLock/ThreadUnlock
    std::vector<std::atomic<int>> started;  // per item: times started
    std::atomic<int> afterstop{0};        // items a thread took after it saw the stop
    explicit FailingJob(int n, int k) : count(n), failitem(k), started((size_t)n) {}

    void Item(int item)
    {
        started[(size_t)item]++;
        if (item == failitem) {
            if (holdlock)
                ThreadLock();
            Error("item %d failed", item);
        }
        // Later items last until the run has stopped, so every other
        // thread holds one when the failure comes.
        if (item > failitem)
            while (!ThreadRunStopped())
                sched_yield();
    }
    // A thread function: takes items itself and notes any item it takes
    // after having seen the stop.
    void Thread()
    {
        for (;;) {
            const bool sawstop = ThreadRunStopped();
            const int item = GetThreadWork();
            if (item == -1)
                break;
            if (sawstop)
                afterstop++;
            Item(item);
        }
    }
    int StartedAfterFailure() const
    {
        int n = 0;
        for (int i = failitem + 1; i < count; i++)
            n += started[(size_t)i];
        return n;
    }
};

}  // namespace

TEST_F(PoolFailure, FirstFailureStopsTheHandOutAndIsReportedOnceAtTheCaller)
{
    const int kItems = 200, kFail = 37;
    const struct {
        int threads;
        bool threadfunction;  // RunThreadsOn, else RunThreadsOnIndividual
        bool holdlock;
    } cases[] = {{1, false, false}, {8, false, false}, {1, true, false},
                 {8, true, false},  {8, false, true},  {8, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, thread function " << c.threadfunction
                                        << ", lock held " << c.holdlock);
        ResetMessagesForTest();
        unlink(dir.file("map.err").c_str());
        OpenLog(0);
        g_numthreads = c.threads;
        FailingJob job(kItems, kFail);
        job.holdlock = c.holdlock;
        std::string out = kztest::ExpectExit([&] {
            if (c.threadfunction)
                RunThreadsOn(kItems, false, [&job](int) { job.Thread(); });
            else
                RunThreadsOnIndividual(kItems, false, [&job](int item) { job.Item(item); });
        });
        EXPECT_EQ(Occurrences(out, "Error: item 37 failed\n"), 1u) << out;
        EXPECT_EQ(out.find(" seconds)"), std::string::npos) << "a failed run logs no time: " << out;
        EXPECT_EQ(ErrorFile(), "kztest: Error: item 37 failed\n\n");
        EXPECT_TRUE(fatal);
        // Every item before the failing one ran once; after it, at most one
        // per other thread (those it held when the failure came).
        for (int i = 0; i <= kFail; i++)
            ASSERT_EQ(job.started[(size_t)i], 1) << "item " << i;
        EXPECT_LE(job.StartedAfterFailure(), c.threads - 1);
        EXPECT_EQ(job.afterstop.load(), 0);
        EXPECT_TRUE(ThreadRunStopped());
        EXPECT_EQ(GetThreadWork(), -1);
    }
    // The lock of the failed run is gone; the next run works as usual.
    ThreadLock();
    ThreadUnlock();
    g_numthreads = 8;
    std::string out = RunItems(300, false);
    EXPECT_FALSE(ThreadRunStopped());
    for (int n : g_item_counts)
        ASSERT_EQ(n, 1);
    EXPECT_TRUE(std::regex_search(out, kSecondsLine)) << out;
}

TEST_F(PoolFailure, OtherEndsOfAWorkerReachTheCaller)
{
    g_numthreads = 8;
    // Out of memory in a worker: assume message 1.
    std::string out = kztest::ExpectExit([] {
        RunThreadsOnIndividual(100, false, [](int item) {
            if (item == 5)
                throw std::bad_alloc();
        });
    });
    // (Items already handed out may have printed progress marks before.)
    EXPECT_EQ(out.substr(std::min(out.find("Error: "), out.size())), "Error: Memory allocation failure\nDescription: The program failled to allocate a block of memory.\n"
                   "Howto Fix: " + std::string(GetAssume(assume_NoMemory)->howto) + "\n\n");
    EXPECT_NE(ErrorFile().find("kztest: Error: Memory allocation failure\n"), std::string::npos);

    // kzassume, and an exit with its own code (CheckFatal after a Fatal).
    out = kztest::ExpectExit([] { RunThreadsOnIndividual(10, false, [](int) { kzassume(false, assume_MAX_MAP_MIPTEX); }); });
    EXPECT_EQ(Occurrences(out, "Error: Exceeded MAX_MAP_MIPTEX\n"), 1u) << out;
    KzThrowOnExit();
    testing::internal::CaptureStdout();
    try {
        RunThreadsOn(10, false, [](int threadnum) {
            if (threadnum == 3)
                KzExit(7);
        });
        ADD_FAILURE() << "the run returned";
    } catch (const KzExitError& e) {
        EXPECT_EQ(e.code, 7);
    }
    testing::internal::GetCapturedStdout();

    // Any other exception is passed on unchanged.
    testing::internal::CaptureStdout();
    EXPECT_THROW(RunThreadsOnIndividual(50, false,
                                        [](int item) {
                                            if (item == 20)
                                                throw std::runtime_error("x");
                                        }),
                 std::runtime_error);
    testing::internal::GetCapturedStdout();
}

// Without the exit hook the process itself ends: exit code 1 once every
// worker has stopped, never an abort.
TEST_F(PoolFailure, WithoutTheHookTheProcessEndsWithCodeOne)
{
    const struct {
        int threads;
        bool outofmemory;
        const char* message;
    } cases[] = {{1, false, "Error: item 37 failed"},
                 {8, false, "Error: item 37 failed"},
                 {8, true, "Error: Memory allocation failure"}};
    for (const auto& c : cases) {
        unlink(dir.file("map.err").c_str());
        EXPECT_EXIT(
            {
                g_ExitHook = nullptr;
                dup2(2, 1);  // the messages, onto what the death test reads
                g_numthreads = c.threads;
                FailingJob job(200, 37);
                RunThreadsOnIndividual(200, false, [&](int item) {
                    if (c.outofmemory && item == 37)
                        throw std::bad_alloc();
                    job.Item(item);
                });
            },
            testing::ExitedWithCode(1), c.message);
        EXPECT_NE(ErrorFile().find(std::string("kztest: ") + c.message + "\n"), std::string::npos) << ErrorFile();
    }
}

TEST_F(PoolFailure, SpareThreadsAndTheStopCallback)
{
    // Spare threads are numbered after the counted ones.
    g_numthreads = 3;
    ThreadRunOptions options;
    options.sparethreads = 2;
    std::vector<int> numbers;
    int stops = 0;
    options.onstop = [&] {
        EXPECT_TRUE(ThreadRunStopped());
        stops++;
    };
    auto record = [&](int threadnum) {
        ThreadLock();
        numbers.push_back(threadnum);
        ThreadUnlock();
    };
    kztest::Capture([&] { RunThreadsOn(10, false, record, options); });
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(stops, 0);

    // A failure calls the callback once, even when several workers fail;
    // one that waits for a result that never comes is woken by it.
    std::mutex m;
    std::condition_variable cv;
    options.onstop = [&] {
        stops++;
        { std::lock_guard<std::mutex> lock(m); }
        cv.notify_all();
    };
    std::string out = kztest::ExpectExit([&] {
        RunThreadsOn(10, false, [&](int threadnum) {
            if (threadnum == 0) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [] { return ThreadRunStopped(); });
                return;
            }
            Error("thread %d failed", threadnum % 2);
        }, options);
    });
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(Occurrences(out, "Error: thread "), 1u) << out;
}

TEST_F(PoolFailure, OwnThreadReportsItsFailureOnTheCaller)
{
    size_t stack = 0;
    EXPECT_TRUE(RunOnNewThread(size_t(32) * 1024 * 1024, [&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
    }));
    EXPECT_GE(stack, size_t(32) * 1024 * 1024);
    std::string out = kztest::ExpectExit([] { RunOnNewThread(THREAD_STACK_SIZE, [] { Error("deep %d", 3); }); });
    EXPECT_EQ(out, "Error: deep 3\n");
    EXPECT_EQ(ErrorFile(), "kztest: Error: deep 3\n\n");
    // A pool run on such a thread: the failure passes up through both.
    g_numthreads = 4;
    out = kztest::ExpectExit([] {
        RunOnNewThread(THREAD_STACK_SIZE, [] {
            RunThreadsOnIndividual(20, false, [](int item) {
                if (item == 2)
                    Error("nested");
            });
        });
    });
    EXPECT_EQ(Occurrences(out, "Error: nested\n"), 1u) << out;
}

namespace {
int s_toolstage = 0;
int FakeTool(int argc, char** /*argv*/)
{
    switch (s_toolstage) {
    case 1: throw std::bad_alloc();
    case 2: RunOnNewThread(THREAD_STACK_SIZE, [] { std::vector<char> v; v.reserve(v.max_size() + 1); }); break;
    case 3: RunThreadsOnIndividual(4, false, [](int) { std::string s; s.reserve(s.max_size() + 1); }); break;
    }
    return argc;
}
}  // namespace

TEST_F(PoolFailure, ToolMainTurnsOutOfMemoryIntoAssumeMessageOne)
{
    char* argv[] = {nullptr};
    s_toolstage = 0;
    EXPECT_EQ(RunToolMain(FakeTool, 3, argv), 3);
    g_numthreads = 2;
    for (int stage : {1, 2, 3}) {
        s_toolstage = stage;
        std::string out = kztest::ExpectExit([&] { RunToolMain(FakeTool, 0, argv); });
        EXPECT_EQ(out.rfind("Error: Memory allocation failure\n", 0), 0u) << stage << ": " << out;
    }
    EXPECT_NE(ErrorFile().find("kztest: Error: Memory allocation failure\n"), std::string::npos);
    // Without the hook: exit code 1, not an abort.
    s_toolstage = 1;
    EXPECT_EXIT(
        {
            g_ExitHook = nullptr;
            dup2(2, 1);
            RunToolMain(FakeTool, 0, argv);
        },
        testing::ExitedWithCode(1), "Error: Memory allocation failure");
}
