#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

class TStream;

// One 12-byte directory entry (TIFF 6.0, section 2), its numbers in the machine's order.
// `Field` keeps the four value bytes as stored: the value itself when it fits, else the
// offset of the value.
struct TiffEntry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    uint8_t Field[4] = {};
};

// The directory of one image: its entries in file order.
struct TiffDirectory {
    uint32_t Offset = 0;
    std::vector<TiffEntry> Entries;

    const TiffEntry* Find(uint16_t tag) const;
    bool Has(uint16_t tag) const { return Find(tag) != nullptr; }
};

// A directory of the page chain: where it starts and how many entries it has.
struct TiffPage {
    uint32_t Offset = 0;
    uint16_t Count = 0;
};

// What a walk of the page chain found: the pages (the directories up to the first one met
// before), whether the chain runs into a loop instead of ending, and whether it was cut
// at the most pages the file can hold side by side.
struct TiffPageWalk {
    int64_t Pages = 0;
    bool Loops = false;
    bool Cut = false;
};

// A TIFF structure inside a stream: the byte order of its header and the base every offset
// counts from. Reads never trust a count or an offset: a value that does not lie wholly
// inside the stream is treated as absent, so no read allocates more than the stream holds.
class TiffSource {
  public:
    // `base` is the stream position of the header.
    TiffSource(TStream& stream, int64_t base);

    // Reads the 8-byte header. False when it is neither "II" nor "MM" (or is cut short).
    bool ReadHeader();
    bool LittleEndian() const { return m_little; }
    uint32_t FirstIfd() const { return m_firstIfd; }
    // Bytes of the structure: from the base to the end of the stream.
    int64_t Size() const { return m_size; }
    int64_t Base() const { return m_base; }
    TStream& Stream() { return m_stream; }

    uint16_t U16(const uint8_t* p) const;
    uint32_t U32(const uint8_t* p) const;

    // Reads the entry count of the directory at `offset`; nothing when the count is not
    // there.
    std::optional<uint16_t> EntryCount(uint32_t offset);
    // Reads the next-directory offset of the directory at `offset` with `count` entries.
    std::optional<uint32_t> NextOffset(uint32_t offset, uint16_t count);
    // Reads a whole directory. False when its entries are not all in the stream.
    bool ReadDirectory(uint32_t offset, TiffDirectory& directory);
    // Walks the page chain from the header's first directory, in constant memory, calling
    // `visit(index, page)` for the pages in order (it may go on past the last page, over
    // pages of a loop met again). A page is a directory inside the structure, below 2^31,
    // with at least one entry; a link to anything else ends the chain.
    TiffPageWalk WalkPages(const std::function<void(int64_t, const TiffPage&)>& visit);

    // Bytes of one value of a field type (0 for an unknown type).
    static uint32_t TypeSize(uint16_t type);
    // The raw bytes of an entry's value (count x type size), or nothing when they do not
    // lie inside the stream or exceed `maxBytes`.
    std::optional<std::vector<uint8_t>> RawValue(const TiffEntry& entry,
                                                 uint64_t maxBytes = UINT64_MAX);
    // Unsigned integer values of a BYTE, SHORT, LONG (and their signed twins) entry; at
    // most `maxCount` are read. Empty for other types or values outside the stream.
    std::vector<uint32_t> Integers(const TiffEntry& entry, uint32_t maxCount = UINT32_MAX);
    // The first integer value, or nothing.
    std::optional<uint32_t> Integer(const TiffEntry& entry);
    // RATIONAL (and SRATIONAL, FLOAT, DOUBLE, integer) values as real numbers; a zero
    // denominator gives 0.
    std::vector<double> Reals(const TiffEntry& entry, uint32_t maxCount = UINT32_MAX);
    // ASCII text up to its first NUL (or the whole value when it has none).
    std::string Text(const TiffEntry& entry, uint64_t maxBytes);

    // Reads `count` bytes at `offset` (from the base) into `out`; fewer when the stream
    // ends first. Returns the bytes read.
    size_t ReadAt(uint64_t offset, uint8_t* out, size_t count);

  private:
    TStream& m_stream;
    int64_t m_base = 0;
    int64_t m_size = 0;
    bool m_little = true;
    uint32_t m_firstIfd = 0;
};

}  // namespace morvane
