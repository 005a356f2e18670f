/*
 * Fills the record's EXIF and GPS fields from a TIFF main directory and the sub-directories it
 * points to. ReadTiffExifFields finds the Exif and GPS directories through their pointer entries,
 * then walks the shared tag table: for each row it looks up the tag in that row's directory and
 * passes the entry to ReadField. ReadField picks a TiffSource reader by the type of the row's
 * member and caps each read, text at kMaxTextBytes and lists at kMaxListValues. The maker note is
 * read last, from the Exif directory, and only when its bytes parse as a directory.
 */
#include "tiffexifread.h"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "codecs/tiff/exiftags.h"
#include "codecs/tiff/tiffdirectory.h"
#include "codecs/tiff/tifftags.h"
#include "ioframe.h"

namespace morvane {

using namespace tiff;

namespace {

// The most bytes read for a text value, the user comment, an XP tag or any one maker note value;
// anything larger is treated as unreadable.
constexpr uint64_t kMaxTextBytes = 1048575;
// Lists of the EXIF set hold at most 6 values (ReferenceBlackWhite); ISO ratings a few.
constexpr uint32_t kMaxListValues = 64;
// A maker note directory with more entries than this is not a directory.
constexpr uint16_t kMaxMakerNoteEntries = 1024;

// Follows the pointer entry `tag` of `parent` to a directory. Gives nothing when the tag is
// missing, its value is not an integer, it points into the header, or the directory's entries do
// not all lie in the stream.
std::optional<TiffDirectory> SubDirectory(TiffSource& source, const TiffDirectory& parent,
                                          uint16_t tag) {
    const TiffEntry* pointer = parent.Find(tag);
    if (!pointer)
        return std::nullopt;
    const auto offset = source.Integer(*pointer);
    TiffDirectory dir;
    if (!offset || *offset < uint32_t(kHeaderSize) || !source.ReadDirectory(*offset, dir))
        return std::nullopt;
    return dir;
}

// UTF-16 little-endian text up to its zero character (the Windows XP tags).
std::u16string Utf16Text(const std::vector<uint8_t>& bytes) {
    std::u16string text;
    // Bytes are paired low byte first, and an odd last byte is dropped; for example 41 00 42 00 00
    // 00 gives "AB".
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = char16_t(bytes[i] | bytes[i + 1] << 8);
        if (c == 0)
            break;
        text.push_back(c);
    }
    return text;
}

void ReadField(TiffSource& source, const TiffEntry& entry, const ExifField& field,
               TImageParams& params) {
    // Each row's field is a member pointer, and T is the type of the member it names, so each
    // branch below is compiled for one field type.
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(params.*member)>;
            T& target = params.*member;
            if constexpr (std::is_same_v<T, std::string>) {
                // The user comment starts with its 8-byte character code and may hold UTF-16 in
                // the file's byte order, so it is decoded rather than read as text. Other strings
                // stop at their first NUL and become empty when the type is not text-like or the
                // value lies outside the stream.
                if (entry.Tag == kTagUserComment) {
                    if (auto raw = source.RawValue(entry, kMaxTextBytes))
                        target = DecodeUserComment(*raw, source.LittleEndian());
                } else {
                    target = source.Text(entry, kMaxTextBytes);
                }
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                if (auto raw = source.RawValue(entry, kMaxTextBytes))
                    target = Utf16Text(*raw);
            } else if constexpr (std::is_same_v<T, int32_t>) {
                // FileSource and SceneType are a single UNDEFINED byte.
                if (entry.Type == kUndefined) {
                    // With a limit of 4 bytes, an UNDEFINED value longer than that yields nothing,
                    // and the field keeps its old value.
                    if (auto raw = source.RawValue(entry, 4); raw && !raw->empty())
                        target = (*raw)[0];
                } else if (auto v = source.Integer(entry)) {
                    target = int32_t(*v);
                }
            } else if constexpr (std::is_same_v<T, double>) {
                // Only the first value is read. A zero denominator gives 0.
                const std::vector<double> v = source.Reals(entry, 1);
                if (!v.empty())
                    target = v[0];
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                // The list is replaced even when the read fails, and it is then left empty.
                target = source.Reals(entry, kMaxListValues);
            } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
                // Cleared first, so a failed or empty read leaves no stale values. UNDEFINED
                // values longer than kMaxListValues bytes are not read at all.
                target.clear();
                if (entry.Type == kUndefined) {
                    // Bytes of no declared type (ComponentsConfiguration).
                    if (auto raw = source.RawValue(entry, kMaxListValues))
                        target.assign(raw->begin(), raw->end());
                } else {
                    for (uint32_t v : source.Integers(entry, kMaxListValues))
                        target.push_back(int32_t(v));
                }
            }
        },
        field);
}

// The maker note, when it is a directory (as most cameras write it, offsets counting
// from the TIFF header): its entries with their values, numbers turned little-endian.
void ReadMakerNote(TiffSource& source, const TiffEntry& note, TImageParams& params) {
    // Cleared first, so a note that is not a directory leaves the list empty.
    params.EXIF_MakerNote.clear();
    // The note must be made of one-byte values and be longer than 4 bytes, so that its Field holds
    // an offset rather than the bytes.
    if (TiffSource::TypeSize(note.Type) != 1 || note.Count <= 4)
        return;
    const uint32_t offset = source.U32(note.Field);
    const auto count = source.EntryCount(offset);
    TiffDirectory dir;
    // The directory must fit inside the note's declared length: for example 10 entries need 10 x
    // 12 + 2 = 122 bytes. The 4-byte link after the entries is not counted.
    if (!count || *count == 0 || *count > kMaxMakerNoteEntries ||
        uint64_t(*count) * 12 + 2 > note.Count || !source.ReadDirectory(offset, dir))
        return;
    for (const TiffEntry& entry : dir.Entries) {
        const uint32_t size = TiffSource::TypeSize(entry.Type);
        // Value offsets are taken from the TIFF header's base, like any other entry.
        auto raw = source.RawValue(entry, kMaxTextBytes);
        if (size == 0 || !raw)
            continue;
        // RATIONALs are two LONGs; every other number is one value of `size` bytes.
        const uint32_t unit = entry.Type == kRational || entry.Type == kSRational ? 4 : size;
        // For a big-endian file each unit is reversed in place. A SHORT 01 02 becomes 02 01, a
        // RATIONAL is reversed as two 4-byte halves, and a DOUBLE is reversed as all 8 bytes.
        if (!source.LittleEndian() && unit > 1) {
            for (size_t i = 0; i + unit <= raw->size(); i += unit)
                std::reverse(raw->begin() + ptrdiff_t(i), raw->begin() + ptrdiff_t(i + unit));
        }
        params.EXIF_MakerNote.push_back({entry.Tag, entry.Type, entry.Count, std::move(*raw)});
    }
}

}  // namespace

void ReadTiffExifFields(TiffSource& source, const TiffDirectory& main, TImageParams& params) {
    const std::optional<TiffDirectory> exif = SubDirectory(source, main, kTagExifIfd);
    const std::optional<TiffDirectory> gps = SubDirectory(source, main, kTagGpsIfd);
    // Set from the pointer's presence alone, even when the Exif directory it names cannot be read.
    params.HasExif = main.Has(kTagExifIfd);
    for (const ExifTagInfo& info : ExifTagTable()) {
        // Rows whose directory is missing get no directory and are skipped.
        const TiffDirectory* dir = info.Ifd == ExifIfd::Main   ? &main
                                   : info.Ifd == ExifIfd::Exif ? (exif ? &*exif : nullptr)
                                                               : (gps ? &*gps : nullptr);
        const TiffEntry* entry = dir ? dir->Find(info.Tag) : nullptr;
        if (entry)
            ReadField(source, *entry, info.Field, params);
    }
    if (exif) {
        if (const TiffEntry* note = exif->Find(kTagMakerNote))
            ReadMakerNote(source, *note, params);
    }
}

}  // namespace morvane
