// Large-stack runner for the deep tree walks of kzbsp, and the working state
// of the hull being built on each thread.
#include <cstdint>

#include "bsptree.h"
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
