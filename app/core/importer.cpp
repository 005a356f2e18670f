/*
 * Finds image files under the given paths and turns them into sorted, de-duplicated list rows,
 * along with the text helpers this needs. The search phase walks named files and folders into
 * FoundPaths, matching file names against the search masks with case-folded wildcard matching. The
 * add phase checks each found path again, filters it by admitted extension and by its case-folded
 * full path, and hands the resulting rows to a sink. ImportPaths runs both phases, can give a
 * reason for each named path that yields nothing, and keeps rows ordered through a three-level
 * collation over decoded UTF-8 code points. Both phases poll ImportAborted between items, so Abort
 * from another thread stops them at the next check.
 */
#include "importer.h"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_set>

#include "ioframe.h"

namespace morvane {

namespace {

// Decodes one UTF-8 sequence at `i`; an invalid byte comes back as itself (as a value
// above the Unicode range, so it never folds or collates with a letter).
char32_t NextCodePoint(std::string_view s, size_t& i, size_t& length) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Every malformed case consumes exactly one byte, so a caller that advances by `length` picks
    // up again at the next byte. The result lies above 0x10FFFF, which LowerOf and FoldCase treat
    // as not being a code point.
    auto invalid = [&] {
        length = 1;
        return char32_t(0x110000 + c);
    };
    // The number of continuation bytes the lead byte announces. A stray continuation byte
    // (10xxxxxx) or a lead byte above 0xF7 gives -1.
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    // The last continuation byte must lie inside the string, so a sequence cut off by the end is
    // invalid.
    if (extra < 0 || i + size_t(extra) >= s.size())
        return invalid();
    // Keeps only the payload bits of the lead byte, with mask 0x1F, 0x0F or 0x07 for one, two or
    // three continuation bytes. For the bytes C3 A9, cp starts at 0x03 and the loop makes (0x03 <<
    // 6) | 0x29 = 0xE9.
    char32_t cp = extra == 0 ? c : char32_t(c & (0x3F >> extra));
    for (int k = 1; k <= extra; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + size_t(k)]);
        if ((cc & 0xC0) != 0x80)
            return invalid();
        cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest value each length may encode. An over-long form such as C0 80 decodes to 0,
    // which is below 0x80, so it is rejected; so are values past 0x10FFFF and the surrogate range.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return invalid();
    length = size_t(extra) + 1;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The C library's Unicode case tables, independent of the process's own locale.
locale_t Utf8Locale() {
    // Created once on first use and then shared. When the system lacks this locale the handle is
    // null, and LowerOf leaves every non-ASCII code point unchanged.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    return locale;
}

char32_t LowerOf(char32_t cp) {
    // ASCII is lowered by hand, so the common case needs no locale at all.
    if (cp < 0x80)
        return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
    if (cp > 0x10FFFF || !Utf8Locale())
        return cp;
    return char32_t(towlower_l(wint_t(cp), Utf8Locale()));
}

// Base letters of U+00C0..U+00FF (lower-cased, accents removed); 0 where none applies.
constexpr std::array<char, 64> kLatin1Base = {
    'a', 'a', 'a', 'a', 'a', 'a', 0,   'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',
    'd', 'n', 'o', 'o', 'o', 'o', 'o', 0,   'o', 'u', 'u', 'u', 'u', 'y', 0,   0,
    'a', 'a', 'a', 'a', 'a', 'a', 0,   'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',
    'd', 'n', 'o', 'o', 'o', 'o', 'o', 0,   'o', 'u', 'u', 'u', 'u', 'y', 0,   'y'};

struct CollationUnit {
    uint32_t Primary;  // symbols < digits < letters (by base letter) < everything else
    uint32_t Accent;   // the lower-cased code point itself
    bool Upper;
};

CollationUnit UnitOf(char32_t cp) {
    char32_t lower = LowerOf(cp);
    bool upper = lower != cp;
    char32_t base = lower;
    // Where kLatin1Base has an entry for the lower-cased letter, that base letter replaces it for
    // Primary only. An accented letter and its plain letter therefore tie on the first level and
    // differ on Accent.
    if (lower >= 0xC0 && lower <= 0xFF && kLatin1Base[lower - 0xC0])
        base = char32_t(kLatin1Base[lower - 0xC0]);
    uint32_t primary;
    // The offsets keep the classes apart: other ASCII from 0x1000, digits from 0x2000 and a..z
    // from 0x3000. Everything else starts at 0x10000, and the invalid-byte values above 0x110000
    // sort last of all.
    if (base >= 'a' && base <= 'z') {
        primary = 0x3000 + base;
    } else if (base >= '0' && base <= '9') {
        primary = 0x2000 + base;
    } else if (base < 0x80) {
        primary = 0x1000 + base;
    } else {
        primary = 0x10000 + base;
    }
    // Accent is the lower-cased code point, so case never decides the second level. Upper is true
    // only when lowering changed the code point.
    return {primary, uint32_t(lower), upper};
}

std::vector<CollationUnit> UnitsOf(std::string_view s) {
    std::vector<CollationUnit> units;
    units.reserve(s.size());
    for (size_t i = 0, n = 0; i < s.size(); i += n)
        units.push_back(UnitOf(NextCodePoint(s, i, n)));
    return units;
}

template <typename Key>
int CompareLevel(const std::vector<CollationUnit>& a, const std::vector<CollationUnit>& b,
                 Key key) {
    // Compares one level, unit by unit. When one list is a prefix of the other, the shorter one
    // sorts first.
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto ka = key(a[i]), kb = key(b[i]);
        if (ka != kb)
            return ka < kb ? -1 : 1;
    }
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return 0;
}

std::string UpperAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return s;
}

// A regular file (a link to one counts). Pipes, sockets and devices are no images, and
// opening a pipe to read its size would wait for a writer forever.
bool NamesExistingFile(const std::filesystem::path& path) {
    // Errors such as a missing path or no permission come back as false through the error code,
    // not as exceptions.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool NamesExistingFolder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::string FoundText(size_t count) {
    return "Searching for images... " + std::to_string(count) + " found";
}

}  // namespace

// Splits at each ';' and trims blanks and tabs. The loop runs while start <= size, so the piece
// after the last ';' is seen too. kSearchMasks ends in ';', so its final piece is empty and
// dropped, and an empty input yields no masks.
std::vector<std::string> SplitMasks(std::string_view masks) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= masks.size()) {
        size_t end = masks.find(';', start);
        if (end == std::string_view::npos)
            end = masks.size();
        std::string_view mask = masks.substr(start, end - start);
        size_t b = mask.find_first_not_of(" \t");
        if (b != std::string_view::npos) {
            size_t e = mask.find_last_not_of(" \t");
            out.emplace_back(mask.substr(b, e - b + 1));
        }
        start = end + 1;
    }
    return out;
}

bool MatchesMask(std::string_view name, std::string_view mask) {
    // Both sides are case-folded first, so a mask like *.JPG matches photo.jpg.
    std::string n = FoldCase(name), m = FoldCase(mask);
    // Iterative wildcard match with one back-tracking point for the last "*".
    size_t ni = 0, mi = 0, starM = std::string::npos, starN = 0;
    while (ni < n.size()) {
        // A literal or '?' advances both sides, while '*' records its position and first matches
        // nothing. On a later mismatch, the last '*' takes one more character of the name and
        // matching resumes after it. For a.b.jpg against *.jpg, the first '.' fails at 'b', then
        // the star absorbs up to the second '.' and the rest matches.
        if (mi < m.size() && (m[mi] == '?' || m[mi] == n[ni])) {
            ++ni;
            ++mi;
        } else if (mi < m.size() && m[mi] == '*') {
            starM = mi++;
            starN = ni;
        } else if (starM != std::string::npos) {
            mi = starM + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so a.jpg matches *.jpg*.
    while (mi < m.size() && m[mi] == '*')
        ++mi;
    return mi == m.size();
}

std::string FileExtension(const std::filesystem::path& path) {
    // Taken from the file name alone: archive.tar.gz gives .gz and a name without a dot gives an
    // empty string. A name whose only dot comes first, such as .hidden, gives the whole name.
    std::string name = path.filename().string();
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool IsAdmittedExtension(const std::filesystem::path& path) {
    static const std::array<std::string_view, 10> kAdmitted = {
        ".BMP", ".GIF", ".JPG", ".JPE", ".JPEG", ".PNG", ".J2K", ".JP2", ".ICO", ".TIF"};
    // Upper-casing makes .Jpg and .JPG admitted alike, and an empty extension matches no entry.
    std::string ext = UpperAscii(FileExtension(path));
    return std::find(kAdmitted.begin(), kAdmitted.end(), ext) != kAdmitted.end();
}

std::string FoldCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0, n = 0; i < text.size(); i += n) {
        char32_t cp = NextCodePoint(text, i, n);
        // An invalid byte is copied as it stands (n is 1 then) instead of being re-encoded.
        if (cp > 0x10FFFF) {
            out += text[i];
        } else {
            AppendUtf8(out, LowerOf(cp));
        }
    }
    return out;
}

int CompareDisplayNames(std::string_view a, std::string_view b) {
    // Three passes, each deciding only when all earlier ones tie: base letters and classes, then
    // lower-cased code points, then case. Lower case comes first because false sorts before true,
    // so a.png and A.png tie twice and a.png wins on the third pass.
    auto ua = UnitsOf(a), ub = UnitsOf(b);
    if (int r = CompareLevel(ua, ub, [](const CollationUnit& u) { return u.Primary; }))
        return r;
    if (int r = CompareLevel(ua, ub, [](const CollationUnit& u) { return u.Accent; }))
        return r;
    if (int r = CompareLevel(ua, ub, [](const CollationUnit& u) { return u.Upper; }))
        return r;
    // Names equal on all three levels still get a definite order from their raw bytes, so only
    // identical strings compare 0.
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

size_t InsertSorted(std::vector<ImageEntry>& rows, ImageEntry entry) {
    // upper_bound puts the new row after every row with an equal name, so such rows stay in
    // insertion order.
    auto at = std::upper_bound(rows.begin(), rows.end(), entry,
                               [](const ImageEntry& x, const ImageEntry& y) {
                                   return CompareDisplayNames(x.DisplayName, y.DisplayName) < 0;
                               });
    size_t index = size_t(at - rows.begin());
    rows.insert(at, std::move(entry));
    return index;
}

void FolderImport::Search(const std::vector<std::filesystem::path>& pendingPaths,
                          const ProgressText& progress) {
    namespace fs = std::filesystem;
    // Each search starts from empty lists and clears any earlier Abort, so results never mix runs.
    FoundPaths.clear();
    UnreadableFolders.clear();
    ImportAborted.store(false);
    const std::vector<std::string> masks = SplitMasks(kSearchMasks);
    auto report = [&] {
        if (progress)
            progress(FoundText(FoundPaths.size()));
    };
    for (const fs::path& path : pendingPaths) {
        if (ImportAborted.load())
            break;
        // A file named directly is taken whatever its extension; Add drops it later if the
        // extension is not admitted.
        if (NamesExistingFile(path)) {
            FoundPaths.push_back(path);
        } else if (NamesExistingFolder(path)) {
            std::error_code ec;
            // skip_permission_denied makes the walk pass over folders it cannot open instead of
            // failing. The access check below records those folders.
            fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied,
                                                ec);
            // An increment error ends the walk of this folder and keeps what was found so far.
            for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (ImportAborted.load())
                    break;
                std::error_code statusError;
                // Folders are never candidates. A link to a folder also lands here and is not
                // descended into, since no follow option is set.
                if (it->is_directory(statusError)) {
                    // The walk steps over a folder it cannot enter without a word.
                    if (access(it->path().c_str(), R_OK | X_OK) != 0)
                        UnreadableFolders.push_back(it->path());
                    continue;
                }
                std::string name = it->path().filename().string();
                bool match = std::any_of(masks.begin(), masks.end(), [&](const std::string& mask) {
                    return MatchesMask(name, mask);
                });
                if (!match)
                    continue;
                FoundPaths.push_back(it->path());
                report();
            }
        }
        // Also reported after every pending path, so the count updates for single files and for
        // paths that were neither file nor folder.
        report();
    }
}

void FolderImport::Add(const std::vector<ImageEntry>& existingRows, const SizeReader& readSize,
                       const RowSink& addRow, const ProgressText& progress) {
    ImportAborted.store(false);
    std::unordered_set<std::string> known;
    // The keys are whole paths folded to lower case, so two spellings that differ only in case
    // count as one row.
    for (const ImageEntry& row : existingRows)
        known.insert(FoldCase(row.FullPath.string()));
    const size_t count = FoundPaths.size();
    for (size_t i = 0; i < count; ++i) {
        if (ImportAborted.load())
            break;
        if (progress)
            progress("Adding images... " + std::to_string(i) + " of " + std::to_string(count));
        const std::filesystem::path& path = FoundPaths[i];
        // Checked again because a file can vanish or change between the two phases.
        if (!NamesExistingFile(path) || !IsAdmittedExtension(path))
            continue;
        // insert returns false for a key already present. This skips duplicates of existing rows
        // and of rows added earlier in this pass.
        if (!known.insert(FoldCase(path.string())).second)
            continue;
        ImageEntry entry;
        entry.DisplayName = path.filename().string();
        entry.SizeText = readSize ? readSize(path) : std::string();
        entry.FullPath = path;
        if (addRow)
            addRow(std::move(entry));
    }
}

std::string ReadSizeText(TImageIO& io, const std::filesystem::path& file) {
    try {
        io.ReadFileParams(file);
    } catch (...) {
        // ReadFileParams catches its own failures; nothing may stop the import anyway.
    }
    // Read even after a failure, so an unreadable file shows whatever the record then holds.
    std::string text = std::to_string(io.Params().Width) + "x" + std::to_string(io.Params().Height);
    // Resetting means the next call on the same loader starts from defaults, not from this file's
    // values.
    io.Params().SetDefaultParams();
    return text;
}

std::string_view SkipReasonText(SkipReason reason) {
    switch (reason) {
        case SkipReason::Missing:
            return "no such file or folder";
        case SkipReason::PermissionDenied:
            return "permission denied";
        case SkipReason::NotAnImage:
            return "not a format Morvane reads";
        case SkipReason::NoImages:
            return "folder holds no image files";
        case SkipReason::NotAFile:
            return "not a file or folder";
    }
    return {};
}

std::vector<ImageEntry> ImportPaths(const std::vector<std::filesystem::path>& paths,
                                    const FolderImport::SizeReader& readSize,
                                    std::vector<SkippedPath>* skipped) {
    FolderImport import;
    if (!skipped) {
        import.Search(paths);
    } else {
        // Path by path, so that each one that gives nothing can be named with its reason.
        std::vector<std::filesystem::path> found;
        for (const std::filesystem::path& path : paths) {
            // stat follows links, so a link is judged by its target. EACCES is reported as a
            // permission problem; any other failure is taken as a missing path.
            struct stat info {};
            if (stat(path.c_str(), &info) != 0) {
                skipped->push_back(
                    {path, errno == EACCES ? SkipReason::PermissionDenied : SkipReason::Missing});
            } else if (S_ISREG(info.st_mode)) {
                // A directly named file's extension is checked here so that its skip can be
                // reported; Add would drop it without a word.
                if (IsAdmittedExtension(path))
                    found.push_back(path);
                else
                    skipped->push_back({path, SkipReason::NotAnImage});
            } else if (!S_ISDIR(info.st_mode)) {
                skipped->push_back({path, SkipReason::NotAFile});
            } else if (access(path.c_str(), R_OK | X_OK) != 0) {
                skipped->push_back({path, SkipReason::PermissionDenied});
            } else {
                import.Search({path});
                // Search clears FoundPaths on each call, so this path's results are copied into
                // found before the next path runs.
                if (import.FoundPaths.empty())
                    skipped->push_back({path, SkipReason::NoImages});
                // Folders below this one that could not be entered are reported after the folder
                // itself, in the order they were met.
                for (std::filesystem::path& folder : import.UnreadableFolders)
                    skipped->push_back({std::move(folder), SkipReason::PermissionDenied});
                found.insert(found.end(), import.FoundPaths.begin(), import.FoundPaths.end());
            }
        }
        import.FoundPaths = std::move(found);
    }
    // Add runs with no existing rows. Its case-folded path set drops a path an earlier path
    // already gave, which is why such a path is no skip, and each row lands at its sorted place.
    std::vector<ImageEntry> rows;
    import.Add({}, readSize, [&](ImageEntry entry) { InsertSorted(rows, std::move(entry)); });
    return rows;
}

}  // namespace morvane
