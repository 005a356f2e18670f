#include "tiffdirectory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "byteorder.h"
#include "checkedsize.h"
#include "codecs/tiff/tifftags.h"
#include "streams.h"

namespace morvane {

const TiffEntry* TiffDirectory::Find(uint16_t tag) const {
    for (const TiffEntry& entry : Entries) {
        if (entry.Tag == tag)
            return &entry;
    }
    return nullptr;
}

TiffSource::TiffSource(TStream& stream, int64_t base)
    : m_stream(stream), m_base(base), m_size(std::max<int64_t>(stream.Size() - base, 0)) {}

bool TiffSource::ReadHeader() {
    uint8_t header[8];
    if (ReadAt(0, header, sizeof header) != sizeof header)
        return false;
    if (header[0] == 'I' && header[1] == 'I') {
        m_little = true;
    } else if (header[0] == 'M' && header[1] == 'M') {
        m_little = false;
    } else {
        return false;
    }
    m_firstIfd = U32(header + 4);
    return true;
}

uint16_t TiffSource::U16(const uint8_t* p) const {
    return m_little ? Le16(p) : Be16(p);
}

uint32_t TiffSource::U32(const uint8_t* p) const {
    return m_little ? Le32(p) : Be32(p);
}

size_t TiffSource::ReadAt(uint64_t offset, uint8_t* out, size_t count) {
    if (offset >= uint64_t(m_size))
        return 0;
    count = size_t(std::min<uint64_t>(count, uint64_t(m_size) - offset));
    m_stream.Seek(m_base + int64_t(offset));
    return m_stream.Read(out, count);
}

std::optional<uint16_t> TiffSource::EntryCount(uint32_t offset) {
    uint8_t count[2];
    if (ReadAt(offset, count, 2) != 2)
        return std::nullopt;
    return U16(count);
}

std::optional<uint32_t> TiffSource::NextOffset(uint32_t offset, uint16_t count) {
    uint8_t next[4];
    if (ReadAt(uint64_t(offset) + 2 + uint64_t(count) * 12, next, 4) != 4)
        return std::nullopt;
    return U32(next);
}

namespace {

// The directory at `offset`, when one starts there: inside the structure past the header,
// below 2^31, with at least one entry.
std::optional<TiffPage> PageAt(TiffSource& src, uint32_t offset) {
    if (offset < uint32_t(tiff::kHeaderSize) || offset > uint32_t(INT32_MAX) ||
        int64_t(offset) >= src.Size())
        return std::nullopt;
    const auto count = src.EntryCount(offset);
    if (!count || *count == 0)
        return std::nullopt;
    return TiffPage{offset, *count};
}

// The page after `page`, or nothing where the chain ends.
std::optional<TiffPage> NextPage(TiffSource& src, const TiffPage& page) {
    const auto next = src.NextOffset(page.Offset, page.Count);
    return next ? PageAt(src, *next) : std::nullopt;
}

}  // namespace

TiffPageWalk TiffSource::WalkPages(const std::function<void(int64_t, const TiffPage&)>& visit) {
    // Pages are the directories of the chain up to the first one seen before, however
    // long the loop. Brent's cycle search finds it in constant memory (a hostile file
    // whose directories overlap can chain one every few bytes, and remembering each
    // offset would cost many times the file's size), and its leading walker passes every
    // page in order. Chains longer than the file can hold side by side are cut there: the
    // walk costs two small reads a page, at most one page per 18 bytes of file.
    const int64_t most =
        std::min<int64_t>(std::max<int64_t>(Size() / tiff::kMinIfdBytes, 1), INT32_MAX);
    TiffPageWalk walk;
    const std::optional<TiffPage> first = PageAt(*this, FirstIfd());
    if (!first)
        return walk;
    visit(0, *first);
    // The loop's length (or the chain's end): the tortoise waits at powers of two.
    int64_t power = 1, length = 1, position = 1;  // position: the hare's index
    TiffPage tortoise = *first;
    std::optional<TiffPage> hare = NextPage(*this, *first);
    if (hare)
        visit(1, *hare);
    while (hare && hare->Offset != tortoise.Offset && position < most) {
        if (power == length) {
            tortoise = *hare;
            power *= 2;
            length = 0;
        }
        hare = NextPage(*this, *hare);
        ++length;
        ++position;
        if (hare)
            visit(position, *hare);
    }
    walk.Pages = position;
    walk.Cut = hare && hare->Offset != tortoise.Offset;
    if (hare && hare->Offset == tortoise.Offset) {
        walk.Loops = true;
        // Where the loop starts: two walkers `length` apart meet at its first page
        // (within `Pages` steps, unless the file changes under the walk).
        std::optional<TiffPage> behind = first, ahead = first;
        for (int64_t i = 0; i < length && ahead; ++i)
            ahead = NextPage(*this, *ahead);
        int64_t start = 0;
        while (behind && ahead && behind->Offset != ahead->Offset && start < walk.Pages) {
            behind = NextPage(*this, *behind);
            ahead = NextPage(*this, *ahead);
            ++start;
        }
        if (behind && ahead)
            walk.Pages = std::min(start + length, walk.Pages);
    }
    return walk;
}

bool TiffSource::ReadDirectory(uint32_t offset, TiffDirectory& directory) {
    directory = TiffDirectory{offset, {}};
    const auto count = EntryCount(offset);
    if (!count)
        return false;
    // At most 65535 entries of 12 bytes: under 800 KB, and only when the stream has them.
    std::vector<uint8_t> raw(size_t(*count) * 12);
    if (ReadAt(uint64_t(offset) + 2, raw.data(), raw.size()) != raw.size())
        return false;
    directory.Entries.resize(*count);
    for (size_t i = 0; i < *count; ++i) {
        const uint8_t* p = raw.data() + i * 12;
        TiffEntry& entry = directory.Entries[i];
        entry.Tag = U16(p);
        entry.Type = U16(p + 2);
        entry.Count = U32(p + 4);
        std::memcpy(entry.Field, p + 8, 4);
    }
    return true;
}

uint32_t TiffSource::TypeSize(uint16_t type) {
    return uint32_t(tiff::FieldTypeSize(type));
}

std::optional<std::vector<uint8_t>> TiffSource::RawValue(const TiffEntry& entry,
                                                         uint64_t maxBytes) {
    const uint32_t size = TypeSize(entry.Type);
    const auto bytes = CheckedMul(size, entry.Count);
    if (size == 0 || !bytes || *bytes > maxBytes)
        return std::nullopt;
    if (*bytes <= 4)
        return std::vector<uint8_t>(entry.Field, entry.Field + *bytes);
    const uint32_t offset = U32(entry.Field);
    const auto end = CheckedAdd(offset, *bytes);
    if (!end || *end > uint64_t(m_size))
        return std::nullopt;
    std::vector<uint8_t> value(static_cast<size_t>(*bytes));
    if (ReadAt(offset, value.data(), value.size()) != value.size())
        return std::nullopt;
    return value;
}

namespace {

// The entry with its count cut to `maxCount`, so that a huge count reads only what is
// wanted (the value must still lie inside the stream).
TiffEntry Limited(const TiffEntry& entry, uint32_t maxCount) {
    TiffEntry limited = entry;
    limited.Count = std::min(entry.Count, maxCount);
    return limited;
}

}  // namespace

std::vector<uint32_t> TiffSource::Integers(const TiffEntry& entry, uint32_t maxCount) {
    std::vector<uint32_t> values;
    const uint32_t size = TypeSize(entry.Type);
    const bool integer = entry.Type == 1 || entry.Type == 3 || entry.Type == 4 || entry.Type == 6 ||
                         entry.Type == 8 || entry.Type == 9 || entry.Type == 13;
    if (!integer)
        return values;
    // The value lies where its full count puts it: check the whole of it, read the part.
    const uint64_t fullBytes = uint64_t(size) * entry.Count;
    const TiffEntry limited = Limited(entry, maxCount);
    std::optional<std::vector<uint8_t>> raw;
    if (fullBytes <= 4) {
        raw = RawValue(limited);
    } else {
        const uint32_t offset = U32(entry.Field);
        const auto end = CheckedAdd(offset, fullBytes);
        if (!end || *end > uint64_t(m_size))
            return values;
        raw.emplace(size_t(uint64_t(size) * limited.Count));
        if (ReadAt(offset, raw->data(), raw->size()) != raw->size())
            return values;
    }
    if (!raw)
        return values;
    values.resize(limited.Count);
    for (uint32_t i = 0; i < limited.Count; ++i) {
        const uint8_t* p = raw->data() + size_t(i) * size;
        values[i] = size == 1 ? p[0] : size == 2 ? U16(p) : U32(p);
    }
    return values;
}

std::optional<uint32_t> TiffSource::Integer(const TiffEntry& entry) {
    const std::vector<uint32_t> values = Integers(entry, 1);
    if (values.empty())
        return std::nullopt;
    return values[0];
}

std::vector<double> TiffSource::Reals(const TiffEntry& entry, uint32_t maxCount) {
    std::vector<double> values;
    const TiffEntry limited = Limited(entry, maxCount);
    switch (entry.Type) {
        case 5:
        case 10: {
            const auto raw = RawValue(limited);
            if (!raw)
                return values;
            for (uint32_t i = 0; i < limited.Count; ++i) {
                const uint8_t* p = raw->data() + size_t(i) * 8;
                const uint32_t n = U32(p), d = U32(p + 4);
                if (entry.Type == 5) {
                    values.push_back(d == 0 ? 0.0 : double(n) / double(d));
                } else {
                    values.push_back(d == 0 ? 0.0 : double(int32_t(n)) / double(int32_t(d)));
                }
            }
            return values;
        }
        case 11: {
            const auto raw = RawValue(limited);
            if (!raw)
                return values;
            for (uint32_t i = 0; i < limited.Count; ++i) {
                const uint32_t bits = U32(raw->data() + size_t(i) * 4);
                float f;
                std::memcpy(&f, &bits, 4);
                values.push_back(double(f));
            }
            return values;
        }
        case 12: {
            const auto raw = RawValue(limited);
            if (!raw)
                return values;
            for (uint32_t i = 0; i < limited.Count; ++i) {
                const uint8_t* p = raw->data() + size_t(i) * 8;
                const uint64_t bits = m_little ? uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32
                                               : uint64_t(U32(p)) << 32 | U32(p + 4);
                double d;
                std::memcpy(&d, &bits, 8);
                values.push_back(d);
            }
            return values;
        }
        default:
            for (uint32_t v : Integers(entry, maxCount))
                values.push_back(entry.Type == 8   ? double(int16_t(v))
                                 : entry.Type == 9 ? double(int32_t(v))
                                 : entry.Type == 6 ? double(int8_t(v))
                                                   : double(v));
            return values;
    }
}

std::string TiffSource::Text(const TiffEntry& entry, uint64_t maxBytes) {
    if (entry.Type != 2 && entry.Type != 1 && entry.Type != 7)
        return {};
    const auto raw = RawValue(entry, maxBytes);
    if (!raw)
        return {};
    const auto nul = std::find(raw->begin(), raw->end(), uint8_t(0));
    return std::string(raw->begin(), nul);
}

}  // namespace morvane
