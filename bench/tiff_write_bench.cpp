// TIFF saves as the batch job makes them: a 6000 x 4000 photograph-like RGB image written
// with LZW (predictor 2), Deflate and PackBits, and 50 A4 pages at 600 dpi written in G4
// (the first page a new file, the others inserted at the end). bench/tiff_write_peers.py
// makes the inputs (photo-none.tif, page.tif) in $MORVANE_BENCH_DIR and times libtiff's
// tiffcp writing the same files.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "codecs/tiff/tifftags.h"
#include "codecs/tiff/tiffwriter.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"

namespace morvane {
namespace {

constexpr int kPages = 50;

std::filesystem::path BenchDir() {
    const char* dir = std::getenv("MORVANE_BENCH_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

// The input, loaded once per case (not timed).
std::unique_ptr<TImageBuffer> Load(benchmark::State& state, const char* name) {
    TImageIO io;
    auto image = std::make_unique<TImageBuffer>();
    io.SetIOBitmap(image.get());
    io.LoadFile(BenchDir() / name);
    if (io.Aborting || image->IsEmpty()) {
        state.SkipWithError((std::string("cannot load ") + name).c_str());
        image.reset();
    }
    return image;
}

int Save(TStream& stream, bool append, TImageBuffer& image, uint8_t compression, int index) {
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TImageParams params;
    params.TiffCompression = compression;
    params.TiffImageIndex = index;
    if (image.PixelFormat() == pf1g) {
        params.BitsPerSample = 1;
        params.SamplesPerPixel = 1;
    }
    const int pages = WriteTiffStream(stream, append, &image, progress, params);
    return aborting ? 0 : pages;
}

void SavePhoto(benchmark::State& state, uint8_t compression) {
    auto image = Load(state, "photo-none.tif");
    if (!image)
        return;
    const auto out = BenchDir() / "ours.tif";
    for (auto _ : state) {
        TWideFileStream stream(out, TWideFileStream::Mode::Create);
        if (Save(stream, false, *image, compression, 0) != 1)
            state.SkipWithError("save failed");
    }
    state.counters["bytes"] = double(std::filesystem::file_size(out));
}

void BM_TiffSaveLzw(benchmark::State& state) {
    SavePhoto(state, tiff::tcLzw);
}
void BM_TiffSaveDeflate(benchmark::State& state) {
    SavePhoto(state, tiff::tcDeflate);
}
void BM_TiffSavePackBits(benchmark::State& state) {
    SavePhoto(state, tiff::tcPackBits);
}

void BM_TiffSaveG4Pages(benchmark::State& state) {
    auto page = Load(state, "page.tif");
    if (!page)
        return;
    const auto out = BenchDir() / "ours-pages.tif";
    for (auto _ : state) {
        TWideFileStream stream(out, TWideFileStream::Mode::Create);
        for (int i = 0; i < kPages; ++i) {
            stream.Seek(0);
            if (Save(stream, i > 0, *page, tiff::tcG4Fax, i) != i + 1) {
                state.SkipWithError("save failed");
                break;
            }
        }
    }
    state.counters["bytes"] = double(std::filesystem::file_size(out));
}

BENCHMARK(BM_TiffSaveLzw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffSaveDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffSavePackBits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffSaveG4Pages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane
