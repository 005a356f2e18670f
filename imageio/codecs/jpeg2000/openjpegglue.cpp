#include "openjpegglue.h"

#include <openjpeg.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <sstream>
#include <vector>

#include "byteorder.h"
#include "streams.h"

namespace morvane {

namespace {

constexpr OPJ_SIZE_T kStreamBuffer = 1 << 16;
constexpr int kResolutions = 6;  // the library's default number of resolution levels

// --- the library's messages: kept for the caller, never printed ---

struct Messages {
    std::string LastError;
};

void OnError(const char* message, void* data) {
    auto* messages = static_cast<Messages*>(data);
    messages->LastError = message ? message : "";
    while (!messages->LastError.empty() && messages->LastError.back() == '\n')
        messages->LastError.pop_back();
}

void OnQuiet(const char*, void*) {}

void RouteMessages(opj_codec_t* codec, Messages& messages) {
    opj_set_error_handler(codec, OnError, &messages);
    opj_set_warning_handler(codec, OnQuiet, nullptr);
    opj_set_info_handler(codec, OnQuiet, nullptr);
}

// --- the library's stream bound to ours; no exception crosses back into C ---

struct Binding {
    TStream* Stream = nullptr;
    int64_t Start = 0;  // our position of the library's offset 0
    Messages* Log = nullptr;

    void Failed(const std::exception& e) { Log->LastError = e.what(); }
};

OPJ_SIZE_T ReadFn(void* buffer, OPJ_SIZE_T count, void* data) {
    auto* b = static_cast<Binding*>(data);
    try {
        const size_t got = b->Stream->Read(buffer, count);
        return got == 0 ? OPJ_SIZE_T(-1) : got;  // -1: the end of the data
    } catch (const std::exception& e) {
        b->Failed(e);
        return OPJ_SIZE_T(-1);
    }
}

OPJ_SIZE_T WriteFn(void* buffer, OPJ_SIZE_T count, void* data) {
    auto* b = static_cast<Binding*>(data);
    try {
        const size_t put = b->Stream->Write(buffer, count);
        return put == count ? put : OPJ_SIZE_T(-1);
    } catch (const std::exception& e) {
        b->Failed(e);
        return OPJ_SIZE_T(-1);
    }
}

OPJ_BOOL SeekFn(OPJ_OFF_T offset, void* data) {
    auto* b = static_cast<Binding*>(data);
    try {
        const int64_t target = b->Start + int64_t(offset);
        return offset >= 0 && b->Stream->Seek(target) == target;
    } catch (const std::exception& e) {
        b->Failed(e);
        return OPJ_FALSE;
    }
}

OPJ_OFF_T SkipFn(OPJ_OFF_T count, void* data) {
    auto* b = static_cast<Binding*>(data);
    try {
        const int64_t from = b->Stream->Position();
        const int64_t target = from + int64_t(count);
        if (target < b->Start || b->Stream->Seek(target) != target)
            return -1;
        return count;
    } catch (const std::exception& e) {
        b->Failed(e);
        return -1;
    }
}

struct StreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using StreamPtr = std::unique_ptr<opj_stream_t, StreamDeleter>;
using CodecPtr = std::unique_ptr<opj_codec_t, CodecDeleter>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDeleter>;

StreamPtr BindStream(Binding& binding, bool input) {
    StreamPtr stream(opj_stream_create(kStreamBuffer, input ? OPJ_TRUE : OPJ_FALSE));
    if (!stream)
        return stream;
    opj_stream_set_user_data(stream.get(), &binding, nullptr);
    if (input) {
        opj_stream_set_user_data_length(
            stream.get(), OPJ_UINT64(std::max<int64_t>(binding.Stream->Size() - binding.Start, 0)));
        opj_stream_set_read_function(stream.get(), ReadFn);
    } else {
        opj_stream_set_write_function(stream.get(), WriteFn);
    }
    opj_stream_set_skip_function(stream.get(), SkipFn);
    opj_stream_set_seek_function(stream.get(), SeekFn);
    return stream;
}

OPJ_CODEC_FORMAT CodecOf(J2kFormat format) {
    return format == J2kFormat::Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K;
}

void UseEveryCore(opj_codec_t* codec) {
    if (opj_has_thread_support())
        opj_codec_set_threads(codec, opj_get_num_cpus());
}

J2kColourSpace ColourSpaceOf(OPJ_COLOR_SPACE space) {
    switch (space) {
        case OPJ_CLRSPC_UNSPECIFIED:
            return J2kColourSpace::Unspecified;
        case OPJ_CLRSPC_SRGB:
            return J2kColourSpace::Rgb;
        case OPJ_CLRSPC_GRAY:
            return J2kColourSpace::Grey;
        case OPJ_CLRSPC_SYCC:
            return J2kColourSpace::YCbCr;
        default:
            return J2kColourSpace::Other;
    }
}

void Describe(const opj_image_t& image, J2kImage& out) {
    out.X0 = image.x0;
    out.Y0 = image.y0;
    out.X1 = image.x1;
    out.Y1 = image.y1;
    out.ColourSpace = ColourSpaceOf(image.color_space);
    out.IccProfile = image.icc_profile_buf && image.icc_profile_len > 0;
    out.Components.clear();
    for (OPJ_UINT32 i = 0; i < image.numcomps && image.comps; ++i) {
        const opj_image_comp_t& c = image.comps[i];
        J2kComponent comp;
        comp.Dx = c.dx;
        comp.Dy = c.dy;
        comp.X0 = c.x0;
        comp.Y0 = c.y0;
        comp.Width = c.w;
        comp.Height = c.h;
        comp.Precision = c.prec;
        comp.Signed = c.sgnd != 0;
        comp.Alpha = c.alpha != 0;
        comp.Data = c.data;
        out.Components.push_back(comp);
    }
}

// The writer's option string, as JasPer takes it: "rate=R" (a fraction of the
// uncompressed size) and "prg=lrcp" or "prg=rlcp".
struct EncodeOptions {
    double Rate = 1.0;
    OPJ_PROG_ORDER Progression = OPJ_LRCP;
};

bool ParseOptions(const std::string& text, EncodeOptions& options, std::string& message) {
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        if (word.starts_with("rate=")) {
            const char* first = word.data() + 5;
            const char* last = word.data() + word.size();
            double rate = 0;
            const auto [end, error] = std::from_chars(first, last, rate);
            if (error != std::errc() || end != last || !std::isfinite(rate)) {
                message = "bad rate option: " + word;
                return false;
            }
            options.Rate = rate;
        } else if (word == "prg=lrcp") {
            options.Progression = OPJ_LRCP;
        } else if (word == "prg=rlcp") {
            options.Progression = OPJ_RLCP;
        } else {
            message = "unknown option: " + word;
            return false;
        }
    }
    return true;
}

// --- a cheap look at the tile grid before the library reads the main header ---

// The library sets up coding parameters for every tile of the grid the SIZ segment
// declares (several KB each) while reading the main header, before anything else can
// refuse the file. It divides in signed 32-bit arithmetic, so tile fields of 2^31 and
// above can turn a one-tile grid into tens of thousands of tiles. Every tile needs at
// least one tile-part header (SOT and SOD, 14 bytes), so a grid of more tiles than the
// code stream could introduce is refused before the library sees it.
constexpr uint64_t kFreeTiles = 4096;
constexpr uint64_t kTilePartHeaderBytes = 14;

// Tiles along one axis: the larger of the standard's count and the library's signed one.
uint64_t TilesAlong(uint32_t size, uint32_t tileOffset, uint32_t tileSize) {
    if (tileSize == 0)
        return 0;
    uint64_t tiles =
        size > tileOffset ? (uint64_t(size - tileOffset) + tileSize - 1) / tileSize : 0;
    const auto span = int32_t(size - tileOffset);
    const auto step = int32_t(tileSize);
    const auto numerator = int32_t(uint32_t(span) + uint32_t(step) - 1u);
    if (!(numerator == INT32_MIN && step == -1)) {
        const int32_t wrapped = numerator / step;
        if (wrapped > 0)
            tiles = std::max(tiles, uint64_t(wrapped));
    }
    return tiles;
}

// The code stream's extent: the stream from `start`, or a JP2 file's "jp2c" box. False
// when the boxes cannot be followed (the library then judges the file).
bool FindCodeStream(TStream& stream, int64_t start, J2kFormat format, int64_t& begin,
                    int64_t& end) {
    end = stream.Size();
    begin = start;
    if (format != J2kFormat::Jp2)
        return true;
    while (begin + 8 <= end) {
        stream.Seek(begin);
        uint8_t box[16];
        if (!stream.ReadExact(box, 8))
            return false;
        uint64_t length = Be32(box);
        int64_t header = 8;
        if (length == 1) {
            if (!stream.ReadExact(box + 8, 8))
                return false;
            length = uint64_t(Be32(box + 8)) << 32 | Be32(box + 12);
            header = 16;
        } else if (length == 0) {
            length = uint64_t(end - begin);
        }
        if (length < uint64_t(header) || length > uint64_t(end - begin))
            return false;
        if (std::memcmp(box + 4, "jp2c", 4) == 0) {
            end = begin + int64_t(length);
            begin += header;
            return true;
        }
        begin += int64_t(length);
    }
    return false;
}

// The code stream lies in [begin, end).
bool TileGridFitsData(TStream& stream, int64_t begin, int64_t end) {
    if (end - begin < 44)
        return true;
    stream.Seek(begin);
    uint8_t head[44];  // SOC, SIZ marker and length, Rsiz, then the eight grid fields
    if (!stream.ReadExact(head, sizeof head) || head[0] != 0xFF || head[1] != 0x4F ||
        head[2] != 0xFF || head[3] != 0x51)
        return true;
    const uint32_t xSize = Be32(head + 8), ySize = Be32(head + 12);
    const uint32_t xTile = Be32(head + 24), yTile = Be32(head + 28);
    const uint32_t xTileOffset = Be32(head + 32), yTileOffset = Be32(head + 36);
    const uint64_t across = TilesAlong(xSize, xTileOffset, xTile);
    const uint64_t down = TilesAlong(ySize, yTileOffset, yTile);
    // Both counts stay below 2^32, so the product cannot overflow.
    const uint64_t tiles = across * down;
    return tiles <= kFreeTiles || tiles <= uint64_t(end - begin) / kTilePartHeaderBytes;
}

// --- high-throughput code-blocks ---

// The platform's library decodes high-throughput (HT) code-blocks with assertions that
// crafted block data reaches, and a failed assertion ends the whole process, not the
// load: so code streams whose COD or COC segments choose the HT block coder are refused.
// The library reads those segments in the main header and in every tile-part header,
// and finds tile-parts through lengths that a file may set to anything; so a header walk
// starts at every SOT marker anywhere in the data, and at every SOC followed by SIZ. The
// block coders never put a byte above 0x8F after 0xFF, so in a sound file these are
// exactly the headers the library reads.
class HtSearch {
public:
    // The code stream lies in [begin, end).
    HtSearch(TStream& stream, int64_t begin, int64_t end)
        : m_stream(stream),
          m_begin(begin),
          m_end(end),
          m_budget(uint64_t(end - begin) / 2 + 4096) {}

    // True when some header chooses the HT block coder, or when crafted data makes the
    // walks longer than any sound file could (every segment a walk visits is then its own).
    bool Found() {
        constexpr int64_t kChunk = 1 << 20;
        constexpr int64_t kOverlap = 3;  // a candidate's first four bytes stay in one chunk
        for (int64_t start = m_begin; start < m_end;) {
            const int64_t length = std::min(kChunk, m_end - start);
            m_chunk.resize(size_t(length));
            m_stream.Seek(start);
            if (!m_stream.ReadExact(m_chunk.data(), m_chunk.size()))
                return false;  // the library meets the same short read
            m_chunkStart = start;
            const bool last = start + length == m_end;
            const int64_t scanned = last ? length : length - kOverlap;
            for (int64_t i = 0; i < scanned; ++i) {
                if (m_chunk[size_t(i)] != 0xFF || i + 1 >= length)
                    continue;
                const uint8_t next = m_chunk[size_t(i) + 1];
                const bool sot = next == 0x90;
                const bool soc = next == 0x4F && i + 3 < length && m_chunk[size_t(i) + 2] == 0xFF &&
                                 m_chunk[size_t(i) + 3] == 0x51;
                if ((sot || soc) && ChoosesHt(start + i + (soc ? 2 : 0)))
                    return true;
            }
            if (last)
                break;
            start += scanned;
        }
        return false;
    }

private:
    static constexpr uint8_t kHtBlockCoder = 0x40;  // a bit of the code-block style

    bool At(int64_t position, uint8_t* out, size_t count) {
        if (position < 0 || position + int64_t(count) > m_end)
            return false;
        const int64_t offset = position - m_chunkStart;
        if (offset >= 0 && offset + int64_t(count) <= int64_t(m_chunk.size())) {
            std::memcpy(out, m_chunk.data() + offset, count);
            return true;
        }
        m_stream.Seek(position);
        return m_stream.ReadExact(out, count);
    }

    // Walks the marker segments from `position` (SIZ after SOC, or SOT) to the first SOD,
    // EOC, later SOT or anything the library would not take as a segment.
    bool ChoosesHt(int64_t position) {
        for (bool first = true;; first = false) {
            if (m_budget-- == 0)
                return true;
            uint8_t head[4];
            if (!At(position, head, sizeof head) || head[0] != 0xFF)
                return false;
            const uint8_t marker = head[1];
            if (marker == 0x93 || marker == 0xD9 || (marker == 0x90 && !first))
                return false;
            const uint16_t length = Be16(head + 2);
            if (length < 2 || position + 2 + length > m_end)
                return false;
            // The style's place: COD after Scod, SGcod and three bytes of SPcod; COC
            // after a component index of one or two bytes (both tried: the other reading
            // lands on a field that never has this bit), Scoc and three bytes.
            uint8_t body[9];
            const size_t have = std::min<size_t>(sizeof body, size_t(length - 2));
            if ((marker == 0x52 || marker == 0x53) && !At(position + 4, body, have))
                return false;
            if (marker == 0x52 && have > 8 && (body[8] & kHtBlockCoder))
                return true;
            if (marker == 0x53 && ((have > 5 && (body[5] & kHtBlockCoder)) ||
                                   (have > 6 && (body[6] & kHtBlockCoder))))
                return true;
            position += 2 + length;
        }
    }

    TStream& m_stream;
    int64_t m_begin, m_end;
    uint64_t m_budget;
    std::vector<uint8_t> m_chunk;
    int64_t m_chunkStart = 0;
};

}  // namespace

// --- decoding ---

struct J2kImage::Handle {
    ImagePtr Image;
};

J2kImage::J2kImage() = default;
J2kImage::~J2kImage() = default;

std::unique_ptr<J2kImage> DecodeJ2k(TStream& stream, J2kFormat format, bool headerOnly,
                                    const std::function<bool(const J2kImage&)>& accept,
                                    std::string& message) {
    Messages messages;
    Binding binding{&stream, stream.Position(), &messages};
    auto fail = [&](const char* what) {
        message = messages.LastError.empty() ? what : messages.LastError;
        return nullptr;
    };
    bool gridFits = true, highThroughput = false;
    try {
        int64_t begin = 0, end = 0;
        if (FindCodeStream(stream, binding.Start, format, begin, end)) {
            gridFits = TileGridFitsData(stream, begin, end);
        } else {
            // Boxes we cannot follow: the library judges the grid, and every byte it
            // might take is searched.
            begin = binding.Start;
            end = stream.Size();
        }
        highThroughput = !headerOnly && HtSearch(stream, begin, end).Found();
        stream.Seek(binding.Start);
    } catch (const std::exception& e) {
        binding.Failed(e);
        return fail("cannot read the header");
    }
    if (!gridFits)
        return fail("more tiles than the data could hold");
    if (highThroughput)
        return fail("high-throughput (HTJ2K) code-blocks are not read");
    CodecPtr codec(opj_create_decompress(CodecOf(format)));
    StreamPtr input = BindStream(binding, true);
    if (!codec || !input)
        return fail("cannot create the decoder");
    RouteMessages(codec.get(), messages);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters))
        return fail("cannot set up the decoder");
    UseEveryCore(codec.get());

    auto result = std::make_unique<J2kImage>();
    result->Library = std::make_unique<J2kImage::Handle>();
    opj_image_t* raw = nullptr;
    const bool header = opj_read_header(input.get(), codec.get(), &raw);
    result->Library->Image.reset(raw);
    if (!header || !raw)
        return fail("cannot read the header");
    Describe(*raw, *result);
    if (accept && !accept(*result))
        return fail("image refused");
    if (headerOnly)
        return result;
    if (!opj_decode(codec.get(), input.get(), raw) || !opj_end_decompress(codec.get(), input.get()))
        return fail("cannot decode the image");
    Describe(*raw, *result);
    return result;
}

// --- encoding ---

struct J2kOutImage::Handle {
    ImagePtr Image;
};

J2kOutImage::J2kOutImage(uint32_t width, uint32_t height, uint32_t precision, bool grey,
                         bool alpha)
    : m_library(std::make_unique<Handle>()) {
    const int count = grey ? 1 : alpha ? 4 : 3;
    opj_image_cmptparm_t parameters[4];
    std::memset(parameters, 0, sizeof parameters);
    for (int c = 0; c < count; ++c) {
        parameters[c].dx = parameters[c].dy = 1;
        parameters[c].w = width;
        parameters[c].h = height;
        parameters[c].prec = precision;
        parameters[c].sgnd = 0;
    }
    m_library->Image.reset(
        opj_image_create(OPJ_UINT32(count), parameters, grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
    opj_image_t* image = m_library->Image.get();
    if (!image)
        return;
    image->x0 = image->y0 = 0;
    image->x1 = width;
    image->y1 = height;
    if (alpha)
        image->comps[3].alpha = 1;
}

J2kOutImage::~J2kOutImage() = default;

bool J2kOutImage::Valid() const {
    const opj_image_t* image = m_library->Image.get();
    if (!image)
        return false;
    for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
        if (!image->comps[c].data)
            return false;
    }
    return true;
}

int J2kOutImage::ComponentCount() const {
    return m_library->Image ? int(m_library->Image->numcomps) : 0;
}

int32_t* J2kOutImage::Samples(int c) {
    return m_library->Image->comps[c].data;
}

bool J2kOutImage::Encode(TStream& stream, J2kFormat format, const std::string& options,
                         std::string& message) {
    EncodeOptions parsed;
    if (!ParseOptions(options, parsed, message))
        return false;
    opj_image_t* image = m_library->Image.get();
    if (!Valid()) {
        message = "no image to encode";
        return false;
    }
    Messages messages;
    Binding binding{&stream, stream.Position(), &messages};
    auto fail = [&](const char* what) {
        message = messages.LastError.empty() ? what : messages.LastError;
        return false;
    };
    CodecPtr codec(opj_create_compress(CodecOf(format)));
    StreamPtr output = BindStream(binding, false);
    if (!codec || !output)
        return fail("cannot create the encoder");
    RouteMessages(codec.get(), messages);

    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    parameters.cp_disto_alloc = 1;
    // JasPer's rate is a fraction of the uncompressed size, OpenJPEG's a compression
    // ratio; a rate of 1 or more asks for no reduction, which is lossless (ratio 0).
    parameters.tcp_rates[0] = parsed.Rate >= 1.0 || parsed.Rate <= 0 ? 0.0f : float(1.0 / parsed.Rate);
    parameters.prog_order = parsed.Progression;
    parameters.tcp_mct = image->numcomps >= 3 ? 1 : 0;
    // Every resolution level must keep at least one sample a side.
    const uint32_t side = std::min(image->x1, image->y1);
    parameters.numresolution = kResolutions;
    while (parameters.numresolution > 1 && (side >> (parameters.numresolution - 1)) == 0)
        --parameters.numresolution;

    if (!opj_setup_encoder(codec.get(), &parameters, image))
        return fail("cannot set up the encoder");
    UseEveryCore(codec.get());
    if (!opj_start_compress(codec.get(), image, output.get()) ||
        !opj_encode(codec.get(), output.get()) || !opj_end_compress(codec.get(), output.get()))
        return fail("cannot encode the image");
    return true;
}

}  // namespace morvane
