#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvane {

class TStream;

// Our side of OpenJPEG: every call into the library is in openjpegglue.cpp. The library's
// messages never reach stderr; errors end up in `Message` of the calls below.

enum class J2kColourSpace { Unspecified, Grey, Rgb, YCbCr, Other };

// One component of a decoded image. A sample (i, j) lies at ((X0 + i) * Dx, (Y0 + j) * Dy)
// on the reference grid.
struct J2kComponent {
    uint32_t Dx = 1, Dy = 1;
    uint32_t X0 = 0, Y0 = 0;
    uint32_t Width = 0, Height = 0;
    uint32_t Precision = 0;
    bool Signed = false;
    bool Alpha = false;          // an opacity channel (JP2 channel definition)
    const int32_t* Data = nullptr;  // Width x Height samples, top row first; nullptr before
                                    // decoding and when the library gave none
};

// A decoded image; owns the library's image.
class J2kImage {
  public:
    J2kImage();
    ~J2kImage();
    J2kImage(const J2kImage&) = delete;
    J2kImage& operator=(const J2kImage&) = delete;

    uint32_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;  // the image area on the reference grid
    J2kColourSpace ColourSpace = J2kColourSpace::Unspecified;
    bool IccProfile = false;  // the colour space is given by an ICC profile
    std::vector<J2kComponent> Components;

    struct Handle;
    std::unique_ptr<Handle> Library;
};

enum class J2kFormat { Jp2, CodeStream };

// Decodes the stream from its position to its end. With `headerOnly` only the main
// header is read (Components have no Data). `accept` sees the header before any sample
// is decoded and may refuse the image (the result is then nullptr). Threads: one per
// core. Returns nullptr on failure, with the library's last error in `message`.
std::unique_ptr<J2kImage> DecodeJ2k(TStream& stream, J2kFormat format, bool headerOnly,
                                    const std::function<bool(const J2kImage&)>& accept,
                                    std::string& message);

// An image to encode: unsigned components of one precision on a common grid (step 1).
class J2kOutImage {
  public:
    // Grey (1 component) or RGB (3, plus an opacity component when `alpha`).
    J2kOutImage(uint32_t width, uint32_t height, uint32_t precision, bool grey, bool alpha);
    ~J2kOutImage();
    J2kOutImage(const J2kOutImage&) = delete;
    J2kOutImage& operator=(const J2kOutImage&) = delete;

    bool Valid() const;  // false when the library could not allocate it
    int ComponentCount() const;
    // Width x Height samples of component `c`, top row first, all 0 at first.
    int32_t* Samples(int c);

    // Encodes into `stream` at its position with the option string of the writer
    // ("rate=R prg=lrcp|rlcp"); false with the library's message when anything fails.
    bool Encode(TStream& stream, J2kFormat format, const std::string& options,
                std::string& message);

  private:
    struct Handle;
    std::unique_ptr<Handle> m_library;
};

}  // namespace morvane
