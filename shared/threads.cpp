// Thread pool: items are handed out one at a time, in increasing order,
// under one mutex that exists only while a run is in progress. The same
// mutex is the tools' lock for shared state.
#include "threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "failure.h"
#include "filelib.h"
#include "messages.h"

int g_numthreads = -1;
q_threadpriority g_threadpriority = eThreadPriorityNormal;
bool g_estimate = false;

// State of the run in progress. dispatch, oldf, threadtimes, the progress
// output and s_failure are guarded by my_mutex while a run exists.
static int dispatch = 0;
static int workcount = 0;
static int oldf = 0;
static bool pacifier = false;
static bool s_quiet = false;  // the run prints nothing (ThreadRunOptions::quiet)
static double threadtimes[100];
static const std::function<void(int)>* q_entry = nullptr;
static const std::function<void(int)>* workfunction = nullptr;
static pthread_mutex_t* my_mutex = nullptr;

// The first failure of the run; once it is set the run is stopped. The flag
// is set under my_mutex too, and may be read without it.
static std::exception_ptr s_failure;
static std::atomic<bool> s_stopped{false};
static const std::function<void()>* s_onstop = nullptr;

// Whether this thread holds my_mutex through ThreadLock, so that a failure
// inside a locked section can release it.
static thread_local bool t_holdslock = false;

// The estimate formats, localised once on the first hand-out.
static const char* s_estimate_format = nullptr;
static const char* s_estimate_short_format = nullptr;

// Online processors when that is 1..MAX_THREADS, else 1. Asked once, so
// that every run and every stage of the process agrees on it however
// processors come and go.
static int AutomaticThreadCount()
{
    static const int automatic = [] {
        long count = sysconf(_SC_NPROCESSORS_ONLN);
        return count < 1 || count > MAX_THREADS ? 1 : (int)count;
    }();
    return automatic;
}

void ThreadSetDefault()
{
    if (g_numthreads == -1)
        g_numthreads = AutomaticThreadCount();
}

void ThreadSetPriority(q_threadpriority type)
{
    int value;
    switch (type) {
    case eThreadPriorityLow: value = 20; break;
    case eThreadPriorityHigh: value = -20; break;
    default: value = 0; break;
    }
    g_threadpriority = type;
    // A refused rise of priority leaves the process as it was.
    (void)setpriority(PRIO_PROCESS, 0, value);
}

void ThreadLock()
{
    if (my_mutex) {
        pthread_mutex_lock(my_mutex);
        t_holdslock = true;
    }
}

void ThreadUnlock()
{
    if (my_mutex) {
        t_holdslock = false;
        pthread_mutex_unlock(my_mutex);
    }
}

bool ThreadRunStopped()
{
    return s_stopped.load(std::memory_order_acquire);
}

// Progress output of one hand-out; called under the lock with the
// percentage f of the item being handed out.
static void UpdatePacifier(int f)
{
    if (pacifier) {
        PrintConsole("\r%6d /%6d", dispatch, workcount);
        if (f != oldf) {
            double now = I_FloatTime();
            for (int i = oldf; i <= f; i++)
                if (threadtimes[i] < 1)
                    threadtimes[i] = now;
            oldf = f;
            if (f > 10) {
                double remaining = (now - threadtimes[0]) * (100 - f) / f;
                if (remaining > 1) {
                    long whole = (long)remaining;
                    long last10 = (long)((now - threadtimes[f - 10]) * 10 * (100 - f) / 100);
                    long last1 = (long)((now - threadtimes[f - 1]) * 100 * (100 - f) / 100);
                    PrintConsole(s_estimate_format, f, whole, last10, last1);
                } else {
                    PrintConsole(s_estimate_short_format, f);
                }
            }
        }
    } else if (!s_quiet && f != oldf) {
        oldf = f;
        if (f >= 10 && f <= 90 && f % 10 == 0)
            PrintConsole("%d%%...", f);
    }
}

int GetThreadWork()
{
    ThreadLock();

    if (!s_estimate_format) {
        s_estimate_format = Localize("  (%d%%: est. time to completion %ld/%ld/%ld secs)   ");
        s_estimate_short_format = Localize("  (%d%%: est. time to completion <1 sec)   ");
    }

    if (dispatch == 0)
        oldf = 0;

    int r;
    if (s_stopped.load(std::memory_order_relaxed)) {
        r = -1;
    } else if (dispatch > workcount) {
        Developer(DEVELOPER_LEVEL_ERROR, "dispatch > workcount!!!\n");
        r = -1;
    } else if (dispatch == workcount) {
        if (!s_quiet)
            Developer(DEVELOPER_LEVEL_MESSAGE, "dispatch == workcount, work is complete\n");
        r = -1;
    } else if (dispatch < 0) {
        Developer(DEVELOPER_LEVEL_ERROR, "negative dispatch!!!\n");
        r = -1;
    } else {
        // 64-bit product: the same percentage for every valid count, and no
        // overflow for a count past the 32-bit limit.
        int f = (int)((int64_t)dispatch * 100 / workcount);
        UpdatePacifier(f);
        r = dispatch;
        dispatch++;
    }

    ThreadUnlock();
    return r;
}

// Records the first failure of the run and stops the hand-out; later
// failures (often consequences of the first) are dropped.
static void StopRun(std::exception_ptr failure)
{
    pthread_mutex_lock(my_mutex);
    const bool first = !s_failure;
    if (first) {
        s_failure = failure;
        s_stopped.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(my_mutex);
    if (first && s_onstop && *s_onstop) {
        try {
            (*s_onstop)();
        } catch (...) {
        }
    }
}

static void* ThreadEntryStub(void* param)
{
    const int threadnum = (int)(intptr_t)param;
    std::exception_ptr failure = RunCapturingFailure([threadnum] { (*q_entry)(threadnum); });
    if (failure) {
        if (t_holdslock)
            ThreadUnlock();
        StopRun(failure);
    }
    return nullptr;
}

int ThreadCount()
{
    const int asked = g_numthreads == -1 ? AutomaticThreadCount() : g_numthreads;
    // No run may go without a thread: its items would silently stay undone.
    return asked > MAX_THREADS ? MAX_THREADS : asked < 1 ? 1 : asked;
}

// A count outside the pool's limits is warned about at the first run that
// meets it, once for each count asked for.
static void WarnOfLimitedThreadCount()
{
    static int s_warned = -1;
    const int asked = g_numthreads;
    if (asked == -1 || asked == s_warned || ThreadCount() == asked)
        return;
    s_warned = asked;
    if (asked > MAX_THREADS)
        Warning("%d threads requested; using the limit of %d threads", asked, MAX_THREADS);
    else
        Warning("%d threads requested; using 1 thread", asked);
}

// A failure of the run's own set-up, reported like a worker's.
static std::exception_ptr SetupFailure(const char* message)
{
    KzThreadError failure;
    safe_strncpy(failure.text, Localize(message), sizeof failure.text);
    return std::make_exception_ptr(failure);
}

void RunThreadsOn(int count, bool showpacifier, const std::function<void(int)>& func,
                  const ThreadRunOptions& options)
{
    double start = I_FloatTime();
    for (double& t : threadtimes)
        t = 0;
    dispatch = 0;
    workcount = count;
    oldf = -1;
    pacifier = showpacifier && !options.quiet;
    s_quiet = options.quiet;
    q_entry = &func;
    s_failure = nullptr;
    s_stopped.store(false);
    s_onstop = &options.onstop;

    if (pacifier)
        setvbuf(stdout, nullptr, _IONBF, 0);

    if (!my_mutex) {
        pthread_mutexattr_t mattrib;
        if (pthread_mutexattr_init(&mattrib) != 0)
            Error("pthread_mutex_attr_init failed");
        pthread_mutex_t* mutex = new pthread_mutex_t;
        if (pthread_mutex_init(mutex, &mattrib) != 0) {
            delete mutex;
            pthread_mutexattr_destroy(&mattrib);
            Error("pthread_mutex_init failed");
        }
        pthread_mutexattr_destroy(&mattrib);
        my_mutex = mutex;
    }

    pthread_attr_t attrib;
    if (pthread_attr_init(&attrib) != 0)
        Error("pthread_attr_init failed");
    if (pthread_attr_setstacksize(&attrib, THREAD_STACK_SIZE) != 0)
        Error("pthread_attr_setstacksize failed");

    WarnOfLimitedThreadCount();
    const int numthreads = ThreadCount();
    const int spares = options.sparethreads < 0 ? 0 : options.sparethreads > 8 ? 8 : options.sparethreads;
    const int total = numthreads * (1 + spares);
    std::vector<pthread_t> threads((size_t)total);
    int started = 0;
    for (; started < total; started++) {
        if (pthread_create(&threads[(size_t)started], &attrib, ThreadEntryStub, (void*)(intptr_t)started) != 0) {
            // The threads already running stop at their next hand-out.
            StopRun(SetupFailure("pthread_create failed"));
            break;
        }
    }
    bool joinfailed = false;
    for (int i = 0; i < started; i++) {
        if (pthread_join(threads[(size_t)i], nullptr) != 0)
            joinfailed = true;
    }
    pthread_attr_destroy(&attrib);

    pthread_mutex_destroy(my_mutex);
    delete my_mutex;
    my_mutex = nullptr;
    q_entry = nullptr;
    s_onstop = nullptr;
    std::exception_ptr failure = s_failure;
    s_failure = nullptr;

    ReportThreadFailure(failure);
    if (joinfailed)
        Error("pthread_join failed");

    double end = I_FloatTime();
    if (pacifier)
        PrintConsole("\r%60s\r", "");
    if (!options.quiet)
        Log(" (%.2f seconds)\n", end - start);
}

void RunThreadsOn(int count, bool showpacifier, const std::function<void(int)>& func)
{
    RunThreadsOn(count, showpacifier, func, ThreadRunOptions());
}

static void ThreadWorkerFunction(int /*threadnum*/)
{
    int work;
    while ((work = GetThreadWork()) != -1)
        (*workfunction)(work);
}

void RunThreadsOnIndividual(int count, bool showpacifier, const std::function<void(int)>& func)
{
    workfunction = &func;
    RunThreadsOn(count, showpacifier, ThreadWorkerFunction);
    workfunction = nullptr;
}

// ---------------------------------------------------------------------------
// One thread of its own

namespace {
struct NewThreadJob {
    const std::function<void()>* fn;
    std::exception_ptr failure;
};
}  // namespace

static void* NewThreadEntry(void* param)
{
    NewThreadJob* job = static_cast<NewThreadJob*>(param);
    job->failure = RunCapturingFailure(*job->fn);
    return nullptr;
}

bool RunOnNewThread(size_t stacksize, const std::function<void()>& fn)
{
    pthread_attr_t attrib;
    if (pthread_attr_init(&attrib) != 0)
        return false;
    NewThreadJob job{&fn, nullptr};
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attrib, stacksize) == 0 &&
                         pthread_create(&thread, &attrib, NewThreadEntry, &job) == 0;
    pthread_attr_destroy(&attrib);
    if (!started)
        return false;
    if (pthread_join(thread, nullptr) != 0)
        Error("pthread_join failed");
    ReportThreadFailure(job.failure);
    return true;
}
