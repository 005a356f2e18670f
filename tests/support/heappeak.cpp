/*
 * Measures the peak heap use of a callable through the AddressSanitizer allocator hooks: the
 * malloc hook adds each block's size to a live total and raises the peak, and the free hook
 * subtracts the block's allocated size. Counting is gated by a flag, so allocations outside `work`
 * are ignored. Without the sanitizer, `work` still runs and the result is empty.
 */
#include "heappeak.h"

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define MORVANE_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_HEAP_HOOKS 1
#endif
#endif

#if MORVANE_HEAP_HOOKS
// The sanitizer runtime's own interface (sanitizer/allocator_interface.h, which GCC does
// not install).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                              void (*)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void*);
}
#endif

namespace morvane::test {

#if MORVANE_HEAP_HOOKS
namespace {

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void OnMalloc(const volatile void*, size_t size) {
    if (!g_counting.load(std::memory_order_relaxed))
        return;
    // fetch_add returns the old total, so adding size gives the total after this allocation.
    const int64_t live = g_live.fetch_add(int64_t(size)) + int64_t(size);
    int64_t peak = g_peak.load();
    // On failure compare_exchange_weak reloads peak, and the loop ends once the stored peak is at
    // least live, so racing threads cannot lower it.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
}

void OnFree(const volatile void* block) {
    if (g_counting.load(std::memory_order_relaxed))
        g_live.fetch_sub(int64_t(__sanitizer_get_allocated_size(block)));
}

}  // namespace

std::optional<uint64_t> PeakHeapDuring(const std::function<void()>& work) {
    // A function-local static, so the hooks are installed once, on the first call.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    if (!installed) {
        work();
        return std::nullopt;
    }
    // Blocks allocated earlier and freed during `work` are subtracted, which can push g_live below
    // zero; the peak starts at 0, so it never does.
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    work();
    g_counting = false;
    return uint64_t(g_peak.load());
}
#else
std::optional<uint64_t> PeakHeapDuring(const std::function<void()>& work) {
    work();
    return std::nullopt;
}
#endif

}  // namespace morvane::test
