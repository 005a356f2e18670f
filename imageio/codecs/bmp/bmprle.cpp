#include "bmprle.h"

#include <algorithm>

namespace morvane {

namespace {

constexpr int kMaxRun = 255;

// The encoders share one scan; only what a run or a group of literals becomes differs.
struct RleOutput {
    virtual ~RleOutput() = default;
    virtual void Run(int length, uint8_t index, std::vector<uint8_t>& out) const = 0;
    virtual void Literals(std::span<const uint8_t> indices, std::vector<uint8_t>& out) const = 0;
};

struct Rle8Output final : RleOutput {
    void Run(int length, uint8_t index, std::vector<uint8_t>& out) const override {
        out.push_back(uint8_t(length));
        out.push_back(index);
    }
    void Literals(std::span<const uint8_t> v, std::vector<uint8_t>& out) const override {
        // Absolute mode needs at least 3 pixels (00 01 and 00 02 are escapes).
        if (v.size() < 3) {
            for (uint8_t index : v)
                Run(1, index, out);
            return;
        }
        out.push_back(0);
        out.push_back(uint8_t(v.size()));
        out.insert(out.end(), v.begin(), v.end());
        if (v.size() % 2)
            out.push_back(0);  // absolute runs end on a 16-bit boundary
    }
};

struct Rle4Output final : RleOutput {
    void Run(int length, uint8_t index, std::vector<uint8_t>& out) const override {
        const uint8_t v = index & 0x0F;
        out.push_back(uint8_t(length));
        out.push_back(uint8_t(v << 4 | v));
    }
    void Literals(std::span<const uint8_t> v, std::vector<uint8_t>& out) const override {
        if (v.size() == 1) {
            out.push_back(1);
            out.push_back(uint8_t((v[0] & 0x0F) << 4));
            return;
        }
        if (v.size() == 2) {
            out.push_back(2);
            out.push_back(uint8_t((v[0] & 0x0F) << 4 | (v[1] & 0x0F)));
            return;
        }
        out.push_back(0);
        out.push_back(uint8_t(v.size()));
        const size_t packed = (v.size() + 1) / 2;
        for (size_t i = 0; i < v.size(); i += 2) {
            const uint8_t low = i + 1 < v.size() ? v[i + 1] & 0x0F : 0;
            out.push_back(uint8_t((v[i] & 0x0F) << 4 | low));
        }
        if (packed % 2)
            out.push_back(0);
    }
};

void EncodeRow(std::span<const uint8_t> v, const RleOutput& output, std::vector<uint8_t>& out) {
    const size_t n = v.size();
    size_t a = 0, p = 0;
    auto flush = [&] {
        while (a < p) {
            const size_t k = std::min<size_t>(p - a, kMaxRun);
            output.Literals(v.subspan(a, k), out);
            a += k;
        }
    };
    while (p < n) {
        if (p - a > kMaxRun)
            flush();
        if (p + 1 == n || v[p] != v[p + 1]) {
            ++p;
            continue;
        }
        flush();
        size_t run = 1;
        while (p + run < n && run < kMaxRun && v[p + run] == v[p])
            ++run;
        output.Run(int(run), v[p], out);
        p += run;
        a = p;
    }
    flush();
    out.push_back(0);
    out.push_back(0);
}

}  // namespace

void EncodeRle8Row(std::span<const uint8_t> indices, std::vector<uint8_t>& out) {
    EncodeRow(indices, Rle8Output{}, out);
}

void EncodeRle4Row(std::span<const uint8_t> indices, std::vector<uint8_t>& out) {
    EncodeRow(indices, Rle4Output{}, out);
}

bool DecodeBmpRle(std::span<const uint8_t> data, bool rle4, int width, int rows,
                  const std::function<bool(int, std::span<const uint8_t>)>& emitRow) {
    if (width <= 0 || rows <= 0)
        return true;
    std::vector<uint8_t> row(size_t(width), 0);
    int k = 0;  // stored row being filled
    int x = 0;  // column, at most width (every move is limited there)
    bool cancelled = false;
    auto nextRow = [&] {
        if (!emitRow(k, row))
            cancelled = true;
        std::fill(row.begin(), row.end(), uint8_t(0));
        ++k;
        return !cancelled;
    };
    auto put = [&](uint8_t index) {
        if (x < width) {
            row[size_t(x++)] = index;
        } else if (!rle4) {
            row[size_t(width - 1)] = index;  // RLE8 piles overlong runs on the last column
        }
    };

    size_t i = 0;
    bool ended = false;  // end of bitmap, or a move past the last row
    while (k < rows && !ended) {
        if (data.size() - i < 2)
            break;
        const uint8_t count = data[i], value = data[i + 1];
        i += 2;
        if (count > 0) {
            for (int j = 0; j < count; ++j)
                put(rle4 ? Nibble(value, j) : value);
            continue;
        }
        switch (value) {
            case 0:  // end of line
                if (!nextRow())
                    return true;
                x = 0;
                break;
            case 1:  // end of bitmap
                ended = true;
                break;
            case 2: {  // delta: right by dx, down by dy stored rows
                if (data.size() - i < 2) {
                    i = data.size();
                    break;
                }
                const int dx = data[i], dy = data[i + 1];
                i += 2;
                for (int step = 0; step < dy && k < rows; ++step) {
                    if (!nextRow())
                        return true;
                }
                if (k >= rows)
                    ended = true;
                x = std::min(x + dx, width);
                break;
            }
            default: {  // absolute run of `value` indices, padded to a 16-bit boundary
                const size_t bytes = rle4 ? (size_t(value) + 1) / 2 : value;
                if (data.size() - i < bytes) {
                    i = data.size();
                    break;
                }
                for (int j = 0; j < value; ++j)
                    put(rle4 ? Nibble(data[i + size_t(j) / 2], j) : data[i + size_t(j)]);
                i += bytes + bytes % 2;
                i = std::min(i, data.size());
                break;
            }
        }
    }
    // Data that stops after the last row's last pixel lacks only its end of line;
    // anywhere earlier, it is cut.
    const bool complete = ended || k >= rows || (k == rows - 1 && x >= width);
    while (k < rows) {
        if (!nextRow())
            break;
    }
    return complete;
}

}  // namespace morvane
