// The project file (.mvf): the byte-order marks, UTF-16 with its surrogates and escaped
// bytes, line ends. Whatever the bytes, the lines read must survive a write and a second
// read unchanged, and reading the file must give what decoding its bytes gives.
#include <string_view>

#include "fuzzsupport.h"
#include "projectfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvane;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = DecodeProjectFile(bytes);

    std::vector<std::filesystem::path> paths(lines.begin(), lines.end());
    if (DecodeProjectFile(EncodeProjectFile(paths)) != lines)
        fuzz::Finding("a project file's lines change through a write and a read");

    fuzz::MemoryFile file(data, size);
    const std::vector<std::filesystem::path> read = ReadProjectFile(file.Path());
    if (read != paths)
        fuzz::Finding("reading a project file differs from decoding its bytes");
    return 0;
}
