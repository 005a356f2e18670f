#pragma once

#include <cstdint>
#include <optional>

namespace morvane {

// Every byte count derived from image dimensions or file header values goes through
// these helpers: 64-bit, with overflow (and negative inputs) refused instead of wrapped.
inline std::optional<uint64_t> CheckedMul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::optional<uint64_t> CheckedAdd(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
// Bytes of `count` rows of `rowLen` bytes, or nothing when it does not fit in 64 bits.
inline std::optional<uint64_t> CheckedImageBytes(int64_t rowLen, int64_t count) {
    if (rowLen < 0 || count < 0) return std::nullopt;
    return CheckedMul(uint64_t(rowLen), uint64_t(count));
}

// Readers refuse an image larger than kUnguardedImageBytes whose header claims more than
// its data could ever fill, before making its buffers: a header of a few bytes must not
// cost gigabytes. Smaller images are always made, so a cut file keeps the rows it holds.
inline constexpr uint64_t kUnguardedImageBytes = uint64_t(64) << 20;
// Whether `available` stored bytes, each giving at most `maxExpansion` bytes, could
// produce `wanted` bytes.
inline bool DataCouldFill(uint64_t wanted, uint64_t available, uint64_t maxExpansion) {
    const auto most = CheckedMul(available, maxExpansion);
    return !most || wanted <= *most;
}

}  // namespace morvane
