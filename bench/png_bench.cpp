// PNG save through our glue around libpng: a 2000 x 1500 photograph-like image encoded at
// compression levels 6 and 9, with the job's filters None and Paeth. bench/png_peers.py
// times Pillow's save(compress_level=...) on the same pixels, which this program writes
// into $MORVANE_BENCH_DIR when that is set.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "codecs/png/pngcodec.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "photo.h"
#include "streams.h"

namespace morvane {
namespace {

const TImageBuffer& Picture() {
    static const std::unique_ptr<TImageBuffer> picture = [] {
        auto image = bench::Photo(2000, 1500);
        if (const char* dir = std::getenv("MORVANE_BENCH_DIR"))
            bench::WritePpm(*image, std::string(dir) + "/photo2000.ppm");
        return image;
    }();
    return *picture;
}

// Args: compression level, PngFilter (0 None, 2 Paeth).
void BM_PngEncode2000x1500(benchmark::State& state) {
    const TImageBuffer& image = Picture();
    TImageParams params;
    params.PngCompression = int32_t(state.range(0));
    params.PngFilter = uint8_t(state.range(1));
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TMemoryStream stream;
    for (auto _ : state) {
        stream.Bytes().clear();
        stream.Seek(0);
        WritePngStream(stream, image, params, nullptr, progress);
        benchmark::DoNotOptimize(stream.Size());
    }
    state.counters["bytes"] = double(stream.Size());
}
BENCHMARK(BM_PngEncode2000x1500)
    ->ArgNames({"level", "filter"})
    ->Args({6, 0})
    ->Args({6, 2})
    ->Args({9, 0})
    ->Args({9, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane
