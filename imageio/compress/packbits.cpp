/*
 * PackBits run-length coding of rows. PackBitsEncodeRow appends one row's control and data bytes
 * to a vector. PackBitsDecoder walks one strip's bytes, optionally bit-reversed, and fills one row
 * per DecodeRow call. The decoder keeps its read position and any unfinished repeat or literal
 * between calls, so one control byte's output can continue into the next row, and rows must be
 * asked for in order.
 */
#include "compress/packbits.h"

#include <algorithm>
#include <cstring>

#include "compress/bitreverse.h"

namespace morvane {

void PackBitsEncodeRow(std::span<const uint8_t> row, std::vector<uint8_t>& out) {
    constexpr size_t kMaxRun = 128, kMinRun = 4;
    const size_t n = row.size();
    size_t literalStart = 0, i = 0;
    // Writes [literalStart, end) as one literal (control byte count - 1, 0..127) and moves
    // literalStart to end; an empty range writes nothing.
    auto flushLiteral = [&](size_t end) {
        if (end > literalStart) {
            out.push_back(uint8_t(end - literalStart - 1));
            out.insert(out.end(), row.begin() + std::ptrdiff_t(literalStart),
                       row.begin() + std::ptrdiff_t(end));
        }
        literalStart = end;
    };
    while (i < n) {
        size_t run = 1;
        while (run < kMaxRun && i + run < n && row[i + run] == row[i])
            ++run;
        // Runs of 4 to 128 equal bytes become control 1 - run (-3..-127) plus the byte, and
        // shorter runs stay literal. For example, A B C C C C C D encodes as 01 A B, FC C, 00 D.
        if (run >= kMinRun) {
            flushLiteral(i);
            out.push_back(uint8_t(int8_t(1 - int(run))));
            out.push_back(row[i]);
            i += run;
            literalStart = i;
        } else {
            ++i;
            // A literal is cut at 128 bytes, the most one control byte describes.
            if (i - literalStart == kMaxRun)
                flushLiteral(i);
        }
    }
    flushLiteral(n);
}

PackBitsDecoder::PackBitsDecoder(std::span<const uint8_t> strip, bool reverseBits)
    : m_data(strip), m_reverse(reverseBits) {}

uint8_t PackBitsDecoder::Byte(size_t at) const {
    return m_reverse ? kBitReverse[m_data[at]] : m_data[at];
}

bool PackBitsDecoder::DecodeRow(std::span<uint8_t> row) {
    size_t filled = 0;
    for (;;) {
        // Finish what the previous control byte left over, within this row.
        if (m_pendingCount > 0) {
            // A repeat or literal may reach past this row; what is left stays pending for the next
            // call.
            const size_t take = std::min(m_pendingCount, row.size() - filled);
            if (m_pendingRepeat) {
                std::memset(row.data() + filled, m_pendingByte, take);
            } else if (!m_reverse) {
                std::memcpy(row.data() + filled, m_data.data() + m_pos, take);
                m_pos += take;
            } else {
                for (size_t k = 0; k < take; ++k)
                    row[filled + k] = Byte(m_pos + k);
                m_pos += take;
            }
            filled += take;
            m_pendingCount -= take;
        }
        if (filled == row.size())
            return true;
        if (m_pos >= m_data.size())
            break;
        // 0..127 starts a literal of n + 1 bytes, -1..-127 repeats the next byte 1 - n times, and
        // -128 is skipped.
        const int8_t n = int8_t(Byte(m_pos++));
        if (n >= 0) {
            // A literal cut by the end of the data keeps the bytes that are there.
            m_pendingRepeat = false;
            m_pendingCount = std::min(size_t(n) + 1, m_data.size() - m_pos);
        } else if (n != -128) {
            if (m_pos >= m_data.size())
                break;
            m_pendingRepeat = true;
            m_pendingByte = Byte(m_pos++);
            m_pendingCount = size_t(1 - n);
        }
    }
    // Once the data is used up, the rest of the row is zeroed and false returned; every later call
    // does the same.
    std::fill(row.begin() + std::ptrdiff_t(filled), row.end(), 0);
    return false;
}

}  // namespace morvane
