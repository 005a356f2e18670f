/*
 * Reads, edits and rewrites an INI-style settings file, held as the list of its text lines. Lines
 * are kept as read, except that line-ending bytes and three leading bytes are removed. Every
 * lookup rescans the lines, matching section and key names without regard to ASCII case, and the
 * first matching section and first matching key in it win. Writes change or insert single lines,
 * so comments, blank lines and order survive. ValueText quotes exactly what Value would strip, so
 * a written value reads back unchanged. Save joins the lines and replaces the file through a
 * temporary file renamed over it.
 */
#include "inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace morvane {

namespace {

std::string_view Trim(std::string_view s) {
    size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos)
        return {};
    size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// ASCII-only case-insensitive comparison; non-ASCII bytes must match exactly.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

// The name of a section header line ("[name]"), or nothing for other lines.
std::optional<std::string_view> SectionName(std::string_view line) {
    // Text after the first ']' is ignored and blanks inside the brackets are trimmed, so "[ Main ]
    // x" names Main.
    std::string_view t = Trim(line);
    if (t.empty() || t.front() != '[')
        return std::nullopt;
    size_t close = t.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return Trim(t.substr(1, close - 1));
}

bool IsComment(std::string_view line) {
    std::string_view t = Trim(line);
    // Only ';' marks a comment, so a line that starts with '#' and holds '=' still counts as a
    // key.
    return !t.empty() && t.front() == ';';
}

// Key part of a "key=value" line, or nothing.
std::optional<std::string_view> KeyName(std::string_view line) {
    if (IsComment(line))
        return std::nullopt;
    // Split at the first '=', so a value may itself contain '='.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return Trim(line.substr(0, eq));
}

std::string_view StripQuotes(std::string_view v) {
    // Removes one matching pair of double or single quotes; mismatched or lone quotes stay.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

// A value that would lose its outer blanks or quotes on reading is written quoted.
std::string ValueText(std::string_view value) {
    // Quoted exactly when Trim or StripQuotes would otherwise change the value on reading. For
    // example, the value ' a' is written as key=" a", which reading strips back to ' a'.
    bool needsQuotes =
        !value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                           value.back() == '\t' ||
                           (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                            value.back() == value.front()));
    if (!needsQuotes)
        return std::string(value);
    return "\"" + std::string(value) + "\"";
}

// Cuts at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string_view s, size_t limit) {
    if (s.size() <= limit)
        return std::string(s);
    size_t n = limit;
    // Steps back over continuation bytes from the byte at `limit`, so the cut lands at the start
    // of a sequence. With limit 3 over a, b and a two-byte letter, s[3] is a continuation byte, n
    // becomes 2 and only "ab" is kept.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return std::string(s.substr(0, n));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

std::optional<int32_t> ParseIniInteger(std::string_view text) {
    // Accepts an optional sign, then hexadecimal after '$' or '0x', else decimal. Blanks around
    // the number are allowed; any other character inside it fails.
    std::string_view s = Trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    bool hex = false;
    if (!s.empty() && s.front() == '$') {
        hex = true;
        s.remove_prefix(1);
    } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        hex = true;
        s.remove_prefix(2);
    }
    if (s.empty())
        return std::nullopt;
    uint64_t value = 0;
    if (hex) {
        for (char c : s) {
            int d = HexDigit(c);
            if (d < 0)
                return std::nullopt;
            value = value * 16 + uint64_t(d);
            // Hex allows the full 32 bits, read as signed: $FFFFFFFF gives -1, and '-' negates
            // modulo 2^32, so -$1 also gives -1.
            if (value > 0xFFFFFFFFu)
                return std::nullopt;
        }
        uint32_t bits = uint32_t(value);
        if (negative)
            bits = 0u - bits;
        return int32_t(bits);
    }
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
        // Checking after each digit keeps the value far from overflowing 64 bits. 2147483648
        // passes here so that -2147483648 can reach INT32_MIN; without a '-' it is refused below.
        if (value > 2147483648u)
            return std::nullopt;
    }
    if (negative)
        return int32_t(-int64_t(value));
    if (value > 2147483647u)
        return std::nullopt;
    return int32_t(value);
}

IniFile::IniFile(const std::filesystem::path& file) {
    // A file that cannot be opened leaves the object empty, so it reads as a file without
    // settings.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // Lines of a CRLF file lose their carriage return, and Save writes plain newlines back.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only the first line may lose these three leading bytes, so that a header on it still
        // parses; Save does not write them back.
        if (first && line.starts_with("\xEF\xBB\xBF"))
            line.erase(0, 3);
        first = false;
        m_lines.push_back(std::move(line));
    }
}

long IniFile::FindSection(std::string_view section) const {
    // A linear scan that returns the first header with that name; a later header with the same
    // name is never found.
    for (size_t i = 0; i < m_lines.size(); ++i) {
        auto name = SectionName(m_lines[i]);
        if (name && SameName(*name, section))
            return long(i);
    }
    return -1;
}

long IniFile::FindKey(long header, std::string_view key) const {
    // Stops at the next header, so only the section's own lines are searched, and the first
    // matching key wins. header must be a valid index.
    for (size_t i = size_t(header) + 1; i < m_lines.size(); ++i) {
        if (SectionName(m_lines[i]))
            break;
        auto name = KeyName(m_lines[i]);
        if (name && SameName(*name, key))
            return long(i);
    }
    return -1;
}

std::optional<std::string> IniFile::Value(std::string_view section, std::string_view key) const {
    long header = FindSection(section);
    if (header < 0)
        return std::nullopt;
    long line = FindKey(header, key);
    if (line < 0)
        return std::nullopt;
    std::string_view text = m_lines[size_t(line)];
    // The '=' is always present, because FindKey returns only lines that KeyName accepted. The
    // value is trimmed first, then one quote pair is removed.
    return std::string(StripQuotes(Trim(text.substr(text.find('=') + 1))));
}

std::vector<IniFile::Entry> IniFile::Entries() const {
    std::vector<Entry> entries;
    std::string section;
    // Lines before any header get an empty section name and header -1, so they are listed but
    // never marked Read.
    long header = -1;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        if (auto name = SectionName(m_lines[i])) {
            section = *name;
            header = long(i);
            continue;
        }
        auto key = KeyName(m_lines[i]);
        if (!key)
            continue;
        std::string_view text = m_lines[i];
        Entry entry{section, std::string(*key),
                    std::string(StripQuotes(Trim(text.substr(text.find('=') + 1))))};
        // Read is true only for the line Value would return. It is false for a key repeated later
        // in the same section, and for any key under a second header with the same name.
        entry.Read =
            header >= 0 && FindSection(section) == header && FindKey(header, *key) == long(i);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> IniFile::Sections() const {
    std::vector<std::string> names;
    for (const std::string& line : m_lines) {
        if (auto name = SectionName(line))
            names.emplace_back(*name);
    }
    return names;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view fallback) const {
    auto value = Value(section, key);
    // The fallback is cut to kMaxTextLength bytes, just like a stored value.
    return CutUtf8(value ? std::string_view(*value) : fallback, kMaxTextLength);
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                             int32_t fallback) const {
    auto value = Value(section, key);
    if (!value)
        return fallback;
    // A value that is not an integer gives the fallback, not 0.
    return ParseIniInteger(*value).value_or(fallback);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
    // Any nonzero integer is true. Text such as "true" is not an integer, so it gives the
    // fallback.
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    // An existing line is replaced whole, so the key's old spelling and spacing on it are lost.
    std::string line = std::string(key) + "=" + ValueText(value);
    long header = FindSection(section);
    if (header < 0) {
        // A new section goes at the end, separated by one blank line unless the file already ends
        // with one.
        if (!m_lines.empty() && !Trim(m_lines.back()).empty())
            m_lines.emplace_back();
        m_lines.push_back("[" + std::string(section) + "]");
        m_lines.push_back(std::move(line));
        return;
    }
    long existing = FindKey(header, key);
    if (existing >= 0) {
        m_lines[size_t(existing)] = std::move(line);
        return;
    }
    // After the section's last non-blank line, so a blank line before the next
    // section stays where it is.
    size_t insertAt = size_t(header) + 1;
    // For the lines [A], x=1, blank, [B], insertAt ends at 2, so the new key goes between x=1 and
    // the blank line.
    for (size_t i = size_t(header) + 1; i < m_lines.size(); ++i) {
        if (SectionName(m_lines[i]))
            break;
        if (!Trim(m_lines[i]).empty())
            insertAt = i + 1;
    }
    m_lines.insert(m_lines.begin() + long(insertAt), std::move(line));
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
    // Decimal text, which ParseIniInteger reads back to the same value, INT32_MIN included.
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

bool IniFile::Save(const std::filesystem::path& file) const {
    std::error_code ec;
    std::filesystem::path folder = file.parent_path();
    // A failure here is not checked on its own; mkstemp then fails and Save returns false.
    if (!folder.empty())
        std::filesystem::create_directories(folder, ec);

    std::string text;
    for (const std::string& line : m_lines) {
        text += line;
        text += '\n';
    }
    // The temporary file gets a hidden name beside the target, so the final rename stays within
    // one folder and replaces the target in one step.
    std::string temp = (folder.empty() ? std::filesystem::path(".") : folder).string() + "/." +
                       file.filename().string() + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    const char* p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        // Retries after interruptions and short writes. A write that returns 0 counts as a
        // failure, so the loop cannot spin.
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= size_t(n);
    }
    // mkstemp creates 0600; keep the mode of the file replaced, else an ordinary one.
    struct stat old {};
    // Keeps the permission bits of the file being replaced; a new file gets 0644.
    mode_t mode = stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    if (ok)
        ok = fchmod(fd, mode) == 0;
    if (close(fd) != 0)
        ok = false;
    if (ok)
        ok = std::rename(temp.c_str(), file.c_str()) == 0;
    // On any failure the temporary file is removed and the original file is left as it was.
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

}  // namespace morvane
