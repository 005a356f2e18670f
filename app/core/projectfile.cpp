#include "projectfile.h"

#include <cstdint>
#include <optional>

#include "streams.h"

namespace morvane {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Lone low surrogates U+DC80..U+DCFF carry the bytes of a name that are not UTF-8.
constexpr char32_t kByteEscape = 0xDC00;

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

// UTF-16 text (without its mark) as UTF-8, up to the first NUL.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    const size_t count = bytes.size() / 2;
    const auto unit = [&](size_t k) -> char16_t {
        const auto b0 = static_cast<uint8_t>(bytes[2 * k]);
        const auto b1 = static_cast<uint8_t>(bytes[2 * k + 1]);
        return bigEndian ? char16_t(b0 << 8 | b1) : char16_t(b1 << 8 | b0);
    };
    std::string out;
    out.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        const char16_t u = unit(k);
        if (u == 0)
            break;
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < count && unit(k + 1) >= 0xDC00 &&
            unit(k + 1) <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
            ++k;
        } else if (u >= kByteEscape + 0x80 && u <= kByteEscape + 0xFF) {
            out += static_cast<char>(u - kByteEscape);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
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
            if (auto next = NextUtf8(text, i)) {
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
    std::string text;
    if (bytes.starts_with("\xFF\xFE")) {
        text = Utf16ToUtf8(bytes.substr(2), false);
    } else if (bytes.starts_with("\xFE\xFF")) {
        text = Utf16ToUtf8(bytes.substr(2), true);
    } else {
        if (bytes.starts_with("\xEF\xBB\xBF"))
            bytes.remove_prefix(3);
        text = bytes.substr(0, bytes.find('\0'));
    }
    return SplitLines(text);
}

void WriteProjectFile(const std::filesystem::path& file,
                      const std::vector<std::filesystem::path>& paths) {
    const std::string bytes = EncodeProjectFile(paths);
    ReplacingFileStream out(file);
    if (!out.WriteExact(bytes.data(), bytes.size()))
        throw CreateError(file, ENOSPC);
    out.Commit();
}

std::vector<std::filesystem::path> ReadProjectFile(const std::filesystem::path& file) {
    TWideFileStream in(file, TWideFileStream::Mode::OpenRead);
    std::string bytes;
    char buffer[65536];
    while (size_t n = in.Read(buffer, sizeof buffer))
        bytes.append(buffer, n);
    std::vector<std::filesystem::path> paths;
    for (std::string& line : DecodeProjectFile(bytes))
        paths.emplace_back(std::move(line));
    return paths;
}

}  // namespace morvane
