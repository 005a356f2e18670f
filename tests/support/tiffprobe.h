/*
 * Holds the file as a string and reads each field through U, which assembles little-endian values
 * and yields 0 past the end. FirstIfd gives the start of the chain, Directory decodes one
 * directory at a given offset, Pages follows each Next from the first, and StripData joins the
 * byte ranges named by tags 273 and 279.
 */
#pragma once

// Reads the directories of a little-endian TIFF for assertions: every entry with its type,
// count and values, the chain of pages, and the bytes of uncompressed strips. Malformed
// input gives empty results (and gtest failures where a test relies on them), never reads
// outside the bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace morvane::test {

struct TiffEntry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    uint32_t ValueField = 0;        // the raw value-or-offset field
    std::vector<uint8_t> Raw;       // the value bytes, wherever they are stored
    std::vector<uint64_t> Numbers;  // BYTE, SHORT, LONG values; RATIONAL as numerator, denominator
    // True when the value bytes fit in the 4-byte field; an entry whose values lay out of range
    // also has empty Raw and counts as inline.
    bool Inline() const { return Raw.size() <= 4; }
    std::string Text() const {
        std::string s(Raw.begin(), Raw.end());
        // Cuts at the first NUL, so an ASCII value ends at its terminator; with none, all of Raw
        // is kept.
        return s.substr(0, s.find('\0'));
    }
};

struct TiffDirectory {
    uint32_t Offset = 0;
    std::vector<TiffEntry> Entries;  // in file order
    uint32_t Next = 0;

    const TiffEntry* Find(uint16_t tag) const {
        for (const TiffEntry& e : Entries)
            if (e.Tag == tag)
                return &e;
        return nullptr;
    }
    bool Has(uint16_t tag) const { return Find(tag) != nullptr; }
    // The index-th number of a tag; -1 when absent.
    int64_t Value(uint16_t tag, size_t index = 0) const {
        const TiffEntry* e = Find(tag);
        // Also -1 when the tag is there but its values could not be read, as Numbers is then
        // empty.
        return e && index < e->Numbers.size() ? int64_t(e->Numbers[index]) : -1;
    }
    std::vector<uint64_t> Values(uint16_t tag) const {
        const TiffEntry* e = Find(tag);
        return e ? e->Numbers : std::vector<uint64_t>{};
    }
};

class TiffInspector {
  public:
    explicit TiffInspector(std::string bytes) : m_bytes(std::move(bytes)) {}

    bool IsLittleEndianTiff() const {
        return m_bytes.size() >= 8 && m_bytes.compare(0, 2, "II") == 0 && U(2, 2) == 42;
    }
    uint32_t FirstIfd() const { return m_bytes.size() >= 8 ? U(4, 4) : 0; }

    TiffDirectory Directory(uint32_t offset) const {
        TiffDirectory dir;
        dir.Offset = offset;
        // Too short for the count: no entries come back and Next stays 0.
        if (uint64_t(offset) + 2 > m_bytes.size())
            return dir;
        const uint32_t count = U(offset, 2);
        // 64-bit sums keep a huge count or an offset near 4 GiB from wrapping; a directory whose
        // entries and next field would overrun the file is dropped whole.
        if (uint64_t(offset) + 2 + 12ull * count + 4 > m_bytes.size())
            return dir;
        for (uint32_t i = 0; i < count; ++i) {
            const size_t e = offset + 2 + 12 * size_t(i);
            TiffEntry entry;
            entry.Tag = uint16_t(U(e, 2));
            entry.Type = uint16_t(U(e + 2, 2));
            entry.Count = U(e + 4, 4);
            entry.ValueField = U(e + 8, 4);
            // An unknown type has size 0, so its entry gets empty Raw and no Numbers whatever its
            // count.
            const uint64_t size = uint64_t(TypeSize(entry.Type)) * entry.Count;
            // Values of at most 4 bytes sit in the field itself: two SHORTs (4 bytes) are read at
            // e + 8, three (6 bytes) at ValueField.
            const uint64_t at = size <= 4 ? e + 8 : entry.ValueField;
            // Values past the end leave the entry listed, with empty Raw and Numbers.
            if (at + size <= m_bytes.size()) {
                entry.Raw.assign(m_bytes.begin() + int64_t(at),
                                 m_bytes.begin() + int64_t(at + size));
                // Only types 1, 3, 4, 5, 7 and 10 add Numbers; type 10 is read unsigned, as raw
                // 32-bit patterns.
                for (uint32_t k = 0; k < entry.Count; ++k) {
                    const size_t v = size_t(at) + size_t(k) * TypeSize(entry.Type);
                    switch (entry.Type) {
                        case 1:
                        case 7:
                            entry.Numbers.push_back(U(v, 1));
                            break;
                        case 3:
                            entry.Numbers.push_back(U(v, 2));
                            break;
                        case 4:
                            entry.Numbers.push_back(U(v, 4));
                            break;
                        case 5:
                        case 10:
                            entry.Numbers.push_back(U(v, 4));
                            entry.Numbers.push_back(U(v + 4, 4));
                            break;
                        default:
                            break;
                    }
                }
            }
            dir.Entries.push_back(entry);
        }
        dir.Next = U(offset + 2 + 12 * size_t(count), 4);
        return dir;
    }

    // The main chain, page by page (stops at a directory met twice).
    std::vector<TiffDirectory> Pages() const {
        std::vector<TiffDirectory> pages;
        std::set<uint32_t> seen;
        // insert reports false for an offset already visited, which ends a looping chain; offset 0
        // ends it normally.
        for (uint32_t at = FirstIfd(); at != 0 && seen.insert(at).second;) {
            pages.push_back(Directory(at));
            at = pages.back().Next;
        }
        return pages;
    }

    // The bytes of every strip of a page, in order.
    std::string StripData(const TiffDirectory& dir) const {
        std::string data;
        const auto offsets = dir.Values(273), counts = dir.Values(279);
        // Offsets pair with counts up to the shorter list.
        for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i) {
            // Any strip past the end empties the whole result, not just that strip.
            if (offsets[i] + counts[i] > m_bytes.size())
                return {};
            data.append(m_bytes, size_t(offsets[i]), size_t(counts[i]));
        }
        return data;
    }

    const std::string& Bytes() const { return m_bytes; }

  private:
    // Bytes per value for each TIFF field type; 0 for any type not listed.
    static size_t TypeSize(uint16_t type) {
        switch (type) {
            case 1:
            case 2:
            case 6:
            case 7:
                return 1;
            case 3:
            case 8:
                return 2;
            case 4:
            case 9:
            case 11:
            case 13:
                return 4;
            case 5:
            case 10:
            case 12:
                return 8;
            default:
                return 0;
        }
    }
    // The last byte is shifted in first, so 2A 00 at offset 2 reads as 42; a read past the end
    // gives 0.
    uint32_t U(size_t at, int bytes) const {
        uint32_t v = 0;
        if (at + size_t(bytes) > m_bytes.size())
            return 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | uint8_t(m_bytes[at + size_t(i)]);
        return v;
    }

    std::string m_bytes;
};

}  // namespace morvane::test
