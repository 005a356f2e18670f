/*
 * Maps the settings file's 31 keys onto JobSettings fields through one table of member pointers,
 * so loading, saving, setting a key by name and checking a file all walk the same KeyInfo entries.
 * LoadSettings and SaveSettings go through IniFile, reading each key with a default-constructed
 * record's value as the fallback and writing in kWriteOrder. SetSettingByKey and CheckSettingsFile
 * add the range checks that the plain reader skips. The custom preset text is derived from
 * CustomWidth and CustomHeight, so each path here that changes those two fields then calls
 * FollowCustomSize.
 */
#include "jobsettings.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

#include "inifile.h"
#include "joblists.h"

namespace morvane {

namespace {

// Section names are matched with SameKey, so "[general]" in a file counts as this section too.
constexpr std::string_view kGeneral = "General";
constexpr std::string_view kOutput = "Output";

using FieldRef = std::variant<std::string JobSettings::*, int32_t JobSettings::*,
                              int16_t JobSettings::*, bool JobSettings::*>;

// One key of the settings file: its section, its name, the field it fills and the
// values the window's controls give it (a list's positions, a box's range, 0 or 1 for a
// switch; none for a text, Min > Max). The defaults are those of a default-constructed
// JobSettings.
struct KeyInfo {
    std::string_view Section;
    std::string_view Key;
    FieldRef Field;
    // Min 1 and Max 0 are the "no range" default, so text keys listed without bounds get
    // HasRange() false.
    int32_t Min = 1, Max = 0;
    bool HasRange() const { return Min <= Max; }
};

// FindKey scans this table from the start. Every name in LoadSettings' key lists and in
// kWriteOrder must appear here, because ReadKey and WriteKey dereference FindKey's result without
// a null check.
const std::array<KeyInfo, 31> kKeys{{
    {kGeneral, "Output", &JobSettings::Output},
    {kGeneral, "ResizeItem", &JobSettings::ResizeItem, 0, 8},
    {kGeneral, "ConvertItem", &JobSettings::ConvertItem, 0, 4},
    {kGeneral, "RenameText", &JobSettings::RenameText},
    {kGeneral, "Resize", &JobSettings::Resize, 0, 1},
    {kGeneral, "Convert", &JobSettings::Convert, 0, 1},
    {kGeneral, "Rename", &JobSettings::Rename, 0, 1},
    {kGeneral, "CustomHeight", &JobSettings::CustomHeight, 16, 6000},
    {kGeneral, "CustomWidth", &JobSettings::CustomWidth, 16, 6000},
    {kGeneral, "Update", &JobSettings::Update, 0, 1},
    {kOutput, "Proportions", &JobSettings::Proportions, 0, 1},
    {kOutput, "Progressive", &JobSettings::Progressive, 0, 1},
    {kOutput, "Interlaced", &JobSettings::Interlaced, 0, 1},
    {kOutput, "RLE", &JobSettings::RLE, 0, 1},
    {kOutput, "GIFInterlaced", &JobSettings::GIFInterlaced, 0, 1},
    {kOutput, "Huffman", &JobSettings::Huffman, 0, 1},
    {kOutput, "Watermark", &JobSettings::Watermark, 0, 1},
    {kOutput, "UseOriginal", &JobSettings::UseOriginal, 0, 1},
    {kOutput, "WatermarkPath", &JobSettings::WatermarkPath},
    {kOutput, "LayerPosition", &JobSettings::LayerPosition, 0, 8},
    {kOutput, "MarginX", &JobSettings::MarginX, 0, 1000},
    {kOutput, "MarginY", &JobSettings::MarginY, 0, 1000},
    {kOutput, "ResizeFilter", &JobSettings::ResizeFilter, 0, 13},
    {kOutput, "PNGFilter", &JobSettings::PNGFilter, 0, 2},
    {kOutput, "JPEGQuality", &JobSettings::JPEGQuality, 0, 100},
    {kOutput, "Opacity", &JobSettings::Opacity, 0, 255},
    {kOutput, "Compression", &JobSettings::Compression, 0, 9},
    {kOutput, "Smooth", &JobSettings::Smooth, 0, 100},
    {kOutput, "ColorSpace", &JobSettings::ColorSpace, 0, 5},
    {kOutput, "DCT", &JobSettings::DCT, 0, 2},
    {kOutput, "TIFFCompression", &JobSettings::TIFFCompression, 0, 8},
}};

// The write order of SaveSettings.
constexpr std::array<SettingsKey, 31> kWriteOrder{{
    {kGeneral, "Output"},       {kGeneral, "ResizeItem"},   {kGeneral, "ConvertItem"},
    {kGeneral, "RenameText"},   {kGeneral, "Resize"},       {kGeneral, "Convert"},
    {kGeneral, "Rename"},       {kGeneral, "CustomHeight"}, {kGeneral, "CustomWidth"},
    {kGeneral, "Update"},       {kOutput, "UseOriginal"},   {kOutput, "WatermarkPath"},
    {kOutput, "Opacity"},       {kOutput, "Watermark"},     {kOutput, "Proportions"},
    {kOutput, "ResizeFilter"},  {kOutput, "LayerPosition"}, {kOutput, "MarginX"},
    {kOutput, "MarginY"},       {kOutput, "Progressive"},   {kOutput, "JPEGQuality"},
    {kOutput, "Smooth"},        {kOutput, "ColorSpace"},    {kOutput, "DCT"},
    {kOutput, "Interlaced"},    {kOutput, "PNGFilter"},     {kOutput, "Compression"},
    {kOutput, "GIFInterlaced"}, {kOutput, "Huffman"},       {kOutput, "TIFFCompression"},
    {kOutput, "RLE"},
}};

// Folds only ASCII letters, the way IniFile compares names: "jpegquality" equals "JPEGQuality",
// but bytes above 127 must match exactly.
bool SameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Unlike the IniFile member of the same name, this looks a name up in kKeys and gives nullptr for
// an unknown key.
const KeyInfo* FindKey(std::string_view key) {
    for (const KeyInfo& info : kKeys) {
        if (SameKey(info.Key, key))
            return &info;
    }
    return nullptr;
}

void ReadKey(const IniFile& ini, JobSettings& s, std::string_view key) {
    const KeyInfo& info = *FindKey(key);
    // Built once and shared by every call; it supplies the fallback, so a missing key leaves the
    // field at its built-in default.
    static const JobSettings kDefaults;
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(s.*member)>;
            // The field's type picks the reader. For example, 70000 read for LayerPosition keeps
            // only its low 16 bits and becomes 4464.
            if constexpr (std::is_same_v<T, std::string>) {
                s.*member = ini.ReadString(info.Section, info.Key, kDefaults.*member);
            } else if constexpr (std::is_same_v<T, bool>) {
                s.*member = ini.ReadBool(info.Section, info.Key, kDefaults.*member);
            } else {
                // The record's 16-bit fields take the low bits of what was read.
                s.*member = T(ini.ReadInteger(info.Section, info.Key, kDefaults.*member));
            }
        },
        info.Field);
}

// Integer fields are widened to int32_t, so a 16-bit value is written as it is stored; booleans go
// out as "1" or "0".
void WriteKey(IniFile& ini, const JobSettings& s, const SettingsKey& key) {
    const KeyInfo& info = *FindKey(key.Key);
    std::visit(
        [&](auto member) {
            using T = std::remove_cvref_t<decltype(s.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                ini.WriteString(info.Section, info.Key, s.*member);
            } else if constexpr (std::is_same_v<T, bool>) {
                ini.WriteBool(info.Section, info.Key, s.*member);
            } else {
                ini.WriteInteger(info.Section, info.Key, int32_t(s.*member));
            }
        },
        info.Field);
}

// Takes HOME when it is set and non-empty, else the password entry of the real user id. It gives
// an empty string when neither exists, and callers then build paths starting with "/".
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

// The custom preset's list text after the custom size was read: a size below 16 stays
// stored and is used as such; only the text keeps its built-in form then.
void FollowCustomSize(JobSettings& s) {
    // Width 800 and height 600 give "800x600 (Custom size)". A width of 10 gives the built-in text
    // while the field keeps 10.
    s.CustomPresetText = s.CustomWidth >= 16 && s.CustomHeight >= 16
                             ? CustomPresetTextFor(s.CustomWidth, s.CustomHeight)
                             : std::string(kBuiltInCustomPresetText);
}

}  // namespace

std::filesystem::path SettingsFilePath() {
    std::string folder;
    // Only an absolute XDG_CONFIG_HOME is taken; a relative or empty one falls back to ~/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        folder = xdg;
    } else if (std::string home = HomeFolder(); !home.empty()) {
        folder = home + "/.config";
    }
    // For example, a HOME of "/home/u" with no XDG_CONFIG_HOME gives
    // "/home/u/.config/morvane.ini".
    return folder + "/morvane.ini";
}

std::string DefaultOutputFolder() {
    // An undeterminable home folder gives "/My images".
    return HomeFolder() + "/My images";
}

std::string CustomPresetTextFor(int32_t width, int32_t height) {
    return std::to_string(width) + "x" + std::to_string(height) + " (Custom size)";
}

void LoadSettings(JobSettings& s, const std::filesystem::path& file) {
    IniFile ini(file);
    // These keys, including both custom sizes, are read first because FollowCustomSize, called
    // next, derives the preset text from them.
    for (std::string_view key :
         {"Proportions",  "Progressive", "Interlaced",     "RLE",           "GIFInterlaced",
          "Huffman",      "Watermark",   "UseOriginal",    "WatermarkPath", "LayerPosition",
          "MarginX",      "MarginY",     "ResizeFilter",   "PNGFilter",     "JPEGQuality",
          "Opacity",      "Compression", "Smooth",         "ColorSpace",    "DCT",
          "CustomHeight", "CustomWidth", "TIFFCompression"}) {
        ReadKey(ini, s, key);
    }
    FollowCustomSize(s);
    for (std::string_view key : {"Output", "ResizeItem", "ConvertItem", "RenameText", "Resize",
                                 "Convert", "Rename", "Update"}) {
        ReadKey(ini, s, key);
    }
    // A stored empty value ends here as well as a missing key, because ReadString falls back to
    // the default record's Output, which is empty.
    if (s.Output.empty())
        s.Output = DefaultOutputFolder();
}

bool SaveSettings(const JobSettings& s, const std::filesystem::path& file) {
    // Loading the existing file first means writes replace their lines in place, and unknown keys
    // and sections survive the save.
    IniFile ini(file);
    for (const SettingsKey& key : kWriteOrder)
        WriteKey(ini, s, key);
    // Only Save can fail; the writes before it only change the in-memory lines.
    return ini.Save(file);
}

std::span<const SettingsKey> SettingsWriteOrder() {
    return kWriteOrder;
}

void ApplyPreset(JobSettings& s) {
    // Both targets are cleared first, so they start at 0 whatever preset was chosen before.
    s.TargetWidth = 0;
    s.TargetHeight = 0;
    if (s.ResizeItem == kCustomPresetPosition) {
        // The custom size is used as stored, even when it is below 16.
        s.TargetWidth = s.CustomWidth;
        s.TargetHeight = s.CustomHeight;
    } else {
        FixedPresetSize(s.ResizeItem, s.TargetWidth, s.TargetHeight);
    }
}

void RestoreDefaults(JobSettings& s) {
    // Fields are copied from a default-constructed record where they have a non-trivial default.
    const JobSettings d;
    s.Output = DefaultOutputFolder();
    s.ResizeItem = d.ResizeItem;
    s.ConvertItem = d.ConvertItem;
    s.RenameText.clear();
    s.Resize = true;
    s.Convert = true;
    s.Rename = false;
    s.Watermark = false;
    s.WatermarkPath.clear();

    s.CustomHeight = d.CustomHeight;
    s.CustomWidth = d.CustomWidth;
    // Setting the built-in text directly matches FollowCustomSize here, because the defaults 1280
    // and 1024 give exactly "1280x1024 (Custom size)".
    s.CustomPresetText = kBuiltInCustomPresetText;

    s.Proportions = true;
    s.ResizeFilter = d.ResizeFilter;
    s.JPEGQuality = d.JPEGQuality;
    s.Progressive = false;
    s.Interlaced = false;
    s.Compression = d.Compression;
    s.PNGFilter = d.PNGFilter;
    s.RLE = false;
    s.Smooth = d.Smooth;
    s.Huffman = false;
    s.GIFInterlaced = false;
    s.ColorSpace = d.ColorSpace;
    s.DCT = d.DCT;
    s.TIFFCompression = d.TIFFCompression;
    s.Update = true;
    s.UseOriginal = false;
    s.MarginX = d.MarginX;
    s.MarginY = d.MarginY;
    // LayerPosition and Opacity keep their values.
    ApplyPreset(s);
}

// Text fields accept any value. Numeric and boolean fields must parse and lie within the key's
// range, and on failure the field keeps its old value. Every 16-bit field's range fits in int16_t,
// so the cast below never cuts an accepted value.
SetSettingResult SetSettingByKey(JobSettings& s, std::string_view key, std::string_view value) {
    const KeyInfo* info = FindKey(key);
    if (!info)
        return SetSettingResult::UnknownKey;
    SetSettingResult result = SetSettingResult::Ok;
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(s.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                s.*member = std::string(value);
            } else {
                // For example, "0x64" for JPEGQuality parses to 100 and is stored, while "150"
                // returns OutOfRange and leaves the field as it was.
                auto number = ParseIniInteger(value);
                if (!number) {
                    result = SetSettingResult::BadValue;
                } else if (info->HasRange() && (*number < info->Min || *number > info->Max)) {
                    result = SetSettingResult::OutOfRange;
                } else if constexpr (std::is_same_v<T, bool>) {
                    s.*member = *number != 0;
                } else {
                    s.*member = T(*number);
                }
            }
        },
        info->Field);
    // Only a successful change of a custom size re-derives the preset text; a refused value leaves
    // it as it was.
    if (result == SetSettingResult::Ok &&
        (SameKey(info->Key, "CustomWidth") || SameKey(info->Key, "CustomHeight"))) {
        FollowCustomSize(s);
    }
    return result;
}

std::string SettingRangeText(std::string_view key) {
    const KeyInfo* info = FindKey(key);
    if (!info || !info->HasRange())
        return {};
    // Switches show "0 or 1"; other ranges show as, for example, "16..6000" for CustomWidth.
    if (info->Min == 0 && info->Max == 1)
        return "0 or 1";
    return std::to_string(info->Min) + ".." + std::to_string(info->Max);
}

std::string OutOfRangeText(std::string_view key, std::string_view value) {
    const KeyInfo* info = FindKey(key);
    // A known key is spelled as the table has it, so ("jpegquality", "150") gives "JPEGQuality=150
    // is out of range 0..100". An unknown key has no range text, so its message ends after "range
    // ".
    const std::string_view name = info ? info->Key : key;
    return std::string(name) + "=" + std::string(value) + " is out of range " +
           SettingRangeText(key);
}

std::vector<SettingsFileIssue> CheckSettingsFile(const std::filesystem::path& file) {
    std::vector<SettingsFileIssue> issues;
    std::error_code ec;
    // An error while checking existence counts as a missing file, so the result is no issues.
    if (!std::filesystem::exists(file, ec))
        return issues;
    const IniFile ini(file);
    bool known = false;
    // One header naming either known section, in any letter case, is enough to go on.
    for (const std::string& section : ini.Sections())
        known = known || SameKey(section, kGeneral) || SameKey(section, kOutput);
    if (!known) {
        issues.push_back({false,
                          "neither a [General] nor an [Output] section: every setting "
                          "keeps its default"});
        return issues;
    }
    // Unknown keys in other sections pass silently; a known key in any wrong section, including
    // the empty section before the first header, is warned about.
    for (const IniFile::Entry& entry : ini.Entries()) {
        const KeyInfo* info = FindKey(entry.Key);
        const bool ourSection = SameKey(entry.Section, kGeneral) || SameKey(entry.Section, kOutput);
        if (!info) {
            if (ourSection) {
                issues.push_back({false, "'" + entry.Key + "' in [" + entry.Section +
                                             "] is not a settings key: ignored"});
            }
            continue;
        }
        if (!SameKey(entry.Section, info->Section)) {
            issues.push_back({false, "'" + entry.Key + "' belongs in [" +
                                         std::string(info->Section) + "], not [" + entry.Section +
                                         "]: ignored"});
            continue;
        }
        // Lines the reader skips (repeated keys or sections) and the three text keys have no value
        // to check.
        if (!entry.Read || !info->HasRange())
            continue;
        const std::optional<int32_t> number = ParseIniInteger(entry.Value);
        // Value problems are errors (true): the reader would take the fallback for junk and would
        // keep an out-of-range number as it stands.
        if (!number) {
            issues.push_back({true, entry.Key + "=" + entry.Value + " is not a number"});
        } else if (*number < info->Min || *number > info->Max) {
            issues.push_back({true, OutOfRangeText(entry.Key, entry.Value)});
        }
    }
    return issues;
}

}  // namespace morvane
