// A 20000 x 20000 pf24RGB image (1.2 GB) resampled to 2000 x 2000, once with the pixels
// in memory and once in a memory-mapped temporary file. Run each case in its own process
// (--benchmark_filter=Memory, --benchmark_filter=TempFile) so that the peak figures are
// its own: peak_MiB is the process's VmHWM, anon_MiB and file_MiB what is resident of
// anonymous memory and of mapped files right after the resampling. File pages are page
// cache the kernel can write back and drop under pressure; anonymous pages are not
// (no swap on the machines we measure on).

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "imagebuffer.h"
#include "imageproc.h"
#include "pixelstorage.h"

namespace morvane {
namespace {

constexpr int kSide = 20000, kTarget = 2000;

double StatusMiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stod(line.substr(key.size() + 1)) / 1024.0;  // kB
    return -1;
}

void Resample(benchmark::State& state, uint64_t threshold) {
    for (auto _ : state) {
        state.PauseTiming();
        TImageBuffer source;
        source.TempFileThreshold = threshold;
        if (!source.Allocate(kSide, kSide, pf24RGB)) {
            state.SkipWithError("no storage for the source");
            return;
        }
        for (int y = 0; y < kSide; ++y) {
            uint8_t* row = source.RowPointer(y);
            for (int i = 0; i < source.RowLen(); ++i)
                row[i] = uint8_t((y >> 3) + i * 5);
        }
        state.ResumeTiming();
        TImageBuffer out;
        ResampleInto(source, out, kTarget, kTarget, rfLanczos3);
        benchmark::DoNotOptimize(out.RowPointer(0));
        state.PauseTiming();
        state.counters["location"] = source.Location();
        state.counters["peak_MiB"] = StatusMiB("VmHWM");
        state.counters["anon_MiB"] = StatusMiB("RssAnon");
        state.counters["file_MiB"] = StatusMiB("RssFile");
        state.ResumeTiming();
    }
}

void BM_Resample20000To2000_Memory(benchmark::State& state) { Resample(state, UINT64_MAX); }
void BM_Resample20000To2000_TempFile(benchmark::State& state) { Resample(state, 0); }
BENCHMARK(BM_Resample20000To2000_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample20000To2000_TempFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane
