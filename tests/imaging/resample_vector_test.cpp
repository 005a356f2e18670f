#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "imageproc.h"
#include "pixelfixtures.h"

namespace morvane {
namespace {

// The convolution runs whole blocks of columns at a time with a plain loop for the rest,
// and adds its integer sums in another order than the definition does. None of that may
// change a single output byte: these digests were taken from the one-column-at-a-time
// loops. The sizes mix reductions and enlargements, widths with and without a partial
// block, odd and even tap counts; the source has hard 0/255 edges so that the filters with
// negative lobes clamp at both ends.

uint64_t Digest(const TImageBuffer& b) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    const size_t rowBytes = size_t(b.Width()) * size_t(FormatChannelCount(b.PixelFormat()));
    for (int y = 0; y < b.Height(); ++y) {
        const uint8_t* row = b.RowPointer(y);
        for (size_t i = 0; i < rowBytes; ++i) h = (h ^ row[i]) * 1099511628211ull;
    }
    return h;
}

int Pattern(int x, int y, int c) {
    if ((x / 9 + y / 7) % 3 == 0) return ((x + y) & 8) ? 255 : 0;  // hard-edged blocks
    uint32_t n = uint32_t(x * 7919 + y * 104729 + c * 15485863);
    n ^= n >> 13;
    n *= 0x5bd1e995u;
    return int((n >> 24) & 0xFF);
}

TEST(ResampleConvolutionDigest, VectorLoopsKeepEveryByte) {
    struct Case {
        TPixelFormatKind Format;
        TResampleFilter Filter;
        int Width, Height;
        uint64_t Expected;
    };
    const Case cases[] = {
        {pf24RGB, rfLanczos3, 37, 29, 0x0a7a0f72abd3821full},
        {pf24RGB, rfLanczos3, 150, 83, 0x55ff7865f4cfde11ull},
        {pf24RGB, rfLanczos3, 75, 20, 0x6866ea412a2a3005ull},
        {pf24RGB, rfMitchell, 48, 64, 0x554dca81de637d92ull},
        {pf24RGB, rfTriangle, 33, 17, 0x00799ee801f8cd70ull},
        {pf24RGB, rfBell, 91, 40, 0x988a6bf67ef39029ull},
        {pf24RGB, rfBSpline, 16, 16, 0x00c6b1f8aa5c75e0ull},
        {pf24RGB, rfHermite, 70, 41, 0xb4b7f35190e7d963ull},
        {pf8g, rfLanczos3, 37, 29, 0x032af7576a606a92ull},
        {pf8g, rfLanczos3, 150, 83, 0xf8007ada5250d46dull},
        {pf8g, rfMitchell, 17, 100, 0x0808b39089f9c22bull},
        {pf8g, rfTriangle, 64, 9, 0x3ac3ba6a0700ce43ull},
    };
    for (const Case& c : cases) {
        auto source = test::MakeImage(75, 41, c.Format, Pattern);
        TImageBuffer result;
        ResampleInto(*source, result, c.Width, c.Height, c.Filter);
        ASSERT_EQ(result.Width(), c.Width);
        char got[24];
        std::snprintf(got, sizeof got, "0x%016llx", static_cast<unsigned long long>(Digest(result)));
        EXPECT_EQ(Digest(result), c.Expected)
            << "format " << c.Format << " filter " << c.Filter << " to " << c.Width << " x "
            << c.Height << ": " << got;
    }
}

}  // namespace
}  // namespace morvane
