// Large-stack runner for the deep tree walks of kzbsp.
#include <cstdint>

#include "bsptree.h"
#include "threads.h"

namespace {

thread_local bool t_onLargeStack = false;

// Reserved, not committed: the pages are touched only as deep as the walk goes.
#if UINTPTR_MAX > 0xffffffffu
constexpr size_t kLargeStackSize = size_t(1024) * 1024 * 1024;
#else
constexpr size_t kLargeStackSize = size_t(256) * 1024 * 1024;
#endif

}  // namespace

void RunOnLargeStack(const std::function<void()>& fn)
{
    if (t_onLargeStack) {
        fn();
        return;
    }
    // A failure on the large stack is reported here, once the thread has
    // ended, as a pool worker's is.
    const std::function<void()> onlargestack = [&fn] {
        t_onLargeStack = true;
        fn();
    };
    for (size_t size = kLargeStackSize; size >= size_t(16) * 1024 * 1024; size /= 2) {
        if (RunOnNewThread(size, onlargestack))
            return;
    }
    // No thread could be made: run here, with the ordinary stack.
    fn();
}
