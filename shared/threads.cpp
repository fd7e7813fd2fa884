#include "threads.h"

int g_numthreads = -1;
q_threadpriority g_threadpriority = eThreadPriorityNormal;
bool g_estimate = false;

static int s_dispatch = 0;
static int s_workcount = 0;

void ThreadSetDefault()
{
    if (g_numthreads == -1)
        g_numthreads = 1;
}

void ThreadSetPriority(q_threadpriority type) { g_threadpriority = type; }

int GetThreadWork()
{
    if (s_dispatch >= s_workcount)
        return -1;
    return s_dispatch++;
}

void RunThreadsOn(int workcount, bool, q_threadfunction func)
{
    s_dispatch = 0;
    s_workcount = workcount;
    func(0);
}

static q_threadfunction s_workfunction;
static void ThreadWorkerFunction(int)
{
    for (int work; (work = GetThreadWork()) != -1;)
        s_workfunction(work);
}

void RunThreadsOnIndividual(int workcount, bool showpacifier, q_threadfunction func)
{
    s_workfunction = func;
    RunThreadsOn(workcount, showpacifier, ThreadWorkerFunction);
}

void ThreadLock() {}
void ThreadUnlock() {}
