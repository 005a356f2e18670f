#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The project file (".mvf"): the full paths of the image list, one per line.
//
// Written as UTF-16LE: the mark FF FE, then every path followed by CR LF (the last one
// included); an empty list gives the two mark bytes alone. Paths are UTF-8 here; a byte
// that is not part of valid UTF-8, and a CR or LF inside a name, is written as the lone
// surrogate U+DC00 + byte and read back as that byte, so every Linux file name survives
// the round trip.
inline constexpr std::string_view kProjectExtension = ".mvf";

// The file's exact bytes for `paths`, in the given order.
std::string EncodeProjectFile(const std::vector<std::filesystem::path>& paths);

// The lines of a project file's bytes, as UTF-8. The first bytes choose the encoding:
// FF FE UTF-16LE, FE FF UTF-16BE, EF BB BF UTF-8; without a mark the text is in the
// system code page, which is UTF-8 here. Text from the first NUL character on is
// ignored; lines end at CR, LF or CR LF, and a final line break adds no empty line
// (empty lines elsewhere are kept: the import drops them). An odd last byte of UTF-16
// text is ignored; unpaired surrogates other than the escaped bytes above become
// U+FFFD.
std::vector<std::string> DecodeProjectFile(std::string_view bytes);

// Writes `paths` to `file`, replacing what it held only once the new content is
// complete. Throws EFCreateError ("Cannot create file "%s". %s") or EStreamError with
// the system's reason.
void WriteProjectFile(const std::filesystem::path& file,
                      const std::vector<std::filesystem::path>& paths);

// Reads the lines of `file` (DecodeProjectFile), in file order; a pipe will do. Throws
// EFOpenError ("Cannot open file "%s". %s") or EStreamError with the system's reason.
std::vector<std::filesystem::path> ReadProjectFile(const std::filesystem::path& file);

// The whole content of `file` from its start to its end: a file, a pipe or a terminal.
// Throws like ReadProjectFile.
std::string ReadWholeFile(const std::filesystem::path& file);

}  // namespace morvane
