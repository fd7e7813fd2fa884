// Thread pool: items are handed out one at a time, in increasing order,
// under one mutex that exists only while a run is in progress. The same
// mutex is the tools' lock for shared state.
#include "threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "filelib.h"
#include "messages.h"

int g_numthreads = -1;
q_threadpriority g_threadpriority = eThreadPriorityNormal;
bool g_estimate = false;

// State of the run in progress. dispatch, oldf, threadtimes and the
// progress output are guarded by my_mutex while a run exists.
static int dispatch = 0;
static int workcount = 0;
static int oldf = 0;
static bool pacifier = false;
static double threadtimes[100];
static q_threadfunction q_entry = nullptr;
static q_threadfunction workfunction = nullptr;
static pthread_mutex_t* my_mutex = nullptr;

// The estimate formats, localised once on the first hand-out.
static const char* s_estimate_format = nullptr;
static const char* s_estimate_short_format = nullptr;

// Online processors when that is 1..MAX_THREADS, else 1.
static int AutomaticThreadCount()
{
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1 || count > MAX_THREADS)
        return 1;
    return (int)count;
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
    if (my_mutex)
        pthread_mutex_lock(my_mutex);
}

void ThreadUnlock()
{
    if (my_mutex)
        pthread_mutex_unlock(my_mutex);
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
    } else if (f != oldf) {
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
    if (dispatch > workcount) {
        Developer(DEVELOPER_LEVEL_ERROR, "dispatch > workcount!!!\n");
        r = -1;
    } else if (dispatch == workcount) {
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

static void* ThreadEntryStub(void* param)
{
    int threadnum = (int)(intptr_t)param;
    q_entry(threadnum);
    return nullptr;
}

// The thread count of a run: automatic resolved, and at most MAX_THREADS
// (the handles live in a fixed table of the run).
static int ResolveThreadCount()
{
    if (g_numthreads == -1)
        g_numthreads = AutomaticThreadCount();
    if (g_numthreads > MAX_THREADS) {
        Warning("%d threads requested; using the limit of %d threads", g_numthreads, MAX_THREADS);
        g_numthreads = MAX_THREADS;
    } else if (g_numthreads < 1) {
        // No run may go without a thread: its items would silently stay undone.
        Warning("%d threads requested; using 1 thread", g_numthreads);
        g_numthreads = 1;
    }
    return g_numthreads;
}

void RunThreadsOn(int count, bool showpacifier, q_threadfunction func)
{
    double start = I_FloatTime();
    for (double& t : threadtimes)
        t = 0;
    dispatch = 0;
    workcount = count;
    oldf = -1;
    pacifier = showpacifier;
    q_entry = func;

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

    int numthreads = ResolveThreadCount();
    pthread_t threads[MAX_THREADS];
    for (int i = 0; i < numthreads; i++) {
        if (pthread_create(&threads[i], &attrib, ThreadEntryStub, (void*)(intptr_t)i) != 0)
            Error("pthread_create failed");
    }
    for (int i = 0; i < numthreads; i++) {
        if (pthread_join(threads[i], nullptr) != 0)
            Error("pthread_join failed");
    }
    pthread_attr_destroy(&attrib);

    pthread_mutex_destroy(my_mutex);
    delete my_mutex;
    my_mutex = nullptr;
    q_entry = nullptr;

    double end = I_FloatTime();
    if (pacifier)
        PrintConsole("\r%60s\r", "");
    Log(" (%.2f seconds)\n", end - start);
}

static void ThreadWorkerFunction(int /*threadnum*/)
{
    int work;
    while ((work = GetThreadWork()) != -1)
        workfunction(work);
}

void RunThreadsOnIndividual(int count, bool showpacifier, q_threadfunction func)
{
    workfunction = func;
    RunThreadsOn(count, showpacifier, ThreadWorkerFunction);
}
