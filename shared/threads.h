// Thread pool: a run hands out work items one at a time, in increasing
// order, under one mutex, and prints a progress display meanwhile. The same
// mutex is the tools' lock for shared tables (ThreadLock/ThreadUnlock).
//
// A run takes any callable, so a stage passes its state in rather than
// through file-level statics; plain functions work as before:
//
//     RunThreadsOnIndividual(g_numfaces, g_estimate, BuildFacelight);
//
//     LightContext context{...};          // the stage's state
//     RunThreadsOnIndividual(g_numfaces, g_estimate, [&context](int facenum) {
//         BuildFacelight(context, facenum);  // writes only face facenum's data
//     });
//
//     RunThreadsOn(g_num_patches, g_estimate, [&](int threadnum) {
//         Scratch& scratch = scratches[threadnum];  // one per thread
//         for (int patch; (patch = GetThreadWork()) != -1;)
//             GatherPatch(context, scratch, patch);
//     });
//
// Failures: Error, kzassume, KzExit or an exception (std::bad_alloc
// included) inside a worker ends only that worker. The first failure stops
// the hand-out: from then on GetThreadWork returns -1 to every thread, the
// others finish the item they have and end, all are joined, and the failure
// is reported once, on the calling thread, through the normal error path
// (message, log, error file, exit code 1; see ReportThreadFailure in
// failure.h). With the tests' throwing exit hook the KzExitError reaches
// the caller of the run. A failure inside ThreadLock/ThreadUnlock releases
// the lock. Outside the pool nothing of this changes: Error on the main
// thread ends the run at once.
#pragma once
#include <cstddef>
#include <functional>

#define MAX_THREADS 64                 // threads one run can start
#define THREAD_STACK_SIZE 4194304      // bytes of stack per worker
#define MAX_THREAD_WORKCOUNT 21474836  // item counts stay below this (item * 100 fits 32 bits)

enum q_threadpriority {
    eThreadPriorityLow = -1,
    eThreadPriorityNormal = 0,
    eThreadPriorityHigh = 1
};

// The thread count asked for (-threads, the "threads" key); -1 means
// automatic (online processors). Runs never change it: ThreadCount() is
// the count they use.
extern int g_numthreads;
extern q_threadpriority g_threadpriority;
// Progress with a counter and time estimates (-estimate).
extern bool g_estimate;

typedef void (*q_threadfunction)(int);

// Resolves an automatic g_numthreads (-1) to the online processor count
// (1..64; anything else gives 1). Other values are left alone.
void ThreadSetDefault();
// The thread count of a run, the same before, during and after one: an
// automatic g_numthreads resolved as ThreadSetDefault does, then kept to
// 1..MAX_THREADS. A stage that splits its work by threads reads this,
// never g_numthreads.
int ThreadCount();
// Stores the priority and sets the process nice value (20, 0 or -20).
void ThreadSetPriority(q_threadpriority type);

// Settings of a run beyond its item count and progress display.
struct ThreadRunOptions {
    // Threads started beside each of the ThreadCount() threads, numbered
    // after them (ThreadCount() .. ThreadCount() * (1 + sparethreads) - 1).
    // For stages whose workers wait on each other: only ThreadCount() of
    // them should be busy at once, the stage's own business. [Limit: 0..8]
    int sparethreads = 0;
    // Called once, on the failing thread, right after a failure has stopped
    // the run (ThreadRunStopped() is then true), so workers that wait on
    // each other's results can be woken to leave. Must not fail.
    std::function<void()> onstop;
    // No progress display and no closing " (%.2f seconds)" line: for a
    // tool whose own messages tell the stage (the run is then silent).
    bool quiet = false;
};

// One run of workcount items: every worker calls func(thread number) once;
// func takes item numbers itself with GetThreadWork. The thread numbers are
// 0 .. ThreadCount()-1 (plus the spare threads of the options), so func can
// index per-thread scratch by them.
void RunThreadsOn(int workcount, bool showpacifier, const std::function<void(int threadnum)>& func);
void RunThreadsOn(int workcount, bool showpacifier, const std::function<void(int threadnum)>& func,
                  const ThreadRunOptions& options);
// One run whose workers call func(item) for every item handed out.
void RunThreadsOnIndividual(int workcount, bool showpacifier, const std::function<void(int item)>& func);

// Next item of the current run, or -1 when all are handed out or the run
// was stopped by a failure.
int GetThreadWork();
// True once a failure has stopped the current run (until the next run
// starts). Long items may check it to end early; they need not.
bool ThreadRunStopped();

// Lock/unlock the run's mutex; outside a run they do nothing.
void ThreadLock();
void ThreadUnlock();

// Runs fn on a new thread with a stack of stacksize bytes and waits for it;
// a failure inside fn is reported on the calling thread as a run's failure
// is (see above). False, with fn not run, when no such thread can be made.
bool RunOnNewThread(size_t stacksize, const std::function<void()>& fn);
