#pragma once

// The writing side of TIFF directories: a buffered output that counts offsets from the
// file's start, and a directory built in memory whose long values go to the data area
// as they are added.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/tiff/exiftags.h"
#include "streams.h"

namespace morvane {

class TImageParams;
struct TProgressRec;

namespace tiff {

// Writes through a 64 KB buffer to `target`. A short write of the target sets Aborting
// in `progress`; from then on nothing more is written and Write reports 0 bytes. Offset()
// counts from `base`, the position of the file's "II". Flush before the target is used
// directly; the destructor does not flush (a failed save leaves its tail unwritten).
class TiffOutput : public TStream {
  public:
    TiffOutput(TStream& target, TProgressRec& progress, int64_t base);

    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t position) override;
    int64_t Position() const override { return m_flushed + int64_t(m_buffer.size()); }
    int64_t Size() const override;

    bool Flush();
    // Writes all bytes or aborts; false once anything failed (or Aborting was set).
    bool Put(const void* data, size_t count);
    bool PutZeros(size_t count);
    // A zero byte when the offset is odd.
    bool PadToEven();
    int64_t Offset() const { return Position() - m_base; }
    // The offset as a TIFF LONG; aborts (nullopt) past 4 GiB.
    std::optional<uint32_t> Offset32();
    bool Failed() const;
    TProgressRec& Progress() { return m_progress; }

  private:
    TStream& m_target;
    TProgressRec& m_progress;
    int64_t m_base;
    int64_t m_flushed;  // target position where the buffer starts
    bool m_failed = false;
    std::vector<uint8_t> m_buffer;
};

// One image file directory. Values of up to four bytes stay in their entry; longer ones
// are written to the output at once, at an even offset. Adding a tag again replaces its
// entry (the earlier value stays in the data area unused).
class IfdBuilder {
  public:
    explicit IfdBuilder(TiffOutput& out) : m_out(out) {}

    // `data` holds count values of `type` in little-endian order.
    bool Add(uint16_t tag, uint16_t type, uint32_t count, std::span<const uint8_t> data);
    bool AddShort(uint16_t tag, uint32_t value);
    bool AddLong(uint16_t tag, uint32_t value);
    bool AddShorts(uint16_t tag, std::span<const uint16_t> values);
    bool AddLongs(uint16_t tag, std::span<const uint32_t> values);
    // RATIONAL or SRATIONAL; numerators are clamped to the type's range.
    bool AddRationals(uint16_t tag, uint16_t type, std::span<const ExifRational> values);
    bool AddRational(uint16_t tag, uint32_t numerator, uint32_t denominator);
    // ASCII: 1 to 4 characters sit in the entry with their count and no NUL; longer text
    // is stored with its NUL (count = length + 1). With `withNul`, short text keeps its
    // NUL too, as EXIF readers count it (GPSLatitudeRef: 2). Text stops at an embedded
    // NUL; empty text adds nothing.
    bool AddAscii(uint16_t tag, std::string_view text, bool withNul = false);

    bool Has(uint16_t tag) const { return m_entries.count(tag) != 0; }
    size_t EntryCount() const { return m_entries.size(); }

    // Writes the directory at the next even offset: entry count, the entries by
    // ascending tag, `nextIfd`. Returns its offset, or nullopt when writing failed.
    std::optional<uint32_t> Write(uint32_t nextIfd);

  private:
    struct Entry {
        uint16_t Type = 0;
        uint32_t Count = 0;
        uint8_t Value[4] = {};
    };

    TiffOutput& m_out;
    std::map<uint16_t, Entry> m_entries;
};

// Adds the EXIF tag set of the record to `main`: the main-IFD tags of the table, then the
// Exif IFD (with the maker note) and, when GPS_VersionID holds 4 values, the GPS IFD,
// each written to the data area, and their pointers 34665 / 34853.
bool AddExifTagSet(IfdBuilder& main, TiffOutput& out, const TImageParams& params);

}  // namespace tiff
}  // namespace morvane
