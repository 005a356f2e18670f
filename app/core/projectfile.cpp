#include "projectfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "streams.h"

namespace morvane {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Lone low surrogates U+DC00 + byte carry the bytes of a name that cannot stand as
// text: those that are not UTF-8 (U+DC80..U+DCFF), and CR and LF, which a Linux name
// may hold but which would split its line.
constexpr char32_t kByteEscape = 0xDC00;

bool IsEscapedByte(char16_t unit) {
    return (unit >= kByteEscape + 0x80 && unit <= kByteEscape + 0xFF) ||
           unit == kByteEscape + '\r' || unit == kByteEscape + '\n';
}

// The code point of the well-formed UTF-8 sequence at `text[i]` and its length, or
// nothing (overlong forms, surrogates and values above U+10FFFF are not well formed).
std::optional<std::pair<char32_t, size_t>> NextUtf8(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80)
        return std::pair{char32_t(lead), size_t(1)};
    size_t length;
    char32_t cp, minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - i < length)
        return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return std::pair{cp, length};
}

void AppendUtf16Le(std::string& out, char16_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code units of UTF-16 text (without its mark), up to the first NUL; an odd last
// byte is dropped.
std::u16string Utf16Units(std::string_view bytes, bool bigEndian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
        const auto b0 = static_cast<uint8_t>(bytes[k]);
        const auto b1 = static_cast<uint8_t>(bytes[k + 1]);
        const char16_t unit = bigEndian ? char16_t(b0 << 8 | b1) : char16_t(b1 << 8 | b0);
        if (unit == 0)
            break;
        units += unit;
    }
    return units;
}

// One line of UTF-16 text as UTF-8. Lines are split before the escaped bytes come back,
// so an escaped CR or LF stays inside its name.
std::string Utf16ToUtf8(std::u16string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t k = 0; k < line.size(); ++k) {
        const char16_t u = line[k];
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < line.size() && line[k + 1] >= 0xDC00 &&
            line[k + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (line[k + 1] - 0xDC00));
            ++k;
        } else if (IsEscapedByte(u)) {
            out += static_cast<char>(u - kByteEscape);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

// Lines end at CR, LF or CR LF; a final line break adds no empty line.
template <typename Char>
std::vector<std::basic_string_view<Char>> SplitLines(std::basic_string_view<Char> text) {
    std::vector<std::basic_string_view<Char>> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size() && text[end] != Char('\r') && text[end] != Char('\n'))
            ++end;
        lines.push_back(text.substr(start, end - start));
        if (end == text.size())
            break;
        start = end + 1;
        if (text[end] == Char('\r') && start < text.size() && text[start] == Char('\n'))
            ++start;
    }
    return lines;
}

}  // namespace

std::string EncodeProjectFile(const std::vector<std::filesystem::path>& paths) {
    std::string out = "\xFF\xFE";
    for (const std::filesystem::path& path : paths) {
        const std::string& text = path.native();
        for (size_t i = 0; i < text.size();) {
            auto next = NextUtf8(text, i);
            if (next && text[i] != '\r' && text[i] != '\n') {
                const auto [cp, length] = *next;
                if (cp >= 0x10000) {
                    AppendUtf16Le(out, char16_t(0xD800 + ((cp - 0x10000) >> 10)));
                    AppendUtf16Le(out, char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
                } else {
                    AppendUtf16Le(out, char16_t(cp));
                }
                i += length;
            } else {
                AppendUtf16Le(out, char16_t(kByteEscape + static_cast<uint8_t>(text[i])));
                ++i;
            }
        }
        AppendUtf16Le(out, u'\r');
        AppendUtf16Le(out, u'\n');
    }
    return out;
}

std::vector<std::string> DecodeProjectFile(std::string_view bytes) {
    std::vector<std::string> lines;
    const bool littleEndian = bytes.starts_with("\xFF\xFE");
    if (littleEndian || bytes.starts_with("\xFE\xFF")) {
        const std::u16string units = Utf16Units(bytes.substr(2), !littleEndian);
        for (std::u16string_view line : SplitLines(std::u16string_view(units)))
            lines.push_back(Utf16ToUtf8(line));
        return lines;
    }
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    for (std::string_view line : SplitLines(bytes.substr(0, bytes.find('\0'))))
        lines.emplace_back(line);
    return lines;
}

void WriteProjectFile(const std::filesystem::path& file,
                      const std::vector<std::filesystem::path>& paths) {
    const std::string bytes = EncodeProjectFile(paths);
    ReplacingFileStream out(file);
    if (!out.WriteExact(bytes.data(), bytes.size()))
        throw CreateError(file, ENOSPC);
    out.Commit();
}

std::string ReadWholeFile(const std::filesystem::path& file) {
    TWideFileStream in(file, TWideFileStream::Mode::OpenRead);
    // Read in order rather than at positions, so that a pipe serves as well as a file.
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.Handle(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw EStreamError("Stream read error. " + SystemErrorText(errno));
        if (n == 0)
            return bytes;
        bytes.append(buffer, size_t(n));
    }
}

std::vector<std::filesystem::path> ReadProjectFile(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> paths;
    for (std::string& line : DecodeProjectFile(ReadWholeFile(file)))
        paths.emplace_back(std::move(line));
    return paths;
}

}  // namespace morvane
