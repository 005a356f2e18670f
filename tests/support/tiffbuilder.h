#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane::test {

// Builds small TIFF files tag by tag, in either byte order, so a test reads like the
// directory it makes. Layout: the 8-byte header, the data blocks in the order added, then
// each directory (entries sorted by tag) followed by its values longer than 4 bytes.
//
//     TiffBuilder t;
//     const uint32_t strip = t.Data({0, 255});
//     t.Long(256, {2}).Long(257, {1}).Short(258, {8}).Short(262, {1})
//      .Long(273, {strip}).Long(279, {2});
//     std::vector<uint8_t> file = t.Build();
class TiffBuilder {
  public:
    explicit TiffBuilder(bool little = true) : m_little(little) { m_pages.emplace_back(); }

    // A data block (strips, tiles, tables) placed after the header; returns its offset.
    uint32_t Data(const std::vector<uint8_t>& bytes) {
        const uint32_t offset = 8 + uint32_t(m_data.size());
        m_data.insert(m_data.end(), bytes.begin(), bytes.end());
        return offset;
    }
    // Entries of the current directory; a tag given twice keeps the last values.
    TiffBuilder& Byte(uint16_t tag, const std::vector<uint8_t>& values) {
        return Entry(tag, 1, uint32_t(values.size()), values);
    }
    TiffBuilder& Ascii(uint16_t tag, const std::string& text) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        bytes.push_back(0);
        return Entry(tag, 2, uint32_t(bytes.size()), bytes);
    }
    TiffBuilder& Short(uint16_t tag, const std::vector<uint16_t>& values) {
        std::vector<uint8_t> bytes;
        for (uint16_t v : values)
            Put16(bytes, v);
        return Entry(tag, 3, uint32_t(values.size()), bytes);
    }
    TiffBuilder& Long(uint16_t tag, const std::vector<uint32_t>& values) {
        std::vector<uint8_t> bytes;
        for (uint32_t v : values)
            Put32(bytes, v);
        return Entry(tag, 4, uint32_t(values.size()), bytes);
    }
    TiffBuilder& Rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
        std::vector<uint8_t> bytes;
        Put32(bytes, numerator);
        Put32(bytes, denominator);
        return Entry(tag, 5, 1, bytes);
    }
    // RATIONAL values, (numerator, denominator) pairs.
    TiffBuilder& Rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
        std::vector<uint8_t> bytes;
        for (const auto& [numerator, denominator] : values) {
            Put32(bytes, numerator);
            Put32(bytes, denominator);
        }
        return Entry(tag, 5, uint32_t(values.size()), bytes);
    }
    TiffBuilder& Undefined(uint16_t tag, const std::vector<uint8_t>& values) {
        return Entry(tag, 7, uint32_t(values.size()), values);
    }
    // An entry whose count, type and value field say anything (a lying directory).
    TiffBuilder& Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
        Page& page = m_pages.back();
        page.Entries[tag] = {type, count, {}, true, field};
        return *this;
    }
    // Starts the next directory of the chain.
    TiffBuilder& NextPage() {
        m_pages.emplace_back();
        return *this;
    }
    // The next-directory field of page `page` points at directory `target` (a loop).
    TiffBuilder& LinkTo(size_t page, size_t target) {
        m_links[page] = target;
        return *this;
    }
    // The chain ends after page `page`: later directories (Exif, GPS, sub-images) are
    // reached only through pointers.
    TiffBuilder& EndChainAt(size_t page) {
        m_links[page] = kNoPage;
        return *this;
    }
    // Where directory `page` starts in the built file.
    uint32_t DirectoryOffset(size_t page) const {
        std::vector<uint32_t> starts;
        Layout(&starts);
        return starts.at(page);
    }

    // The common tags of a one-strip image whose stored strip is `strip`.
    TiffBuilder& Image(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits,
                       uint16_t photometric, const std::vector<uint8_t>& strip,
                       uint16_t compression = 1) {
        const uint32_t offset = Data(strip);
        Long(256, {width}).Long(257, {height});
        Short(258, std::vector<uint16_t>(samples, bits)).Short(259, {compression});
        Short(262, {photometric}).Long(273, {offset}).Short(277, {samples});
        Long(278, {height}).Long(279, {uint32_t(strip.size())});
        return *this;
    }

    std::vector<uint8_t> Build() const { return Layout(nullptr); }

  private:
    static constexpr size_t kNoPage = size_t(-1);

    std::vector<uint8_t> Layout(std::vector<uint32_t>* directoryStarts) const {
        std::vector<uint8_t> out;
        out.push_back(m_little ? 'I' : 'M');
        out.push_back(m_little ? 'I' : 'M');
        Put16(out, 42);
        Put32(out, 0);  // first directory, filled in below
        out.insert(out.end(), m_data.begin(), m_data.end());
        std::vector<uint32_t> starts;
        std::vector<size_t> nextFields;
        for (const Page& page : m_pages) {
            if (out.size() % 2)
                out.push_back(0);
            starts.push_back(uint32_t(out.size()));
            const size_t count = page.Entries.size();
            // Values longer than 4 bytes follow the directory.
            uint32_t valueAt = uint32_t(out.size() + 2 + count * 12 + 4);
            std::vector<uint8_t> values;
            Put16(out, uint16_t(count));
            for (const auto& [tag, e] : page.Entries) {
                Put16(out, tag);
                Put16(out, e.Type);
                Put32(out, e.Count);
                if (e.RawField) {
                    Put32(out, e.Field);
                } else if (e.Bytes.size() <= 4) {
                    std::vector<uint8_t> field = e.Bytes;
                    field.resize(4, 0);
                    out.insert(out.end(), field.begin(), field.end());
                } else {
                    Put32(out, valueAt + uint32_t(values.size()));
                    values.insert(values.end(), e.Bytes.begin(), e.Bytes.end());
                    if (values.size() % 2)
                        values.push_back(0);
                }
            }
            nextFields.push_back(out.size());
            Put32(out, 0);
            out.insert(out.end(), values.begin(), values.end());
        }
        Patch32(out, 4, starts[0]);
        for (size_t i = 0; i + 1 < starts.size(); ++i)
            Patch32(out, nextFields[i], starts[i + 1]);
        for (const auto& [page, target] : m_links)
            Patch32(out, nextFields[page], target == kNoPage ? 0 : starts[target]);
        if (directoryStarts)
            *directoryStarts = starts;
        return out;
    }

    struct Field {
        uint16_t Type = 0;
        uint32_t Count = 0;
        std::vector<uint8_t> Bytes;
        bool RawField = false;
        uint32_t Field = 0;
    };
    struct Page {
        std::map<uint16_t, Field> Entries;
    };

    TiffBuilder& Entry(uint16_t tag, uint16_t type, uint32_t count,
                       const std::vector<uint8_t>& bytes) {
        m_pages.back().Entries[tag] = {type, count, bytes, false, 0};
        return *this;
    }
    void Put16(std::vector<uint8_t>& out, uint16_t v) const {
        if (m_little) {
            out.push_back(uint8_t(v));
            out.push_back(uint8_t(v >> 8));
        } else {
            out.push_back(uint8_t(v >> 8));
            out.push_back(uint8_t(v));
        }
    }
    void Put32(std::vector<uint8_t>& out, uint32_t v) const {
        if (m_little) {
            Put16(out, uint16_t(v));
            Put16(out, uint16_t(v >> 16));
        } else {
            Put16(out, uint16_t(v >> 16));
            Put16(out, uint16_t(v));
        }
    }
    void Patch32(std::vector<uint8_t>& out, size_t at, uint32_t v) const {
        std::vector<uint8_t> bytes;
        Put32(bytes, v);
        std::copy(bytes.begin(), bytes.end(), out.begin() + ptrdiff_t(at));
    }

    bool m_little;
    std::vector<uint8_t> m_data;
    std::vector<Page> m_pages;
    std::map<size_t, size_t> m_links;
};

// `size` bytes whose directories overlap: a one-entry directory every 6 bytes from offset
// 8 (its count at 8 + 6k, its next offset 14 bytes on, where no count lies), `directories`
// of them, each pointing at the following one; the last points at directory `loopTo`,
// or nowhere.
inline std::vector<uint8_t> OverlappingChain(size_t size, size_t directories,
                                             std::optional<size_t> loopTo) {
    std::vector<uint8_t> file(size, 0);
    const uint8_t header[] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::memcpy(file.data(), header, sizeof header);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            file.at(at + size_t(i)) = uint8_t(v >> (8 * i));
    };
    auto directory = [](size_t k) { return uint32_t(8 + 6 * k); };
    for (size_t k = 0; k < directories; ++k) {
        file.at(directory(k)) = 1;
        const bool last = k + 1 == directories;
        put32(directory(k) + 14, !last ? directory(k + 1) : loopTo ? directory(*loopTo) : 0);
    }
    return file;
}

}  // namespace morvane::test
