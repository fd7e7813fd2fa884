// Thread pool: a run hands out work items one at a time, in increasing
// order, under one mutex, and prints a progress display meanwhile. The same
// mutex is the tools' lock for shared tables (ThreadLock/ThreadUnlock).
#pragma once

#define MAX_THREADS 64                 // threads one run can start
#define THREAD_STACK_SIZE 4194304      // bytes of stack per worker
#define MAX_THREAD_WORKCOUNT 21474836  // item counts stay below this (item * 100 fits 32 bits)

enum q_threadpriority {
    eThreadPriorityLow = -1,
    eThreadPriorityNormal = 0,
    eThreadPriorityHigh = 1
};

// Thread count of the next run; -1 means automatic (online processors).
extern int g_numthreads;
extern q_threadpriority g_threadpriority;
// Progress with a counter and time estimates (-estimate).
extern bool g_estimate;

typedef void (*q_threadfunction)(int);

// Resolves an automatic g_numthreads (-1) to the online processor count
// (1..64; anything else gives 1). Other values are left alone.
void ThreadSetDefault();
// Stores the priority and sets the process nice value (20, 0 or -20).
void ThreadSetPriority(q_threadpriority type);

// One run of workcount items: every worker calls func(thread number) once;
// func takes item numbers itself with GetThreadWork.
void RunThreadsOn(int workcount, bool showpacifier, q_threadfunction func);
// One run whose workers call func(item) for every item handed out.
void RunThreadsOnIndividual(int workcount, bool showpacifier, q_threadfunction func);

// Next item of the current run, or -1 when all are handed out.
int GetThreadWork();

// Lock/unlock the run's mutex; outside a run they do nothing.
void ThreadLock();
void ThreadUnlock();
