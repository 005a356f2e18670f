// GIF through our codec: a 3000 x 2000 photograph-like image saved at 256 colours (the
// quantizer and the LZW encoder) and a 3000 x 2000 single-image GIF loaded as the job
// loads it. bench/gif_peers.py times giflib's gif2rgb, Pillow, ImageMagick and
// GraphicsMagick on the same files: with $MORVANE_BENCH_DIR set this program writes the
// photo there (photo3000.ppm) and loads the GIF it finds there (peer3000.gif, made by
// ImageMagick from the photo), else it loads its own save.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "codecs/gif/gifcodec.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "photo.h"
#include "streams.h"

namespace morvane {
namespace {

std::string BenchDir() {
    const char* dir = std::getenv("MORVANE_BENCH_DIR");
    return dir ? dir : "";
}

const TImageBuffer& Picture() {
    static const std::unique_ptr<TImageBuffer> picture = [] {
        auto image = bench::Photo(3000, 2000);
        if (!BenchDir().empty())
            bench::WritePpm(*image, BenchDir() + "/photo3000.ppm");
        return image;
    }();
    return *picture;
}

std::vector<uint8_t> Save(const TImageBuffer& image) {
    TImageParams params;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TMemoryStream stream;
    // WriteGifStream takes a non-const buffer; it does not change it.
    WriteGifStream(stream, const_cast<TImageBuffer&>(image), params, progress);
    return stream.Bytes();
}

void BM_GifSave3000x2000(benchmark::State& state) {
    const TImageBuffer& image = Picture();
    std::vector<uint8_t> bytes;
    for (auto _ : state) {
        bytes = Save(image);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = double(bytes.size());
    if (!BenchDir().empty()) {
        std::ofstream(BenchDir() + "/ours3000.gif", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
}
BENCHMARK(BM_GifSave3000x2000)->Unit(benchmark::kMillisecond);

void BM_GifLoad3000x2000(benchmark::State& state) {
    std::filesystem::path file = BenchDir() + "/peer3000.gif";
    if (BenchDir().empty() || !std::filesystem::exists(file)) {
        file = std::filesystem::temp_directory_path() / "morvane-gif-bench.gif";
        const std::vector<uint8_t> bytes = Save(Picture());
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    TImageIO io;
    for (auto _ : state) {
        io.LoadFile(file);
        benchmark::DoNotOptimize(io.IOBitmap()->RowPointer(0));
    }
    if (io.Aborting)
        state.SkipWithError("the load failed");
    state.counters["bytes"] = double(std::filesystem::file_size(file));
}
BENCHMARK(BM_GifLoad3000x2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane
