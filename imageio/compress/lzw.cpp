/*
 * LZW coding shared by GIF and TIFF. LzwEncoder hashes (symbol, prefix code) pairs to find or add
 * table entries and packs codes into its output vector. LzwDecoder unpacks codes from a memory
 * buffer and rebuilds strings in 8-byte blocks. The GIF adapter gathers all data sub-blocks before
 * decoding rows in GifRowOrder order, and encodes rows in that order into 254-byte sub-blocks. The
 * TIFF adapter is called once per row, keeping an encoder or decoder in a caller-held state across
 * one strip until a final call frees it. Both coders keep their bit buffers and tables between
 * calls, so input and output may be split at any point.
 */
#include "lzw.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "bitreverse.h"
#include "streams.h"

namespace morvane {

// --- encoder ---

LzwEncoder::LzwEncoder(const LzwCodeRules& rules)
    : m_rules(rules),
      m_clear(1u << rules.MinCodeSize),
      m_firstFree(m_clear + 2),
      m_symbolMask(m_clear - 1) {
    // The Clear that the first Encode or Finish emits goes out at MinCodeSize + 1 bits, the width
    // set here.
    ClearTable();
    m_width = rules.MinCodeSize + 1;
}

void LzwEncoder::ClearTable() {
    // -1 marks an empty slot. Every real key is non-negative, and probing in Encode stops at the
    // first negative key.
    std::fill(std::begin(m_keys), std::end(m_keys), -1);
    m_nextFree = m_firstFree;
}

void LzwEncoder::PutCode(uint32_t code) {
    if (m_rules.BitOrder == LzwBitOrder::LsbFirst) {
        // LSB first: the code goes above the pending bits and whole bytes leave from the bottom.
        // Fewer than 8 bits stay between calls, so a 12-bit code never reaches past bit 20.
        m_bits |= uint64_t(code) << m_bitCount;
        m_bitCount += m_width;
        while (m_bitCount >= 8) {
            m_out.push_back(uint8_t(m_bits));
            m_bits >>= 8;
            m_bitCount -= 8;
        }
    } else {
        // MSB first: the code goes below the pending bits and each byte is the 8 bits just under
        // the new count. Bits above m_bitCount are stale and never read.
        m_bits = (m_bits << m_width) | code;
        m_bitCount += m_width;
        while (m_bitCount >= 8) {
            m_bitCount -= 8;
            m_out.push_back(uint8_t(m_bits >> m_bitCount));
        }
    }
    // The decoder adds the entry of this code only when it reads the next one, so the
    // width that follows depends on the next free code before this code's entry.
    if (m_clearPending) {
        // A Clear was just written at the old width. The decoder resets its width on reading it,
        // so the codes that follow start at MinCodeSize + 1 here too.
        m_width = m_rules.MinCodeSize + 1;
        m_clearPending = false;
    } else if (m_width < kLzwMaxBits &&
               m_nextFree >= (1u << m_width) - (m_rules.EarlyChange ? 1 : 0)) {
        // Example for GIF with MinCodeSize 8: codes stay 9 bits until m_nextFree reaches 512. With
        // EarlyChange (TIFF) the step comes at 511.
        ++m_width;
    }
}

void LzwEncoder::Encode(const uint8_t* data, size_t count) {
    // An empty call emits nothing, not even the opening Clear.
    if (count == 0)
        return;
    size_t i = 0;
    if (!m_started) {
        m_started = true;
        PutCode(m_clear);
        // The first symbol only becomes the pending string. A string is emitted once a symbol
        // arrives that does not extend it.
        m_prefix = int32_t(data[0] & m_symbolMask);
        i = 1;
    }
    // m_prefix carries the pending string's code across calls, so a string can span rows.
    int32_t prefix = m_prefix;
    for (; i < count; ++i) {
        // Symbols are masked to MinCodeSize bits; with MinCodeSize 4, byte 0x37 encodes as 7.
        const int32_t c = int32_t(data[i] & m_symbolMask);
        // Prefix codes fit 12 bits, so each (symbol, prefix) pair gets its own key. Symbol 0x41
        // after code 0x100 gives 0x41100 = 266496.
        const int32_t key = (c << kLzwMaxBits) + prefix;
        // The first probe slot is at most 4095 (the symbol is at most 255), inside the 5003 slots.
        // The pair above hashes to (0x41 << 4) ^ 0x100 = 1296.
        int slot = (c << 4) ^ prefix;
        if (m_keys[slot] == key) {
            prefix = m_codes[slot];
            continue;
        }
        if (m_keys[slot] >= 0) {
            // Collisions probe downwards with wraparound, by a step that depends on the first
            // slot. From 1296 the step is 3707, so the next slot is 1296 - 3707 + 5003 = 2592.
            // Slot 0 would step by 5003 and land on itself, so it steps by 1.
            const int step = slot == 0 ? 1 : kHashSize - slot;
            bool found = false;
            do {
                slot -= step;
                if (slot < 0)
                    slot += kHashSize;
                if (m_keys[slot] == key) {
                    found = true;
                    break;
                }
            } while (m_keys[slot] >= 0);
            if (found) {
                prefix = m_codes[slot];
                continue;
            }
        }
        // The pair is absent, so the pending string is emitted. `slot` is left on the empty slot
        // where the probing stopped, and the new entry goes there.
        PutCode(uint32_t(prefix));
        // At ClearAt the table is emptied and Clear follows the code just written. m_clearPending
        // makes PutCode send that Clear at the current width, then drop the width.
        if (m_nextFree < uint32_t(m_rules.ClearAt)) {
            m_codes[slot] = uint16_t(m_nextFree++);
            m_keys[slot] = key;
        } else {
            ClearTable();
            m_clearPending = true;
            PutCode(m_clear);
        }
        // The symbol that did not extend the string starts the next one.
        prefix = c;
    }
    m_prefix = prefix;
}

void LzwEncoder::Finish() {
    // With no symbols ever encoded, the stream is just Clear and End.
    if (!m_started) {
        m_started = true;
        PutCode(m_clear);
    } else {
        // The width PutCode leaves after this code is the one the decoder reaches after reading
        // it, so End is read at the same width.
        PutCode(uint32_t(m_prefix));
    }
    PutCode(m_clear + 1);
    // The last partial byte is padded with zero bits: above the code bits when LSB first, below
    // them when MSB first.
    if (m_bitCount > 0) {
        if (m_rules.BitOrder == LzwBitOrder::LsbFirst)
            m_out.push_back(uint8_t(m_bits));
        else
            m_out.push_back(uint8_t(m_bits << (8 - m_bitCount)));
        m_bitCount = 0;
    }
}

// --- decoder ---

LzwDecoder::LzwDecoder(const LzwCodeRules& rules)
    : m_rules(rules),
      m_clear(1u << rules.MinCodeSize),
      m_end(m_clear + 1),
      m_firstFree(m_clear + 2) {
    // Codes below m_firstFree (literals plus Clear and End) are one-byte strings of their own
    // value. Entries from m_firstFree on are overwritten as decoding re-adds them after each
    // Clear.
    for (uint32_t code = 0; code < m_firstFree; ++code) {
        m_prefix[code] = 0;
        m_length[code] = 1;
        std::memset(m_tail[code], 0, kLzwBlock);
        // Only the low 8 bits are kept, so with MinCodeSize 9 the symbol 300 decodes as 44.
        m_tail[code][0] = uint8_t(code);
        m_first[code] = uint8_t(code);
    }
    Reset();
}

// A new input restarts the bit reader but keeps the table, the width and the state.
void LzwDecoder::SetInput(const uint8_t* data, size_t size) {
    m_data = data;
    m_size = size;
    m_pos = 0;
    m_bits = 0;
    m_bitCount = 0;
}

void LzwDecoder::Reset() {
    m_width = m_rules.MinCodeSize + 1;
    m_nextFree = m_firstFree;
    // growAt is the next-free value at which the width grows. It is 512 for MinCodeSize 8, or 511
    // with EarlyChange.
    m_growAt = (1 << m_width) - (m_rules.EarlyChange ? 1 : 0);
    // Reset leaves m_state and any carried string alone. Only construction and a Clear code call
    // it.
    m_previous = -1;
}

void LzwDecoder::WriteString(uint32_t code, uint8_t* target) const {
    // The last block first (it may spill past the string's end), then whole blocks
    // backwards, each over the previous block's spill.
    uint8_t* end = target + m_length[code];
    // This is the number of bytes in use in the last block, 1..8. For a 19-byte string it is (18 &
    // 7) + 1 = 3. The tail block goes to target[16..24), spilling 5 bytes, then the prefix chain
    // fills target[8..16) and target[0..8).
    const uint32_t tail = ((m_length[code] - 1u) & (kLzwBlock - 1)) + 1;
    end -= tail;
    std::memcpy(end, m_tail[code], kLzwBlock);
    // A prefix string's length is a multiple of 8, so each earlier block is full and the loop ends
    // exactly at target.
    while (end > target) {
        code = m_prefix[code];
        end -= kLzwBlock;
        std::memcpy(end, m_tail[code], kLzwBlock);
    }
}

size_t LzwDecoder::Decode(uint8_t* out, size_t count) {
    // Each bit order has its own instantiation of DecodeIn, so the per-code loop holds no test of
    // it.
    return m_rules.BitOrder == LzwBitOrder::LsbFirst ? DecodeIn<LzwBitOrder::LsbFirst>(out, count)
                                                     : DecodeIn<LzwBitOrder::MsbFirst>(out, count);
}

template <LzwBitOrder Order>
size_t LzwDecoder::DecodeIn(uint8_t* out, size_t count) {
    size_t done = 0;
    // A string cut short by the previous call is handed out first. If it still does not fit, done
    // reaches count and the loop below does not run.
    if (m_carryPos < m_carryEnd) {
        const size_t n = std::min<size_t>(count, m_carryEnd - m_carryPos);
        std::memcpy(out, m_carry + m_carryPos, n);
        m_carryPos += uint32_t(n);
        done = n;
    }
    // The hot state in locals (the output's bytes may alias any member); written back on
    // every way out.
    uint64_t bits = m_bits;
    int bitCount = m_bitCount;
    size_t pos = m_pos;
    int width = m_width;
    int growAt = m_growAt;
    uint32_t nextFree = m_nextFree;
    int32_t previous = m_previous;
    State state = m_state;
    const uint8_t* const data = m_data;
    const size_t size = m_size;
    const uint32_t clear = m_clear, end = m_end;
    const int early = m_rules.EarlyChange ? 1 : 0;
    while (done < count && state == State::Running) {
        if (bitCount < width) {
            // With at least 8 bytes left, all of the at most 7 bytes read next exist.
            if (pos + 8 <= size) {
                // Whole bytes up to 56 bits at once.
                const int take = (63 - bitCount) >> 3;
                for (int i = 0; i < take; ++i) {
                    if constexpr (Order == LzwBitOrder::LsbFirst)
                        bits |= uint64_t(data[pos + size_t(i)]) << (bitCount + 8 * i);
                    else
                        bits = (bits << 8) | data[pos + size_t(i)];
                }
                pos += size_t(take);
                bitCount += 8 * take;
            } else {
                // Near the end bytes come one at a time; bitCount <= 56 keeps each shift within 64
                // bits.
                while (bitCount <= 56 && pos < size) {
                    if constexpr (Order == LzwBitOrder::LsbFirst)
                        bits |= uint64_t(data[pos++]) << bitCount;
                    else
                        bits = (bits << 8) | data[pos++];
                    bitCount += 8;
                }
                if (bitCount < width) {
                    // Decoding stops with OutOfData. Nothing sets m_state back to Running, so
                    // later calls decode nothing more.
                    state = State::OutOfData;
                    break;
                }
            }
        }
        uint32_t code;
        bitCount -= width;
        // LSB first takes the lowest bits and shifts them out. MSB first takes the width bits just
        // below the new bitCount.
        if constexpr (Order == LzwBitOrder::LsbFirst) {
            code = uint32_t(bits) & ((1u << width) - 1);
            bits >>= width;
        } else {
            code = uint32_t(bits >> bitCount) & ((1u << width) - 1);
        }
        if (code == clear) {
            // Reset changes the members, so the locals are reloaded from them.
            Reset();
            width = m_width;
            growAt = m_growAt;
            nextFree = m_nextFree;
            previous = -1;
            continue;
        }
        if (code == end) {
            state = State::Ended;
            // GifLzwDecode uses this to tell End coming right after a Clear (or as the first code)
            // from a normal ending.
            m_endedAfterClear = previous < 0;
            break;
        }
        if (previous < 0) {
            // The first code after a Clear stands alone; one that names no entry yet is
            // read as 0 rather than refused (written by some old encoders).
            if (code >= nextFree)
                code = 0;
            // Right after a Clear every code below nextFree is a one-byte string, so exactly one
            // byte is written.
            out[done++] = m_tail[code][0];
            previous = int32_t(code);
            continue;
        }
        // A full table must be cleared before any further code (unless the rules let it
        // stay full).
        const bool full = nextFree >= uint32_t(kLzwTableSize);
        // code == nextFree names the string this very code defines; anything higher names nothing.
        // A full table means nextFree is 4096, above every 12-bit code, so only the Clear rule can
        // fail there.
        if (code > nextFree || (full && !m_rules.FullTableStays)) {
            state = State::Failed;
            break;
        }
        if (!full) {
            // The previous string followed by the first symbol of this one; code ==
            // nextFree is the string being added, whose first symbol is the previous one's.
            const auto prefix = uint32_t(previous);
            const uint8_t symbol = code < nextFree ? m_first[code] : m_first[prefix];
            // When code == nextFree, `added` is that code, so the string written below is the one
            // built here.
            const uint32_t added = nextFree++;
            const uint32_t length = m_length[prefix];
            // If the prefix's last block has room, the new string copies that block, appends its
            // symbol and shares the prefix's chain (length 5 gives 6). If the block is full, the
            // symbol opens a new block chained to the prefix (length 8 gives 9).
            const uint32_t used = ((length - 1u) & (kLzwBlock - 1)) + 1;
            if (used < kLzwBlock) {
                std::memcpy(m_tail[added], m_tail[prefix], kLzwBlock);
                m_tail[added][used] = symbol;
                m_prefix[added] = m_prefix[prefix];
            } else {
                std::memset(m_tail[added], 0, kLzwBlock);
                m_tail[added][0] = symbol;
                m_prefix[added] = uint16_t(prefix);
            }
            m_first[added] = m_first[prefix];
            m_length[added] = uint16_t(length + 1);
            // Example for TIFF at width 9 with growAt 511: adding entry 510 makes nextFree 511, so
            // codes become 10 bits and growAt becomes 1023.
            if (width < kLzwMaxBits && int(nextFree) >= growAt) {
                ++width;
                growAt = (1 << width) - early;
            }
        }
        // A full table kept under FullTableStays adds nothing, but this code still becomes the
        // previous string.
        previous = int32_t(code);

        const uint32_t length = m_length[code];
        // Writing in place needs room for the string plus up to 7 bytes of spill. Otherwise the
        // string goes through m_carry, which fits the longest string (one byte per entry added,
        // under 4096) plus its spill.
        if (length + (kLzwBlock - 1) <= count - done) {
            WriteString(code, out + done);
            done += length;
        } else {
            WriteString(code, m_carry);
            const size_t n = std::min<size_t>(length, count - done);
            std::memcpy(out + done, m_carry, n);
            done += n;
            // The rest is handed out by the next call; done == count here, so the loop ends.
            if (n < length) {
                m_carryPos = uint32_t(n);
                m_carryEnd = length;
            }
        }
    }
    m_bits = bits;
    m_bitCount = bitCount;
    m_pos = pos;
    m_width = width;
    m_growAt = growAt;
    m_nextFree = nextFree;
    m_previous = previous;
    m_state = state;
    return done;
}

// --- GIF adapter ---

namespace {

// Each sub-block's length byte is followed by at most this many code bytes.
constexpr size_t kGifSubBlock = 254;

// The code bytes gathered so far, written as sub-blocks of 254 bytes (all of them, the
// last one shorter, when `final`).
bool WriteSubBlocks(TStream& stream, std::vector<uint8_t>& codes, bool final) {
    // With 600 pending bytes and not final, 508 bytes go out as two blocks and 92 are kept. When
    // final, the blocks are 254, 254 and 92.
    const size_t whole = final ? codes.size() : codes.size() / kGifSubBlock * kGifSubBlock;
    if (whole == 0)
        return true;
    std::vector<uint8_t> blocks;
    blocks.reserve(whole + whole / kGifSubBlock + 2);
    for (size_t at = 0; at < whole; at += kGifSubBlock) {
        const size_t n = std::min(kGifSubBlock, whole - at);
        blocks.push_back(uint8_t(n));
        blocks.insert(blocks.end(), codes.begin() + ptrdiff_t(at),
                      codes.begin() + ptrdiff_t(at + n));
    }
    // The written bytes leave the encoder's output, which then holds only what a later call
    // writes.
    codes.erase(codes.begin(), codes.begin() + ptrdiff_t(whole));
    return stream.WriteExact(blocks.data(), blocks.size());
}

// Interlace pass p starts at row kPassStart[p] and steps by kPassStep[p].
constexpr int32_t kPassStart[4] = {0, 4, 2, 1};
constexpr int32_t kPassStep[4] = {8, 8, 4, 2};

}  // namespace

GifRowOrder::GifRowOrder(int32_t height, bool interlaced)
    : m_height(height), m_row(0), m_step(interlaced ? 8 : 1), m_pass(0), m_interlaced(interlaced) {}

int32_t GifRowOrder::Next() {
    for (;;) {
        if (m_row < m_height) {
            const int32_t row = m_row;
            m_row += m_step;
            return row;
        }
        // A pass whose start lies past the height yields nothing and the loop moves on. Height 5
        // interlaced gives rows 0, 4, 2, 1, 3, then -1.
        if (!m_interlaced || m_pass >= 3)
            return -1;
        ++m_pass;
        m_row = kPassStart[m_pass];
        m_step = kPassStep[m_pass];
    }
}

void GifLzwDecode(TStream& stream, int32_t height, int32_t width, bool interlaced, uint8_t* dest) {
    const int64_t start = stream.Position();
    uint8_t codeSize = 0;
    if (!stream.ReadExact(&codeSize, 1) || codeSize < 2 || codeSize > 9) {
        stream.Seek(start);
        return;
    }
    // All sub-blocks in one piece: never more than the stream holds.
    std::vector<uint8_t> data;
    for (;;) {
        uint8_t length = 0;
        // A zero length byte is the terminator; a failed read also ends the data.
        if (!stream.ReadExact(&length, 1) || length == 0)
            break;
        const size_t old = data.size();
        data.resize(old + length);
        const size_t got = stream.Read(data.data() + old, length);
        // A sub-block cut short by the stream's end keeps the bytes that arrived.
        if (got < length) {
            data.resize(old + got);
            break;
        }
    }
    if (data.empty())
        return;

    // LzwDecoder holds about 57 KB of tables and lives on the heap.
    auto decoder = std::make_unique<LzwDecoder>(kGifLzwRules(codeSize));
    decoder->SetInput(data.data(), data.size());
    const size_t rowLength = size_t(std::max(width, 0));
    GifRowOrder rows(height, interlaced);
    // Rows go through a buffer: the decoder may write past what it decodes, and once the
    // codes stop the remaining pixels keep their value.
    std::vector<uint8_t> decoded(rowLength);
    for (int32_t row; (row = rows.Next()) >= 0;) {
        const size_t n = decoder->Decode(decoded.data(), rowLength);
        std::memcpy(dest + size_t(row) * rowLength, decoded.data(), n);
        // A short row means the decoder stopped. Its decoded part was copied, and the remaining
        // rows keep their values.
        if (n < rowLength)
            break;
    }
    const LzwDecoder::State state = decoder->GetState();
    // Whole code bytes left unread after an immediate Clear-End also rewind the stream. Otherwise
    // it stays after the terminator, or wherever reading stopped.
    if (state == LzwDecoder::State::Failed ||
        (state == LzwDecoder::State::Ended && decoder->EndedAfterClear() &&
         decoder->BytesLeft() > 0))
        stream.Seek(start);
}

bool GifLzwEncode(TStream& stream, int32_t height, int32_t width, bool interlaced,
                  const uint8_t* source, int32_t bitsPerPixel) {
    // bitsPerPixel 1 still uses code size 2, and values above 8 are cut to 8; the encoder masks
    // symbols to that many bits.
    const int codeSize = std::clamp(bitsPerPixel, 2, 8);
    const uint8_t codeSizeByte = uint8_t(codeSize);
    if (!stream.WriteExact(&codeSizeByte, 1))
        return false;
    // LzwEncoder holds about 30 KB of hash tables and lives on the heap.
    auto encoder = std::make_unique<LzwEncoder>(kGifLzwRules(codeSize));
    std::vector<uint8_t>& codes = encoder->Output();
    const size_t rowLength = size_t(std::max(width, 0));
    // Code bytes go out in whole sub-blocks once 64 KB have gathered, so only the final sub-block
    // can be short.
    constexpr size_t kFlushAt = 64 * 1024;
    GifRowOrder rows(height, interlaced);
    for (int32_t row; (row = rows.Next()) >= 0;) {
        encoder->Encode(source + size_t(row) * rowLength, rowLength);
        if (codes.size() >= kFlushAt && !WriteSubBlocks(stream, codes, false))
            return false;
    }
    encoder->Finish();
    const uint8_t terminator = 0;
    return WriteSubBlocks(stream, codes, true) && stream.WriteExact(&terminator, 1);
}

// --- TIFF adapter ---

namespace {

constexpr size_t kTiffChunk = 254;

}  // namespace

bool TiffLzwEncode(const uint8_t* data, size_t count, TStream& stream,
                   std::unique_ptr<LzwEncoder>& state) {
    // The first call of a strip creates the encoder; its first Encode or Finish emits Clear.
    if (!state)
        state = std::make_unique<LzwEncoder>(kTiffLzwRules);
    std::vector<uint8_t>& codes = state->Output();
    const bool final = data == nullptr;
    if (final)
        state->Finish();
    else
        state->Encode(data, count);
    // Only whole 254-byte chunks are written while encoding; the final call writes everything
    // left.
    const size_t n = final ? codes.size() : codes.size() / kTiffChunk * kTiffChunk;
    bool ok = true;
    if (n > 0) {
        ok = stream.WriteExact(codes.data(), n);
        codes.erase(codes.begin(), codes.begin() + ptrdiff_t(n));
    }
    if (final)
        state.reset();
    return ok;
}

const uint8_t* TiffLzwDecode(const uint8_t* strip, size_t stripSize, size_t rowBytes,
                             std::unique_ptr<TiffLzwDecodeState>& state, int fillOrder) {
    if (!strip) {
        state.reset();
        return nullptr;
    }
    if (!state) {
        // Files of libtiff before 5.0 hold the older LZW: codes least significant bit
        // first and no early change. Their strips open with Clear as 0x00 0x01 (or 0x03);
        // a TIFF 6.0 strip opens with 0x80.
        const auto byteAt = [&](size_t i) {
            return fillOrder == 2 ? kBitReverse[strip[i]] : strip[i];
        };
        // The test looks at the bytes as the decoder will see them, after bit reversal for fill
        // order 2.
        const bool oldStyle = stripSize >= 2 && byteAt(0) == 0 && (byteAt(1) & 1) != 0;
        state = std::make_unique<TiffLzwDecodeState>(oldStyle ? kTiffOldLzwRules : kTiffLzwRules);
        const uint8_t* input = strip;
        // With fill order 2 the decoder reads a reversed copy owned by the state. Otherwise it
        // reads `strip` itself on every later call.
        if (fillOrder == 2) {
            state->Reversed.resize(stripSize);
            for (size_t i = 0; i < stripSize; ++i)
                state->Reversed[i] = kBitReverse[strip[i]];
            input = state->Reversed.data();
        }
        state->Decoder.SetInput(input, stripSize);
    }
    state->Row.resize(rowBytes);
    const size_t n = state->Decoder.Decode(state->Row.data(), rowBytes);
    if (n < rowBytes) {
        if (state->Decoder.GetState() == LzwDecoder::State::Failed)
            return nullptr;
        // Decode may have written over the rest of Row, so the undecoded part is zeroed here.
        std::fill(state->Row.begin() + ptrdiff_t(n), state->Row.end(), uint8_t(0));
    }
    return state->Row.data();
}

GifLzwDecompressFunc DefaultGifLzwDecompress = GifLzwDecode;
GifLzwCompressFunc DefaultGifLzwCompress = GifLzwEncode;
TiffLzwDecompressFunc DefaultTiffLzwDecompress = TiffLzwDecode;
TiffLzwCompressFunc DefaultTiffLzwCompress = TiffLzwEncode;

}  // namespace morvane
