// Large-stack runner for the deep tree walks of kzbsp, and the working state
// of the hull being built on each thread.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bsptree.h"
#include "failure.h"
#include "itemmessages.h"
#include "threads.h"

namespace {

thread_local bool t_onLargeStack = false;
thread_local hullstate_t* t_hullstate = nullptr;

// Reserved, not committed: the pages are touched only as deep as the walk goes.
#if UINTPTR_MAX > 0xffffffffu
constexpr size_t kLargeStackSize = size_t(1024) * 1024 * 1024;
#else
constexpr size_t kLargeStackSize = size_t(256) * 1024 * 1024;
#endif

}  // namespace

hullstate_t& CurrentHull()
{
    // Threads outside any scope (one hull at a time: the tests, the tools'
    // single-hull paths) share this one.
    static hullstate_t& s_default = *new hullstate_t;
    return t_hullstate ? *t_hullstate : s_default;
}

HullStateScope::HullStateScope(hullstate_t* state) : m_previous(t_hullstate)
{
    t_hullstate = state;
}

HullStateScope::~HullStateScope()
{
    t_hullstate = m_previous;
}

void RunOnLargeStack(const std::function<void()>& fn)
{
    if (t_onLargeStack) {
        fn();
        return;
    }
    // The new thread goes on with the caller's hull and message list. A
    // failure on the large stack is reported here, once the thread has
    // ended, as a pool worker's is.
    hullstate_t* const hull = t_hullstate;
    item_messages_t* const messages = CurrentItemMessages();
    const std::function<void()> onlargestack = [&fn, hull, messages] {
        t_onLargeStack = true;
        HullStateScope hullscope(hull);
        ItemMessageScope messagescope(messages);
        fn();
    };
    for (size_t size = kLargeStackSize; size >= size_t(16) * 1024 * 1024; size /= 2) {
        if (RunOnNewThread(size, onlargestack))
            return;
    }
    // No thread could be made: run here, with the ordinary stack.
    fn();
}

void RunOnHelperThreads(int count, int threads, const std::function<void(int)>& fn)
{
    if (threads > count)
        threads = count;
    if (threads <= 1) {
        for (int i = 0; i < count; i++)
            fn(i);
        return;
    }
    std::atomic<int> next{0};
    std::atomic<bool> stopped{false};
    std::mutex lock;
    int failedindex = INT_MAX;
    std::exception_ptr failure;
    const auto work = [&] {
        for (;;) {
            if (stopped.load(std::memory_order_acquire))
                return;
            const int i = next.fetch_add(1);
            if (i >= count)
                return;
            std::exception_ptr f = RunCapturingFailure([&fn, i] { fn(i); });
            if (f) {
                // Every index below i was handed out before it and runs to
                // its end, so the lowest failed index is known after the join.
                std::lock_guard<std::mutex> guard(lock);
                if (i < failedindex) {
                    failedindex = i;
                    failure = f;
                }
                stopped.store(true, std::memory_order_release);
                return;
            }
        }
    };
    hullstate_t* const hull = t_hullstate;
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; t++) {
        try {
            helpers.emplace_back([&work, hull] {
                HullStateScope scope(hull);
                work();
            });
        } catch (...) {
            break;  // fewer helpers: this thread does the rest
        }
    }
    work();
    for (std::thread& t : helpers)
        t.join();
    ReportThreadFailure(failure);
}

void TimelineMark(const char* format, ...)
{
    static const bool enabled = std::getenv("KZBSP_TIMELINE") != nullptr;
    if (!enabled)
        return;
    static const auto start = std::chrono::steady_clock::now();
    static std::atomic<int> nextid{0};
    thread_local const int id = nextid.fetch_add(1);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "[timeline %7.3f t%02d] %s\n", t, id, text);
}
