// Large-stack runner for the deep tree walks of kzbsp.
#include <pthread.h>

#include <exception>

#include "bsptree.h"

namespace {

thread_local bool t_onLargeStack = false;

// Reserved, not committed: the pages are touched only as deep as the walk goes.
#if UINTPTR_MAX > 0xffffffffu
constexpr size_t kLargeStackSize = size_t(1024) * 1024 * 1024;
#else
constexpr size_t kLargeStackSize = size_t(256) * 1024 * 1024;
#endif

struct LargeStackJob {
    const std::function<void()>* fn;
    std::exception_ptr error;
};

void* LargeStackEntry(void* arg)
{
    LargeStackJob* job = static_cast<LargeStackJob*>(arg);
    t_onLargeStack = true;
    try {
        (*job->fn)();
    } catch (...) {
        job->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void RunOnLargeStack(const std::function<void()>& fn)
{
    if (t_onLargeStack) {
        fn();
        return;
    }
    LargeStackJob job{&fn, nullptr};
    pthread_attr_t attr;
    pthread_t thread;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        for (size_t size = kLargeStackSize; size >= size_t(16) * 1024 * 1024 && !started; size /= 2) {
            if (pthread_attr_setstacksize(&attr, size) != 0)
                continue;
            started = pthread_create(&thread, &attr, LargeStackEntry, &job) == 0;
        }
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        // No thread could be made: run here, with the ordinary stack.
        fn();
        return;
    }
    pthread_join(thread, nullptr);
    if (job.error)
        std::rethrow_exception(job.error);
}
