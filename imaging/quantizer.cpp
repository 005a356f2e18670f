/*
 * Builds a palette of at most the requested size for an image and maps colours to palette indices.
 * The constructor picks one mode: the source's own palette, a grey ramp, the image's exact colours
 * held in an open-addressed table, or a reduction by NeuQuantNet or BoxSplitter. ColorIndex then
 * answers by that mode alone. NeuQuantNet trains in its constructor, Finish writes the palette and
 * sorts the neurons by green, and Search looks colours up. BoxSplitter does all its work when
 * constructed and afterwards only reads its per-cell index table.
 */
#include "quantizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace morvane {

namespace {

// Marks an empty slot; packed colours use only the low 24 bits, so no colour can equal it.
constexpr uint32_t kNoColor = 0xFFFFFFFFu;
constexpr int kExactSlots = 1024;  // power of two, more than twice the 257 colours we track

// Multiplies by a fixed odd constant and keeps the top 10 bits of the 32-bit product, a slot in
// 0..1023.
int ExactSlot(uint32_t rgb) { return int((rgb * 2654435761u) >> 22) & (kExactSlots - 1); }

// Pixels are stored B, G, R, so this gives 0xRRGGBB, the layout ColorIndex receives.
uint32_t PackRGB(const uint8_t* bgr) {
    return (uint32_t(bgr[2]) << 16) | (uint32_t(bgr[1]) << 8) | bgr[0];
}

}  // namespace

namespace detail {

// Dekker's NeuQuant (1994): a one-dimensional self-organising map of `n` neurons trained
// on a prime-stride sample of the image, all in integer arithmetic.
class NeuQuantNet {
public:
    // Neurons start evenly spaced along the grey diagonal in colour units scaled by 16: for n =
    // 256, neuron 128 starts at 128 << 12 / 256 = 2048. m_radPower gets (n >> 3) + 1 entries, room
    // for the largest radius. Training runs here, so construction carries the whole learning cost.
    NeuQuantNet(const TImageBuffer& source, int n, int samplingFactor)
        : m_n(n), m_net(size_t(n)), m_bias(size_t(n)), m_freq(size_t(n)),
          m_radPower(size_t(kInitRadius(n) >> kRadiusBiasShift) + 1) {
        for (int i = 0; i < n; ++i) {
            int v = (i << (kNetBiasShift + 8)) / n;
            m_net[i] = {v, v, v, i};
            m_freq[i] = kIntBias / n;
            m_bias[i] = 0;
        }
        Learn(source, samplingFactor);
    }

    // Writes the unbiased network as palette entries 0 .. n - 1 and builds the green index.
    void Finish(TBGRTriple* palette) {
        for (int i = 0; i < m_n; ++i) {
            // Removes the x16 scale with rounding (2047 becomes (2047 + 8) >> 4 = 128), then
            // stores i as the palette position that Search returns after the sort.
            for (int c = 0; c < 3; ++c) m_net[i][c] = std::clamp((m_net[i][c] + 8) >> 4, 0, 255);
            m_net[i][3] = i;
            palette[i] = {uint8_t(m_net[i][0]), uint8_t(m_net[i][1]), uint8_t(m_net[i][2])};
        }
        // The palette is written before sorting, so each neuron's field 3 still names its palette
        // entry.
        BuildGreenIndex();
    }

    // The published index search: walk outwards from the colour's green position while
    // the green distance alone is below the best full distance found so far.
    int Search(int b, int g, int r) const {
        // 1000 exceeds the largest possible L1 distance (3 x 255 = 765), so the first neuron
        // visited always becomes best and Search returns a palette index whenever n >= 1.
        int bestD = 1000;
        int best = -1;
        // i walks up from the indexed neuron and j walks down from just below it.
        int i = m_netIndex[g];
        int j = i - 1;
        auto consider = [&](const std::array<int, 4>& p, int greenDist) {
            // Blue is added first so that a candidate can be dropped before red is added.
            int dist = std::abs(greenDist) + std::abs(p[0] - b);
            if (dist >= bestD) return;
            dist += std::abs(p[2] - r);
            if (dist < bestD) {
                bestD = dist;
                best = p[3];
            }
        };
        while (i < m_n || j >= 0) {
            if (i < m_n) {
                int dist = m_net[i][1] - g;
                // Neurons are sorted by green, so once the green distance alone reaches bestD, no
                // later neuron in this direction can win.
                if (dist >= bestD) {
                    i = m_n;
                } else {
                    consider(m_net[i], dist);
                    ++i;
                }
            }
            if (j >= 0) {
                int dist = g - m_net[j][1];
                if (dist >= bestD) {
                    j = -1;
                } else {
                    consider(m_net[j], dist);
                    --j;
                }
            }
        }
        return best;
    }

private:
    static constexpr int kCycles = 100;
    // Colours are held multiplied by 16 during training.
    static constexpr int kNetBiasShift = 4;
    static constexpr int kIntBiasShift = 16;
    // Unit of the frequencies and biases: 65536.
    static constexpr int kIntBias = 1 << kIntBiasShift;
    static constexpr int kGammaShift = 10;
    static constexpr int kBetaShift = 10;
    static constexpr int kBeta = kIntBias >> kBetaShift;                       // 64
    static constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);  // 65536
    // Radii are held multiplied by 64; kRadiusDec shrinks them by 1/30 at each decay step.
    static constexpr int kRadiusBiasShift = 6;
    static constexpr int kRadiusBias = 1 << kRadiusBiasShift;
    static constexpr int kRadiusDec = 30;
    static constexpr int kInitAlpha = 1 << 10;
    static constexpr int kRadBias = 1 << 8;
    // Scale of m_radPower entries: the alpha unit (1024) times kRadBias (256).
    static constexpr int kAlphaRadBias = 1 << 18;
    // Starts the neighbourhood at n / 8 neurons: n = 256 gives 2048, a radius of 32.
    static constexpr int kInitRadius(int n) { return (n >> 3) * kRadiusBias; }

    // The bias is a signed 32-bit quantity in the published code; wrap rather than overflow.
    static int32_t WrapAdd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

    // Picks the neuron nearest the sample after subtracting each neuron's bias. Every neuron's
    // frequency decays by 1/1024 and its bias rises by that decay times 1024. The neuron nearest
    // without bias gets frequency +64 and bias -65536, so neurons that win often are handicapped
    // in later contests.
    int Contest(int b, int g, int r) {
        int bestD = INT32_MAX, bestBiasD = INT32_MAX;
        int bestPos = 0, bestBiasPos = 0;
        for (int i = 0; i < m_n; ++i) {
            const auto& p = m_net[i];
            int dist = std::abs(p[0] - b) + std::abs(p[1] - g) + std::abs(p[2] - r);
            if (dist < bestD) {
                bestD = dist;
                bestPos = i;
            }
            // Shifting by 12 brings the bias from 1/65536 units into the x16 colour units of dist.
            int biasDist = dist - (m_bias[i] >> (kIntBiasShift - kNetBiasShift));
            if (biasDist < bestBiasD) {
                bestBiasD = biasDist;
                bestBiasPos = i;
            }
            int betaFreq = m_freq[i] >> kBetaShift;
            m_freq[i] -= betaFreq;
            m_bias[i] = WrapAdd(m_bias[i], int32_t(uint32_t(betaFreq) << kGammaShift));
        }
        m_freq[bestPos] += kBeta;
        m_bias[bestPos] = WrapAdd(m_bias[bestPos], -kBetaGamma);
        return bestBiasPos;
    }

    void MoveSingle(int alpha, int i, int b, int g, int r) {
        auto& p = m_net[i];
        // Moves by alpha / 1024 of the gap; at the starting alpha of 1024 the neuron jumps onto
        // the sample.
        p[0] -= alpha * (p[0] - b) / kInitAlpha;
        p[1] -= alpha * (p[1] - g) / kInitAlpha;
        p[2] -= alpha * (p[2] - r) / kInitAlpha;
    }

    // Neurons at distance m on either side move by m_radPower[m] / 2^18 of their gap; lo and hi
    // are exclusive, so -1 and m_n allow every neuron.
    void MoveNeighbours(int rad, int i, int b, int g, int r) {
        int lo = std::max(i - rad, -1);
        int hi = std::min(i + rad, m_n);
        int j = i + 1, k = i - 1, m = 1;
        auto move = [&](std::array<int, 4>& p, int64_t a) {
            p[0] -= int(a * (p[0] - b) / kAlphaRadBias);
            p[1] -= int(a * (p[1] - g) / kAlphaRadBias);
            p[2] -= int(a * (p[2] - r) / kAlphaRadBias);
        };
        while (j < hi || k > lo) {
            // m starts at 1: entry 0 is never read, because the winner itself moved in MoveSingle.
            int64_t a = m_radPower[m++];
            if (j < hi) move(m_net[j++], a);
            if (k > lo) move(m_net[k--], a);
        }
    }

    // Entry i is alpha x 256 x (1 - i^2 / rad^2) in integers: with rad 32 and alpha 1024, entry 16
    // is 1024 x (768 x 256 / 1024) = 196608.
    void ComputeRadPower(int rad, int alpha) {
        for (int i = 0; i < rad; ++i)
            m_radPower[i] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
    }

    void Learn(const TImageBuffer& source, int samplingFactor) {
        const int64_t width = source.Width();
        const int64_t pixels = width * source.Height();
        const int64_t lengthCount = 3 * pixels;
        // Trains on one pixel in samplingFactor.
        const int64_t samplePixels = lengthCount / (3 * int64_t(samplingFactor));
        // Alpha and radius decay once every delta samples, about 100 times over the run.
        int64_t delta = std::max<int64_t>(samplePixels / kCycles, 1);
        int alphaDec = 30 + (samplingFactor - 1) / 3;
        int alpha = kInitAlpha;
        int radius = kInitRadius(m_n);
        int rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        ComputeRadPower(rad, alpha);

        // Takes the first prime stride that does not divide 3 x pixels. For 200 x 100 pixels,
        // 60000 % 499 = 120, so the stride is 499.
        int64_t step = 503;
        if (lengthCount % 499 != 0)
            step = 499;
        else if (lengthCount % 491 != 0)
            step = 491;
        else if (lengthCount % 487 != 0)
            step = 487;
        // Once the stride is below pixels, pos + step stays below 2 x pixels and a single
        // subtraction wraps it.
        step %= pixels;

        int64_t pos = 0;
        for (int64_t i = 0; i < samplePixels;) {
            // pos counts pixels in row order at 3 bytes each, so the source is read as 24-bit B,
            // G, R.
            const uint8_t* px = source.RowPointer(int(pos / width)) + (pos % width) * 3;
            int b = px[0] << kNetBiasShift;
            int g = px[1] << kNetBiasShift;
            int r = px[2] << kNetBiasShift;
            int winner = Contest(b, g, r);
            MoveSingle(alpha, winner, b, g, r);
            if (rad > 0) MoveNeighbours(rad, winner, b, g, r);
            pos += step;
            if (pos >= pixels) pos -= pixels;
            ++i;
            if (i % delta == 0) {
                // With samplingFactor 4, alphaDec is 31, so the first decay takes alpha from 1024
                // to 991. A radius of 1 or less turns neighbour moves off.
                alpha -= alpha / alphaDec;
                radius -= radius / kRadiusDec;
                rad = radius >> kRadiusBiasShift;
                if (rad <= 1) rad = 0;
                ComputeRadPower(rad, alpha);
            }
        }
    }

    // Orders the neurons by green (a selection sort that keeps equal greens in their
    // order) and records, for every green value, where its search starts.
    void BuildGreenIndex() {
        // previous is the green of the run being built and startPos the first position of that
        // run.
        int previous = 0, startPos = 0;
        for (int i = 0; i < m_n; ++i) {
            int smallPos = i;
            int smallVal = m_net[i][1];
            for (int j = i + 1; j < m_n; ++j) {
                if (m_net[j][1] < smallVal) {
                    smallPos = j;
                    smallVal = m_net[j][1];
                }
            }
            // Rotating i..smallPos puts the smallest green at i and shifts the rest right, so
            // equal greens keep their order.
            std::rotate(m_net.begin() + i, m_net.begin() + smallPos, m_net.begin() + smallPos + 1);
            if (smallVal != previous) {
                // A finished green run starts its searches at the run's midpoint; greens that no
                // neuron has, up to the new one, start at i.
                m_netIndex[previous] = (startPos + i) >> 1;
                for (int j = previous + 1; j < smallVal; ++j) m_netIndex[j] = i;
                previous = smallVal;
                startPos = i;
            }
        }
        const int maxPos = m_n - 1;
        // The last run ends at the last neuron, and every green above it starts there.
        m_netIndex[previous] = (startPos + maxPos) >> 1;
        for (int j = previous + 1; j < 256; ++j) m_netIndex[j] = maxPos;
    }

    int m_n;
    // The index field is overwritten with the palette position in Finish, before the sort.
    std::vector<std::array<int, 4>> m_net;  // blue, green, red, index before sorting
    std::vector<int32_t> m_bias;
    std::vector<int> m_freq;
    std::vector<int> m_radPower;
    std::array<int, 256> m_netIndex{};
};

// Variance-driven box splitting over a 32 x 32 x 32 histogram of (R >> 3, G >> 3, B >> 3).
class BoxSplitter {
public:
    // Fills the histogram, splits boxes until n exist or none can be split, then writes one
    // palette entry per box and maps every cell of a box to its index.
    BoxSplitter(const TImageBuffer& source, int n, TBGRTriple* palette)
        : m_hist(kCells), m_cellIndex(kCells) {
        const int width = source.Width();
        for (int y = 0; y < source.Height(); ++y) {
            const uint8_t* px = source.RowPointer(y);
            // px[2] is red; each channel keeps its top 5 bits.
            for (int x = 0; x < width; ++x, px += 3) ++m_hist[Cell(px[2] >> 3, px[1] >> 3, px[0] >> 3)];
        }
        // Total pixel count, used to normalise box errors.
        m_pixels = double(int64_t(width) * source.Height());

        Box first;
        for (int c = 0; c < 3; ++c) {
            first.lower[c] = 0;
            first.upper[c] = kBins;
        }
        Rebuild(first);  // box 0 keeps the full 0..32 range, unshrunk
        std::vector<Box> boxes{first};

        while (int(boxes.size()) < n) {
            int pick = -1;
            double largest = 0.0;
            for (int i = 0; i < int(boxes.size()); ++i) {
                if (boxes[i].error > largest) {
                    largest = boxes[i].error;
                    pick = i;
                }
            }
            // No box has error above 0, so fewer than n entries are produced.
            if (pick < 0) break;

            Box lowHalf, highHalf;
            if (Split(boxes[pick], lowHalf, highHalf)) {
                boxes[pick] = lowHalf;
                boxes.push_back(highHalf);
            } else {
                // An unsplittable box gets error 0 so it is never picked again.
                boxes[pick].error = 0.0;
            }
        }

        m_produced = int(boxes.size());
        for (int i = 0; i < m_produced; ++i) {
            const Box& box = boxes[i];
            // Means are in bins: a mean of 12.6 rounds to 13 and becomes level 104. The mean order
            // (red, green, blue) is reversed for the B, G, R triple.
            auto level = [](double mean) { return uint8_t(int(std::nearbyint(mean)) << 3); };
            palette[i] = {level(box.mean[2]), level(box.mean[1]), level(box.mean[0])};
            // Cells outside every box keep index 0; Shrink only drops empty slices, so cells
            // holding source pixels all lie inside a box.
            for (int r = box.lower[0]; r < box.upper[0]; ++r)
                for (int g = box.lower[1]; g < box.upper[1]; ++g)
                    for (int b = box.lower[2]; b < box.upper[2]; ++b)
                        m_cellIndex[Cell(r, g, b)] = uint8_t(i);
        }
    }

    // Takes the colour's top 5 bits per channel, as the histogram did.
    int Index(int r, int g, int b) const { return m_cellIndex[Cell(r >> 3, g >> 3, b >> 3)]; }
    int Produced() const { return m_produced; }

private:
    static constexpr int kBins = 32;
    static constexpr int kCells = kBins * kBins * kBins;
    // Sums of halves at or above this never count as a split (also the score of a channel
    // that cannot be split).
    static constexpr double kSplitLimit = 17523.6;

    struct Box {
        // Sum of count x variance over the three channels, in bins squared, divided by the image's
        // pixel count.
        double error = 0.0;
        double mean[3] = {0.0, 0.0, 0.0};  // red, green, blue, in bins
        uint64_t count = 0;
        uint64_t hist[3][kBins] = {};  // marginal histograms: red, green, blue
        int lower[3] = {0, 0, 0};
        int upper[3] = {kBins, kBins, kBins};  // exclusive
    };

    static int Cell(int r, int g, int b) { return (r * kBins + g) * kBins + b; }

    // Marginal histograms and count of a box from the cells inside its bounds, then its
    // statistics.
    void Rebuild(Box& box) const {
        for (auto& h : box.hist) std::fill(std::begin(h), std::end(h), 0);
        box.count = 0;
        for (int r = box.lower[0]; r < box.upper[0]; ++r) {
            for (int g = box.lower[1]; g < box.upper[1]; ++g) {
                for (int b = box.lower[2]; b < box.upper[2]; ++b) {
                    uint64_t v = m_hist[Cell(r, g, b)];
                    box.hist[0][r] += v;
                    box.hist[1][g] += v;
                    box.hist[2][b] += v;
                    box.count += v;
                }
            }
        }
        ComputeStats(box);
    }

    // Works from the marginal histograms: per channel, sum(j^2 h) - count x mean^2. An empty box
    // gets mean 0.
    void ComputeStats(Box& box) const {
        double error = 0.0;
        const double count = double(box.count);
        for (int c = 0; c < 3; ++c) {
            double s1 = 0.0, s2 = 0.0;
            for (int j = box.lower[c]; j < box.upper[c]; ++j) {
                double h = double(box.hist[c][j]);
                s1 += j * h;
                s2 += double(j) * j * h;
            }
            box.mean[c] = count > 0 ? s1 / count : 0.0;
            error += s2 - count * box.mean[c] * box.mean[c];
        }
        box.error = error / m_pixels;
    }

    // Narrows each channel's bounds to its occupied bins and leaves a channel with no pixels as it
    // was.
    static void Shrink(Box& box) {
        for (int c = 0; c < 3; ++c) {
            int lo = box.lower[c], hi = box.upper[c];
            while (lo < hi && box.hist[c][lo] == 0) ++lo;
            while (hi > lo && box.hist[c][hi - 1] == 0) --hi;
            if (lo < hi) {
                box.lower[c] = lo;
                box.upper[c] = hi;
            }
        }
    }

    // The cut along channel c with the best score, or -1.
    static int FindCut(const Box& box, int c) {
        // A channel one bin wide has no cut. Candidates run from halfway between the lower bound
        // and the mean to halfway between the mean and the upper bound: with bounds 0..32 and mean
        // 10, that is bins 5 to 21.
        if (box.upper[c] - box.lower[c] <= 1) return -1;
        const double count = double(box.count);
        const double mean = box.mean[c];
        const int start = int(std::nearbyint((box.lower[c] + mean) * 0.5));
        const int end = std::min(int(std::nearbyint((mean + box.upper[c]) * 0.5)), box.upper[c] - 1);
        uint64_t cum = 0;
        for (int j = box.lower[c]; j < start; ++j) cum += box.hist[c][j];
        double part = 0.0;
        int bestCut = -1;
        uint64_t bestCum = 0;
        double bestScore = 0.0;
        for (int j = start; j <= end; ++j) {
            cum += box.hist[c][j];
            part += double(box.hist[c][j]) * j / count;
            // Cumulative count has reached the box count: the high side would be empty.
            if (cum >= box.count) break;
            double d = mean - part;
            // Score rises with the ratio of low to high pixels and with the squared gap between
            // the mean and part.
            double score = double(cum) / double(box.count - cum) * d * d;
            if (bestCut < 0 || score > bestScore) {
                bestCut = j;
                bestScore = score;
                bestCum = cum;
            }
        }
        if (bestCut < 0 || bestCum == 0) return -1;  // one side would hold no pixel
        return bestCut;
    }

    // Tries a cut in each channel, rebuilds both halves from the histogram, and keeps the channel
    // whose halves have the smallest summed error below kSplitLimit.
    bool Split(const Box& box, Box& lowOut, Box& highOut) const {
        double bestSum = kSplitLimit;
        bool found = false;
        for (int c = 0; c < 3; ++c) {
            int cut = FindCut(box, c);
            if (cut < 0) continue;
            Box low = box, high = box;
            // Bin `cut` goes to the low half.
            low.upper[c] = cut + 1;
            high.lower[c] = cut + 1;
            Rebuild(low);
            Rebuild(high);
            Shrink(low);
            Shrink(high);
            ComputeStats(low);
            ComputeStats(high);
            double sum = low.error + high.error;
            if (sum < bestSum) {
                bestSum = sum;
                lowOut = low;
                highOut = high;
                found = true;
            }
        }
        return found;
    }

    std::vector<uint64_t> m_hist;
    std::vector<uint8_t> m_cellIndex;
    double m_pixels = 1.0;
    int m_produced = 0;
};

}  // namespace detail

namespace {

// NeuQuant's sampling factor: from the image size, or from NeuQuantQuality (100 = every pixel).
int SamplingFactor(int64_t pixels) {
    // Automatic: under 2000 pixels every pixel is used. Otherwise the factor grows linearly from 2
    // and is capped at 30; 150000 pixels give 15.
    if (NeuQuantQuality < 0) {
        if (pixels < 2000) return 1;
        double s = std::nearbyint(double(pixels - 2000) * 13.0 / 148000.0 + 2.0);
        return int(std::min(30.0, std::max(1.0, s)));
    }
    int quality = std::min(NeuQuantQuality, 100);
    // Quality 100 gives 1, 50 gives trunc(14.5) + 1 = 15, and 0 gives 30; qualities above 100
    // count as 100.
    return int(std::trunc((100 - quality) / 100.0 * 29.0)) + 1;
}

}  // namespace

// A pf8p source with a palette is checked before greyness, so a grey palette source keeps its own
// palette.
TColorQuantizer::TColorQuantizer(const TImageBuffer& source, TBGRTriple* palette, int,
                                 int colorCount)
    : m_colorCount(std::clamp(colorCount, 1, 256)), m_source(source) {
    m_sourceIsGray = source.IsGrayScale();
    const TPixelFormatKind format = source.PixelFormat();
    if (format == pf8p && source.Palette()) {
        // Copies only the first m_colorCount entries of the source palette.
        std::copy_n(source.Palette(), m_colorCount, palette);
        m_mode = Mode::SourcePalette;
        m_produced = m_colorCount;
    } else if (m_sourceIsGray) {
        for (int i = 0; i < m_colorCount; ++i) {
            // Evenly spaced levels from 0: four colours give 0, 64, 128, 192.
            auto v = uint8_t(256 * i / m_colorCount);
            palette[i] = {v, v, v};
        }
        m_mode = Mode::GrayRamp;
        m_produced = m_colorCount;
    } else if (format == pf24RGB && !source.IsEmpty()) {
        CollectOrReduce(palette);
    }
}

TColorQuantizer::~TColorQuantizer() = default;

void TColorQuantizer::CollectOrReduce(TBGRTriple* palette) {
    // Distinct colours in scan order, giving up as soon as there are more than requested.
    m_exactKeys.assign(kExactSlots, kNoColor);
    m_exactIndex.assign(kExactSlots, -1);
    int found = 0;
    const int width = m_source.Width();
    // Rows stop once found passes m_colorCount, the signal set below.
    for (int y = 0; y < m_source.Height() && found <= m_colorCount; ++y) {
        const uint8_t* px = m_source.RowPointer(y);
        for (int x = 0; x < width; ++x, px += 3) {
            uint32_t rgb = PackRGB(px);
            int slot = ExactSlot(rgb);
            // Linear probing: at most 256 keys sit in 1024 slots, so an empty slot or the colour
            // itself is always reached.
            while (m_exactKeys[slot] != kNoColor && m_exactKeys[slot] != rgb)
                slot = (slot + 1) & (kExactSlots - 1);
            if (m_exactKeys[slot] == rgb) continue;
            // One more distinct colour than allowed sets found to m_colorCount + 1 and abandons
            // the exact list.
            if (found == m_colorCount) {
                ++found;
                break;
            }
            m_exactKeys[slot] = rgb;
            m_exactIndex[slot] = int16_t(found);
            palette[found] = {px[0], px[1], px[2]};
            ++found;
        }
    }
    if (found <= m_colorCount) {
        m_mode = Mode::ExactList;
        m_produced = found;
        return;
    }
    // ExactIndex is not used by the reduction modes.
    m_exactKeys.clear();
    m_exactIndex.clear();

    // Any QuantizerMethod other than 0 or 1 counts as automatic.
    bool neuQuant = QuantizerMethod == 0 || (QuantizerMethod != 1 && m_colorCount >= 128);
    if (neuQuant) {
        int64_t pixels = int64_t(width) * m_source.Height();
        m_neuQuant = std::make_unique<detail::NeuQuantNet>(m_source, m_colorCount,
                                                           SamplingFactor(pixels));
        m_neuQuant->Finish(palette);
        m_mode = Mode::NeuQuant;
        m_produced = m_colorCount;
    } else {
        m_boxes = std::make_unique<detail::BoxSplitter>(m_source, m_colorCount, palette);
        m_mode = Mode::BoxSplit;
        m_produced = m_boxes->Produced();
    }
}

// Probes from the colour's home slot until it finds the colour or an empty slot; an absent colour
// gives -1.
int TColorQuantizer::ExactIndex(uint32_t rgb) const {
    int slot = ExactSlot(rgb);
    while (m_exactKeys[slot] != kNoColor) {
        if (m_exactKeys[slot] == rgb) return m_exactIndex[slot];
        slot = (slot + 1) & (kExactSlots - 1);
    }
    return -1;
}

int TColorQuantizer::ColorIndex(int color) const {
    const int r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
    switch (m_mode) {
    case Mode::GrayRamp:
        // Only red is used: with four colours, red 200 gives 200 x 4 / 256 = 3, entry 192.
        return r * m_colorCount / 256;
    case Mode::SourcePalette: {
        // Searched even for grey palettes: their order need not be a ramp (a 16-level grey
        // palette, or one sorted by frequency), and the index must name the entry holding
        // the colour.
        const TBGRTriple* pal = m_source.Palette();
        const TBGRTriple wanted{uint8_t(b), uint8_t(g), uint8_t(r)};
        // Returns the first matching entry of all 256, whatever m_colorCount is.
        for (int i = 0; i < 256; ++i)
            if (pal[i] == wanted) return i;
        return 256;
    }
    case Mode::ExactList:
        return ExactIndex(uint32_t(color) & 0xFFFFFF);
    case Mode::NeuQuant: {
        constexpr int kCacheBits = 15;
        // Allocated on first use: 32768 slots of 8 bytes.
        if (m_searchCache.empty())
            m_searchCache.assign(size_t(1) << kCacheBits, 0);
        // Adding 1 keeps black's key apart from 0, which marks an empty slot.
        const uint64_t key = (uint64_t(uint32_t(color) & 0xFFFFFF) + 1) << 8;
        // Multiplicative hash of the colour, keeping the top 15 bits.
        uint64_t& slot = m_searchCache[(uint32_t(color & 0xFFFFFF) * 2654435761u) >> (32 - kCacheBits)];
        // Direct-mapped: a colour sharing a slot overwrites the earlier answer.
        if ((slot & ~uint64_t(0xFF)) == key)
            return int(slot & 0xFF);
        const int index = m_neuQuant->Search(b, g, r);
        slot = key | uint64_t(index & 0xFF);
        return index;
    }
    case Mode::BoxSplit:
        return m_boxes->Index(r, g, b);
    case Mode::None:
        break;
    }
    // Mode::None maps every colour to 0.
    return 0;
}

}  // namespace morvane
