#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bytebuilder.h"

namespace morvane::test {

// A colour table entry as the file stores it.
struct GifRgb {
    uint8_t r = 0, g = 0, b = 0;
};

// Builds GIF files block by block, so a test reads like the file's layout. Sizes of
// tables are powers of two from 2 to 256 entries (the flags field stores the exponent).
class GifBuilder {
  public:
    // Header, logical screen descriptor and, when `table` is not empty, the global table.
    GifBuilder& Screen(uint16_t width, uint16_t height, const std::vector<GifRgb>& table,
                       uint8_t background = 0, const char* version = "GIF89a") {
        m_bytes.Text(std::string(version, 6)).Le16(width).Le16(height);
        m_bytes.U8(uint8_t(table.empty() ? 0 : 0x80 | TableExponent(table.size())));
        m_bytes.U8(background).U8(0);
        Table(table);
        return *this;
    }
    // Graphic control extension: flags (bit 0 transparency, bits 2..4 disposal), delay in
    // hundredths of a second, transparent index.
    GifBuilder& Control(uint8_t flags, uint16_t delay, uint8_t transparent) {
        m_bytes.U8(0x21).U8(0xF9).U8(4).U8(flags).Le16(delay).U8(transparent).U8(0);
        return *this;
    }
    // Comment extension: one sub-block per entry, then the terminator.
    GifBuilder& Comment(const std::vector<std::string>& blocks) {
        m_bytes.U8(0x21).U8(0xFE);
        for (const std::string& block : blocks)
            m_bytes.U8(uint8_t(block.size())).Text(block);
        m_bytes.U8(0);
        return *this;
    }
    // Image descriptor, local table (when not empty), then `data`: the code size byte, the
    // sub-blocks and the terminator, as GifLzwEncode writes them or built by hand.
    GifBuilder& Image(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                      const std::vector<uint8_t>& data, bool interlaced = false,
                      const std::vector<GifRgb>& local = {}) {
        m_bytes.U8(0x2C).Le16(left).Le16(top).Le16(width).Le16(height);
        m_bytes.U8(uint8_t((interlaced ? 0x40 : 0) |
                           (local.empty() ? 0 : 0x80 | TableExponent(local.size()))));
        Table(local);
        m_bytes.Append(data);
        return *this;
    }
    GifBuilder& Trailer() {
        m_bytes.U8(0x3B);
        return *this;
    }
    GifBuilder& Raw(const std::vector<uint8_t>& bytes) {
        m_bytes.Append(bytes);
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes.Bytes(); }

  private:
    static uint8_t TableExponent(size_t entries) {
        uint8_t e = 0;
        while ((size_t(2) << e) < entries)
            ++e;
        return e;
    }
    void Table(const std::vector<GifRgb>& table) {
        if (table.empty())
            return;
        const size_t entries = size_t(2) << TableExponent(table.size());
        for (size_t i = 0; i < entries; ++i) {
            const GifRgb c = i < table.size() ? table[i] : GifRgb{};
            m_bytes.U8(c.r).U8(c.g).U8(c.b);
        }
    }

    ByteBuilder m_bytes;
};

}  // namespace morvane::test
