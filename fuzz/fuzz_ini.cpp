// The settings file: the INI reader and the settings taken from it. Settings read from
// any bytes, written and read again must come back the same, texts aside (the reader
// trims blanks and one pair of quotes, as the platform's profile functions do).
#include "fuzzsupport.h"
#include "jobsettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvane;
    fuzz::MemoryFile file(data, size);
    JobSettings first;
    LoadSettings(first, file.Path());

    const std::filesystem::path saved = fuzz::ScratchFolder() / "morvane.ini";
    std::filesystem::remove(saved);
    if (!SaveSettings(first, saved))
        fuzz::Finding("settings cannot be written");
    JobSettings second;
    LoadSettings(second, saved);
    second.Output = first.Output;
    second.RenameText = first.RenameText;
    second.WatermarkPath = first.WatermarkPath;
    if (!(first == second))
        fuzz::Finding("settings change through a write and a read");
    return 0;
}
