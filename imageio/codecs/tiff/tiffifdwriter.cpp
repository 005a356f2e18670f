/*
 * Writes TIFF directories, and the EXIF tag set, to a stream. TiffOutput collects writes in a
 * buffer of at most 64 KiB in front of the target, tracks the position up to which bytes are
 * flushed, and latches the first failure, which also aborts the progress record. IfdBuilder writes
 * each value that is too long for its entry at once, at an even offset and ahead of the directory,
 * and keeps the entries by tag. Its Write then emits the directory in ascending tag order, with
 * every number little-endian. AddExifTagSet feeds the table rows to the main, Exif and GPS
 * builders, adds the maker note, writes the Exif directory (and, when there is a version, the GPS
 * directory) and links them from `main`, which it leaves for the caller to write.
 */
#include "codecs/tiff/tiffifdwriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "byteorder.h"
#include "codecs/tiff/tifftags.h"
#include "ioframe.h"

namespace morvane::tiff {

namespace {

// Writes that would overflow the buffer flush it first. A single write of at least this size then
// goes straight to the target, so the buffer never grows past its reserve.
constexpr size_t kOutputBuffer = 65536;

// Maker-note entries with this much data or more are left out of the copy.
constexpr size_t kMakerNoteEntryLimit = 1024;

// Negative values become 0 and values above 65535 become 65535; for example 70000 gives 65535.
uint16_t ClampShort(int64_t v) {
    return uint16_t(std::clamp<int64_t>(v, 0, 0xFFFF));
}

}  // namespace

// --- TiffOutput ---

TiffOutput::TiffOutput(TStream& target, TProgressRec& progress, int64_t base)
    : m_target(target), m_progress(progress), m_base(base), m_flushed(target.Position()) {
    m_buffer.reserve(kOutputBuffer);
}

// Flushing first lets a read see bytes that are still buffered. After a failure it reads nothing.
size_t TiffOutput::Read(void* buffer, size_t count) {
    if (!Flush())
        return 0;
    return m_target.Read(buffer, count);
}

size_t TiffOutput::Write(const void* buffer, size_t count) {
    if (Failed())
        return 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    // For example, with 60000 bytes buffered, a 10000-byte write flushes the 60000 and buffers the
    // 10000; a 70000-byte write flushes and is then written directly.
    if (m_buffer.size() + count > kOutputBuffer) {
        if (!Flush())
            return 0;
        if (count >= kOutputBuffer) {
            if (m_target.Write(p, count) != count) {
                m_failed = true;
                m_progress.Abort();
                return 0;
            }
            // Kept in step so that Position stays right after a direct write.
            m_flushed += int64_t(count);
            return count;
        }
    }
    m_buffer.insert(m_buffer.end(), p, p + count);
    return count;
}

// Pending bytes go out at the old position before the move. When that flush fails, the position
// stays where it was.
int64_t TiffOutput::Seek(int64_t position) {
    if (!Flush())
        return Position();
    m_flushed = m_target.Seek(position);
    return m_flushed;
}

// Buffered bytes past the target's end count toward the size.
int64_t TiffOutput::Size() const {
    return std::max(m_target.Size(), Position());
}

bool TiffOutput::Flush() {
    if (m_failed)
        return false;
    if (m_buffer.empty())
        return true;
    const bool ok = m_target.Write(m_buffer.data(), m_buffer.size()) == m_buffer.size();
    // Advanced even after a short write; the failure is latched regardless.
    m_flushed += int64_t(m_buffer.size());
    m_buffer.clear();
    if (!ok) {
        m_failed = true;
        m_progress.Abort();
    }
    return ok;
}

// A short write becomes a latched failure and aborts progress, so later calls all fail.
bool TiffOutput::Put(const void* data, size_t count) {
    if (Failed())
        return false;
    if (Write(data, count) != count) {
        m_failed = true;
        m_progress.Abort();
        return false;
    }
    return true;
}

bool TiffOutput::PutZeros(size_t count) {
    static constexpr uint8_t kZeros[64] = {};
    while (count > 0) {
        const size_t n = std::min(count, sizeof kZeros);
        if (!Put(kZeros, n))
            return false;
        count -= n;
    }
    return true;
}

// Values and directories start on even offsets, as TIFF requires word alignment. One zero byte is
// added when the offset is odd.
bool TiffOutput::PadToEven() {
    return (Offset() & 1) == 0 || PutZeros(1);
}

// An offset beyond 32 bits cannot be stored in an entry, so it fails the whole output.
std::optional<uint32_t> TiffOutput::Offset32() {
    const int64_t offset = Offset();
    if (offset < 0 || offset > int64_t(UINT32_MAX)) {
        m_failed = true;
        m_progress.Abort();
        return std::nullopt;
    }
    return uint32_t(offset);
}

bool TiffOutput::Failed() const {
    // Also true once progress is aborting for another reason.
    return m_failed || m_progress.IsAborting();
}

// --- IfdBuilder ---

bool IfdBuilder::Add(uint16_t tag, uint16_t type, uint32_t count, std::span<const uint8_t> data) {
    Entry entry;
    entry.Type = type;
    entry.Count = count;
    // A value of at most kInlineValueBytes bytes is stored in the entry itself. A longer one is
    // written to the output now, and the entry holds its offset.
    if (data.size() <= size_t(kInlineValueBytes)) {
        if (!data.empty())
            std::memcpy(entry.Value, data.data(), data.size());
    } else {
        if (!m_out.PadToEven())
            return false;
        const auto offset = m_out.Offset32();
        if (!offset || !m_out.Put(data.data(), data.size()))
            return false;
        PutLe32(entry.Value, *offset);
    }
    // Adding a tag a second time replaces its entry.
    m_entries[tag] = entry;
    return true;
}

bool IfdBuilder::AddShort(uint16_t tag, uint32_t value) {
    uint8_t b[2];
    PutLe16(b, value);
    return Add(tag, kShort, 1, b);
}

bool IfdBuilder::AddLong(uint16_t tag, uint32_t value) {
    uint8_t b[4];
    PutLe32(b, value);
    return Add(tag, kLong, 1, b);
}

bool IfdBuilder::AddShorts(uint16_t tag, std::span<const uint16_t> values) {
    std::vector<uint8_t> bytes(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i)
        PutLe16(&bytes[i * 2], values[i]);
    return Add(tag, kShort, uint32_t(values.size()), bytes);
}

bool IfdBuilder::AddLongs(uint16_t tag, std::span<const uint32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i)
        PutLe32(&bytes[i * 4], values[i]);
    return Add(tag, kLong, uint32_t(values.size()), bytes);
}

bool IfdBuilder::AddRationals(uint16_t tag, uint16_t type, std::span<const ExifRational> values) {
    std::vector<uint8_t> bytes(values.size() * 8);
    for (size_t i = 0; i < values.size(); ++i) {
        // Numerators are clamped to the field type's range: SRATIONAL to the signed 32-bit range,
        // RATIONAL to 0..UINT32_MAX. For example, -5 written as RATIONAL becomes 0.
        const int64_t n = type == kSRational
                              ? std::clamp<int64_t>(values[i].Numerator, INT32_MIN, INT32_MAX)
                              : std::clamp<int64_t>(values[i].Numerator, 0, UINT32_MAX);
        PutLe32(&bytes[i * 8], uint32_t(n));
        PutLe32(&bytes[i * 8 + 4], values[i].Denominator);
    }
    return Add(tag, type, uint32_t(values.size()), bytes);
}

bool IfdBuilder::AddRational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
    const ExifRational r{numerator, denominator};
    return AddRationals(tag, kRational, {&r, 1});
}

bool IfdBuilder::AddAscii(uint16_t tag, std::string_view text, bool withNul) {
    // Text stops at its first NUL. Empty text adds no entry and still counts as success.
    text = text.substr(0, text.find('\0'));
    if (text.empty())
        return true;
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // Up to four characters fit in the entry, without their NUL.
    if (withNul || bytes.size() > size_t(kInlineValueBytes))
        bytes.push_back(0);
    return Add(tag, kAscii, uint32_t(bytes.size()), bytes);
}

// Pads first, so the returned offset, which the caller links to, is even and is where the
// directory starts.
std::optional<uint32_t> IfdBuilder::Write(uint32_t nextIfd) {
    if (!m_out.PadToEven())
        return std::nullopt;
    const auto offset = m_out.Offset32();
    if (!offset)
        return std::nullopt;
    // Entry count, the entries, and the link to the next directory; for example 3 entries take 2 +
    // 36 + 4 = 42 bytes.
    std::vector<uint8_t> bytes(2 + m_entries.size() * kIfdEntrySize + 4);
    PutLe16(bytes.data(), uint32_t(m_entries.size()));
    uint8_t* p = bytes.data() + 2;
    for (const auto& [tag, entry] : m_entries) {  // std::map: ascending tags
        PutLe16(p, tag);
        PutLe16(p + 2, entry.Type);
        PutLe32(p + 4, entry.Count);
        std::memcpy(p + 8, entry.Value, 4);
        p += kIfdEntrySize;
    }
    PutLe32(p, nextIfd);
    if (!m_out.Put(bytes.data(), bytes.size()))
        return std::nullopt;
    return offset;
}

// --- the EXIF tag set ---

namespace {

// One row of the table into `ifd`, when its condition holds.
bool AddExifRow(IfdBuilder& ifd, const ExifTagInfo& row, const TImageParams& params) {
    return std::visit(
        [&](auto member) -> bool {
            const auto& value = params.*member;
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, std::string>) {
                if (value.empty())
                    return true;
                // Text rows of type ASCII always end with a NUL.
                if (row.Type == kAscii)
                    return ifd.AddAscii(row.Tag, value, true);
                if (row.Tag == kTagUserComment) {
                    const std::vector<uint8_t> bytes = EncodeUserComment(value);
                    return ifd.Add(row.Tag, kUndefined, uint32_t(bytes.size()), bytes);
                }
                // Other text rows, such as the version fields, are written as their plain bytes
                // with no terminator.
                const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(value.data()),
                                                     value.size());
                return ifd.Add(row.Tag, row.Type, uint32_t(bytes.size()), bytes);
            } else if constexpr (std::is_same_v<V, std::u16string>) {
                if (value.empty())
                    return true;
                // Low byte first, then a zero character; for example "AB" is written as 41 00 42
                // 00 00 00, a BYTE count of 6.
                std::vector<uint8_t> bytes;
                bytes.reserve(value.size() * 2 + 2);
                for (char16_t c : value) {
                    bytes.push_back(uint8_t(c));
                    bytes.push_back(uint8_t(c >> 8));
                }
                bytes.push_back(0);
                bytes.push_back(0);
                return ifd.Add(row.Tag, kByte, uint32_t(bytes.size()), bytes);
            } else if constexpr (std::is_same_v<V, int32_t>) {
                // Only NotNegative and NotZero skip a number; the other conditions always write
                // it.
                if (row.When == ExifWhen::NotNegative && value < 0)
                    return true;
                if (row.When == ExifWhen::NotZero && value == 0)
                    return true;
                // LONG turns negatives into 0, SHORT clamps to 0..65535, and any other type is
                // written as one byte clamped to 0..255.
                if (row.Type == kLong)
                    return ifd.AddLong(row.Tag, uint32_t(std::max(value, 0)));
                if (row.Type == kShort)
                    return ifd.AddShort(row.Tag, ClampShort(value));
                const uint8_t byte = uint8_t(std::clamp(value, 0, 255));
                return ifd.Add(row.Tag, row.Type, 1, {&byte, 1});
            } else if constexpr (std::is_same_v<V, double>) {
                if (row.When == ExifWhen::NotNegative && value < 0)
                    return true;
                if (row.When == ExifWhen::NotZero && value == 0)
                    return true;
                const ExifRational r = ToExifRational(value);
                return ifd.AddRationals(row.Tag, row.Type, {&r, 1});
            } else if constexpr (std::is_same_v<V, std::vector<double>>) {
                // An empty list adds nothing, whatever the row's condition.
                if (value.empty())
                    return true;
                std::vector<ExifRational> rationals;
                for (double v : value)
                    rationals.push_back(ToExifRational(v));
                return ifd.AddRationals(row.Tag, row.Type, rationals);
            } else {
                static_assert(std::is_same_v<V, std::vector<int32_t>>);
                if (value.empty())
                    return true;
                if (row.Type == kShort) {
                    std::vector<uint16_t> shorts;
                    for (int32_t v : value)
                        shorts.push_back(ClampShort(v));
                    return ifd.AddShorts(row.Tag, shorts);
                }
                // Lists that are not SHORT, such as UNDEFINED components, become bytes clamped to
                // 0..255.
                std::vector<uint8_t> bytes;
                for (int32_t v : value)
                    bytes.push_back(uint8_t(std::clamp(v, 0, 255)));
                return ifd.Add(row.Tag, row.Type, uint32_t(bytes.size()), bytes);
            }
        },
        row.Field);
}

// The maker note as a directory of its own: entry count, entries, a zero link, then the
// long values, their offsets counting from the file's start like every other offset.
bool AddMakerNote(IfdBuilder& exif, TiffOutput& out, const TImageParams& params) {
    std::vector<const TImageParams::TMakerNoteEntry*> kept;
    for (const auto& entry : params.EXIF_MakerNote) {
        // A sub-directory's offset (type IFD) names bytes the copy does not carry: it
        // would point at whatever lands there.
        if (entry.Data.size() < kMakerNoteEntryLimit && entry.Type != kIfdType)
            kept.push_back(&entry);
    }
    if (kept.empty())
        return true;
    if (!out.PadToEven())
        return false;  // Add pads too; the start must be known now
    // Because start is even, the PadToEven inside exif.Add writes nothing, and the blob lands
    // exactly at start.
    const auto start = out.Offset32();
    if (!start)
        return false;
    const size_t head = 2 + kept.size() * kIfdEntrySize + 4;
    std::vector<uint8_t> blob(head);
    PutLe16(blob.data(), uint32_t(kept.size()));
    // Sorted by tag before the entries are laid out, so the directory's entries come in ascending
    // order.
    std::sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->Tag < b->Tag; });
    for (size_t i = 0; i < kept.size(); ++i) {
        const auto& entry = *kept[i];
        uint8_t* e = blob.data() + 2 + i * kIfdEntrySize;
        PutLe16(e, entry.Tag);
        PutLe16(e + 2, entry.Type);
        PutLe32(e + 4, entry.Count);
        if (entry.Data.size() <= size_t(kInlineValueBytes)) {
            if (!entry.Data.empty())
                std::memcpy(e + 8, entry.Data.data(), entry.Data.size());
            continue;
        }
        // Start is even, so an even place in the blob is also an even offset in the file.
        if (blob.size() & 1)
            blob.push_back(0);
        // An absolute file offset. For example, with start 1000 and two entries, the head takes 2
        // + 24 + 4 = 30 bytes, so the first long value sits at 1030.
        const auto at = uint32_t(*start + blob.size());
        blob.insert(blob.end(), entry.Data.begin(), entry.Data.end());
        // The blob has grown, perhaps moved: its entry is found again.
        PutLe32(blob.data() + 2 + i * kIfdEntrySize + 8, at);
    }
    // Rejects a note whose end passes the 32-bit range; this also covers every offset computed
    // above.
    if (uint64_t(*start) + blob.size() > UINT32_MAX)
        return false;
    // The whole blob, head and long values, becomes one UNDEFINED value of the Exif directory.
    return exif.Add(kTagMakerNote, kUndefined, uint32_t(blob.size()), blob);
}

}  // namespace

bool AddExifTagSet(IfdBuilder& main, TiffOutput& out, const TImageParams& params) {
    IfdBuilder exif(out);
    IfdBuilder gps(out);
    for (const ExifTagInfo& row : ExifTagTable()) {
        IfdBuilder& ifd = row.Ifd == ExifIfd::Main ? main : row.Ifd == ExifIfd::Exif ? exif : gps;
        bool ok;
        // Resolution rows always go to `main`. Values are clamped to 0..UINT32_MAX and truncated,
        // so 299.7 becomes 299/1, while 0 or a negative value adds nothing.
        if (row.Tag == kTagXResolution || row.Tag == kTagYResolution) {
            // Whole dots per unit, as the plain set writes them.
            const double value =
                row.Tag == kTagXResolution ? params.EXIF_XResolution : params.EXIF_YResolution;
            const double whole = std::trunc(std::clamp(value, 0.0, double(UINT32_MAX)));
            ok = whole == 0 || main.AddRational(row.Tag, uint32_t(whole), 1);
        } else {
            ok = AddExifRow(ifd, row, params);
        }
        if (!ok)
            return false;
    }
    // Added before exif.Write, because Write emits only the entries collected so far.
    if (!AddMakerNote(exif, out, params))
        return false;

    // The Exif directory is written and linked on every call, even when it has no entries.
    const auto exifOffset = exif.Write(0);
    if (!exifOffset || !main.AddLong(kTagExifIfd, *exifOffset))
        return false;
    // The GPS directory is written only for a 4-value version. Otherwise the GPS rows are not
    // linked, though any long values they added are already in the output.
    if (params.GPS_VersionID.size() == 4) {
        const auto gpsOffset = gps.Write(0);
        if (!gpsOffset || !main.AddLong(kTagGpsIfd, *gpsOffset))
            return false;
    }
    return true;
}

}  // namespace morvane::tiff
