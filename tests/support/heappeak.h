#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace morvane::test {

// The most heap bytes that were alive at once, beyond those alive before, while `work`
// ran. Counted through the AddressSanitizer allocator's hooks; nothing in a build without
// it (the caller then checks only what does not need the count).
std::optional<uint64_t> PeakHeapDuring(const std::function<void()>& work);

}  // namespace morvane::test
