// TIFF loads through LoadFile, as the batch job does them: a 6000 x 4000 photograph-like
// RGB image stored with LZW (predictor 2), Deflate (predictor 2), PackBits, LZW in
// 256 x 256 tiles and uncompressed, and 50 A4 pages at 600 dpi in G4. bench/tiff_peers.py
// makes the files with libtiff's tools from the pixels BM_TiffInputs writes into
// $MORVANE_BENCH_DIR, and times `tiffcp -c none` on the same files.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "imagebuffer.h"
#include "ioframe.h"
#include "photo.h"

namespace morvane {
namespace {

constexpr int kPageWidth = 4960, kPageHeight = 7016;  // A4 at 600 dpi
constexpr int kPages = 50;

std::filesystem::path BenchDir() {
    const char* dir = std::getenv("MORVANE_BENCH_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

// A page of "text": lines of word-sized black blocks with letter gaps, as a binary PBM.
void WritePage(const std::filesystem::path& path) {
    std::ofstream pbm(path, std::ios::binary);
    pbm << "P4\n" << kPageWidth << " " << kPageHeight << "\n";
    std::string row(size_t((kPageWidth + 7) / 8), '\0');
    uint32_t seed = 4321;
    for (int y = 0; y < kPageHeight; ++y) {
        std::fill(row.begin(), row.end(), '\0');
        const int line = y / 100, inLine = y % 100;
        if (y > 400 && y < kPageHeight - 400 && inLine >= 30 && inLine < 80) {
            uint32_t s = uint32_t(line) * 2654435761u;
            for (int x = 400; x < kPageWidth - 400;) {
                s = s * 1664525u + 1013904223u;
                const int word = 60 + int(s >> 25);
                for (int i = 0; i < word && x + i < kPageWidth - 400; ++i) {
                    if ((i % 30) < 22 && ((seed = seed * 1103515245u + 12345u) >> 30) != 0)
                        row[size_t((x + i) / 8)] |= char(0x80 >> ((x + i) % 8));
                }
                x += word + 40;
            }
        }
        pbm.write(row.data(), std::streamsize(row.size()));
    }
}

// Writes the inputs the peer script turns into TIFF files (once; it takes no time worth
// measuring).
void BM_TiffInputs(benchmark::State& state) {
    const std::filesystem::path dir = BenchDir();
    if (dir.empty()) {
        state.SkipWithError("MORVANE_BENCH_DIR is not set");
        return;
    }
    for (auto _ : state) {
        if (!std::filesystem::exists(dir / "photo6000.ppm"))
            bench::WritePpm(*bench::Photo(6000, 4000), (dir / "photo6000.ppm").string());
        if (!std::filesystem::exists(dir / "page.pbm"))
            WritePage(dir / "page.pbm");
    }
}
BENCHMARK(BM_TiffInputs)->Iterations(1);

void LoadCase(benchmark::State& state, const char* file, int pages) {
    const std::filesystem::path path = BenchDir() / file;
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("input missing: run bench/tiff_peers.py");
        return;
    }
    TImageIO io;
    for (auto _ : state) {
        for (int page = 0; page < pages; ++page) {
            io.Params().TiffImageIndex = page;
            io.LoadFile(path);
            if (io.Aborting) {
                state.SkipWithError("load failed");
                return;
            }
        }
        benchmark::DoNotOptimize(io.IOBitmap()->RowPointer(0));
    }
}

void BM_TiffLoadLzw(benchmark::State& state) {
    LoadCase(state, "photo-lzw.tif", 1);
}
void BM_TiffLoadDeflate(benchmark::State& state) {
    LoadCase(state, "photo-zip.tif", 1);
}
void BM_TiffLoadPackBits(benchmark::State& state) {
    LoadCase(state, "photo-packbits.tif", 1);
}
void BM_TiffLoadTiledLzw(benchmark::State& state) {
    LoadCase(state, "photo-tiled-lzw.tif", 1);
}
void BM_TiffLoadUncompressed(benchmark::State& state) {
    LoadCase(state, "photo-none.tif", 1);
}
void BM_TiffLoadG4Pages(benchmark::State& state) {
    LoadCase(state, "pages-g4.tif", kPages);
}
BENCHMARK(BM_TiffLoadLzw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffLoadDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffLoadPackBits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffLoadTiledLzw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffLoadUncompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffLoadG4Pages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane
