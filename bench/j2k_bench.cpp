// JPEG 2000 through our glue around OpenJPEG: a lossless (rate 1) save and a load of a
// 6000 x 4000 photograph-like image, with the library's threads (one per core). And the
// job's icon save: a 4000 x 3000 photo to the default 64 x 64 8-bit icon.
// bench/j2k_peers.py times opj_compress and opj_decompress on the same pixels, which this
// program writes into $MORVANE_BENCH_DIR (photo6000.ppm, photo6000.jp2) when that is set.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "codecs/ico/icocodec.h"
#include "codecs/jpeg2000/j2kcodec.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "photo.h"
#include "streams.h"

namespace morvane {
namespace {

struct Progress {
    std::atomic<bool> aborting{false};
    TProgressRec rec;
    Progress() { rec.Aborting = &aborting; }
};

const TImageBuffer& Picture6000() {
    static const std::unique_ptr<TImageBuffer> picture = [] {
        auto image = bench::Photo(6000, 4000);
        if (const char* dir = std::getenv("MORVANE_BENCH_DIR"))
            bench::WritePpm(*image, std::string(dir) + "/photo6000.ppm");
        return image;
    }();
    return *picture;
}

// The lossless JP2 of the picture, made once.
const TMemoryStream& Jp2File() {
    static const std::unique_ptr<TMemoryStream> file = [] {
        auto out = std::make_unique<TMemoryStream>();
        TImageBuffer image;
        image.Assign(Picture6000());
        TImageParams params;
        Progress progress;
        WriteJ2000Stream(*out, image, params, 0, progress.rec);
        if (const char* dir = std::getenv("MORVANE_BENCH_DIR")) {
            TWideFileStream jp2(std::string(dir) + "/photo6000.jp2", TWideFileStream::Mode::Create);
            jp2.WriteExact(out->Data(), size_t(out->Size()));
        }
        return out;
    }();
    return *file;
}

void BM_J2kEncodeLossless6000x4000(benchmark::State& state) {
    TImageBuffer image;
    image.Assign(Picture6000());
    TImageParams params;
    Progress progress;
    TMemoryStream stream;
    for (auto _ : state) {
        stream.Bytes().clear();
        stream.Seek(0);
        WriteJ2000Stream(stream, image, params, 0, progress.rec);
        benchmark::DoNotOptimize(stream.Size());
    }
    state.counters["bytes"] = double(stream.Size());
    state.counters["failed"] = progress.aborting ? 1 : 0;
}
BENCHMARK(BM_J2kEncodeLossless6000x4000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(1);

void BM_J2kDecode6000x4000(benchmark::State& state) {
    const TMemoryStream& file = Jp2File();
    TImageParams params;
    Progress progress;
    TImageBuffer image;
    for (auto _ : state) {
        TMemoryStream in(file.Data(), size_t(file.Size()));
        ReadJ2000Stream(in, image, params, false, progress.rec);
        benchmark::DoNotOptimize(image.RowPointer(0));
    }
    state.counters["failed"] = progress.aborting ? 1 : 0;
}
BENCHMARK(BM_J2kDecode6000x4000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(1);

void BM_IcoSave4000x3000To64(benchmark::State& state) {
    static const std::unique_ptr<TImageBuffer> photo = bench::Photo(4000, 3000);
    TImageParams params;  // one 64 x 64 image at 8 bits
    Progress progress;
    TMemoryStream stream;
    for (auto _ : state) {
        stream.Bytes().clear();
        stream.Seek(0);
        WriteIcoStream(stream, *photo, params, std::span(params.IcoBitCounts).first(1),
                       std::span(params.IcoSizes).first(1), progress.rec);
        benchmark::DoNotOptimize(stream.Size());
    }
    state.counters["bytes"] = double(stream.Size());
}
BENCHMARK(BM_IcoSave4000x3000To64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane
