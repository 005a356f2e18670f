/*
 * Encodes an image buffer as a JPEG through the library's compress interface, and prepares the
 * marker list that the encoder copies into the file. WriteJpegStream checks the buffer and runs a
 * JpegWriter. Its Write sets the parameters, starts compression, emits the saved markers, feeds
 * the rows one at a time and finishes. The colour-space index, the options and the marker list all
 * come from the shared TImageParams record. PrepareJpegSave rewrites the APP13 resolution, IPTC,
 * XMP and EXIF markers before a write so that they match the image.
 */
#include <cstring>
#include <memory>
#include <vector>

#include "colorconv.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "jpegcodec.h"
#include "jpegexif.h"
#include "jpegglue.h"
#include "jpegmarkers.h"
#include "streams.h"

namespace morvane {

namespace {

using detail::JpegErrorManager;
using detail::JpegTry;

constexpr uint8_t kApp1 = 0xE1, kApp13 = 0xED, kApp14 = 0xEE;
// Used in place of a DpiX or DpiY of zero, so the density written is never zero.
constexpr int kDefaultDpi = 300;

class JpegWriter {
public:
    JpegWriter(TStream& stream, const TImageBuffer& bitmap, TImageParams& params,
               TProgressRec& progress, bool inkCmyk)
        : m_stream(stream),
          m_bitmap(bitmap),
          m_params(params),
          m_progress(progress),
          m_inkCmyk(inkCmyk) {
        std::memset(&m_cinfo, 0, sizeof(m_cinfo));
    }
    ~JpegWriter() {
        if (m_created) jpeg_destroy_compress(&m_cinfo);
    }
    JpegWriter(const JpegWriter&) = delete;
    JpegWriter& operator=(const JpegWriter&) = delete;

    void Write();

private:
    // Runs one library call under the error manager; a failure recorded there goes to
    // RaiseJpegFailure with the progress record, so no step after a failed call runs.
    template <typename Call>
    void Library(Call call) {
        if (!JpegTry(m_err, call)) detail::RaiseJpegFailure(m_err, m_progress);
    }
    void SetParameters();
    void WriteMarkers();
    void WriteRows();

    TStream& m_stream;
    const TImageBuffer& m_bitmap;
    TImageParams& m_params;
    TProgressRec& m_progress;
    bool m_inkCmyk = false;
    JpegErrorManager m_err;
    jpeg_compress_struct m_cinfo;
    std::unique_ptr<detail::JpegDestination> m_dest;
    bool m_created = false;
    // Set by SetParameters for colour-space index 3 or 4; WriteRows then turns each row into four
    // bytes a pixel.
    bool m_cmykInput = false;
};

// The order is the library's: parameters before jpeg_start_compress, and markers after it but
// before the first row. An abort during the rows skips jpeg_finish_compress, leaving the image
// unfinished.
void JpegWriter::Write() {
    m_cinfo.err = detail::InitJpegErrors(m_err);
    j_compress_ptr cinfo = &m_cinfo;
    Library([cinfo] { jpeg_create_compress(cinfo); });
    m_created = true;
    m_dest = detail::MakeJpegDestination(m_stream, m_progress);
    cinfo->dest = &m_dest->pub;
    SetParameters();
    Library([cinfo] { jpeg_start_compress(cinfo, TRUE); });
    WriteMarkers();
    WriteRows();
    if (!m_progress.IsAborting()) Library([cinfo] { jpeg_finish_compress(cinfo); });
}

void JpegWriter::SetParameters() {
    j_compress_ptr cinfo = &m_cinfo;
    const uint8_t colorSpace = m_params.JpegColorSpace;
    cinfo->image_width = JDIMENSION(m_bitmap.Width());
    cinfo->image_height = JDIMENSION(m_bitmap.Height());
    // Input is the buffer's B, G, R bytes except for a CMYK or YCCK file, so a grey file is
    // derived by the library from three-byte rows.
    m_cmykInput = colorSpace == 3 || colorSpace == 4;
    // Buffer rows are B, G, R: the library takes them as they are.
    cinfo->input_components = m_cmykInput ? 4 : 3;
    cinfo->in_color_space = m_cmykInput ? JCS_CMYK : JCS_EXT_BGR;
    // in_color_space and input_components must be set before this call, which derives the default
    // file colour space and components from them.
    Library([cinfo] { jpeg_set_defaults(cinfo); });

    static constexpr J_COLOR_SPACE kSpaces[] = {JCS_RGB, JCS_GRAYSCALE, JCS_YCbCr, JCS_CMYK,
                                                JCS_YCCK};
    // Index 0 to 4 picks the file's colour space from kSpaces; a larger index keeps the one
    // jpeg_set_defaults chose.
    if (colorSpace < std::size(kSpaces)) {
        J_COLOR_SPACE space = kSpaces[colorSpace];
        Library([cinfo, space] { jpeg_set_colorspace(cinfo, space); });
    }
    // Unit 1 is dots per inch, so DpiX and DpiY go in without conversion.
    cinfo->density_unit = 1;
    cinfo->X_density = UINT16(m_params.DpiX ? m_params.DpiX : kDefaultDpi);
    cinfo->Y_density = UINT16(m_params.DpiY ? m_params.DpiY : kDefaultDpi);
    cinfo->dct_method = J_DCT_METHOD(m_params.JpegDctMethod);
    cinfo->optimize_coding = m_params.JpegOptimalHuffman ? TRUE : FALSE;
    cinfo->smoothing_factor = m_params.JpegSmoothing;
    int quality = m_params.JpegQuality;
    // force_baseline TRUE keeps every quantisation value within 8 bits.
    Library([cinfo, quality] { jpeg_set_quality(cinfo, quality, TRUE); });

    if (cinfo->jpeg_color_space == JCS_YCbCr) {
        // Luminance sampling 2x1, 2x2 or 1x1; chrominance always 1x1.
        static constexpr int kSampling[3][2] = {{2, 1}, {2, 2}, {1, 1}};
        // Index 0 gives 2x1, 1 gives 2x2, 2 gives 1x1; 3 or more keeps the luminance factors
        // jpeg_set_defaults set.
        if (m_params.JpegChromaSubsampling < 3) {
            cinfo->comp_info[0].h_samp_factor = kSampling[m_params.JpegChromaSubsampling][0];
            cinfo->comp_info[0].v_samp_factor = kSampling[m_params.JpegChromaSubsampling][1];
        }
        for (int c = 1; c < 3; ++c) {
            cinfo->comp_info[c].h_samp_factor = 1;
            cinfo->comp_info[c].v_samp_factor = 1;
        }
    }
    if (colorSpace == 3) cinfo->write_JFIF_header = TRUE;  // both JFIF and Adobe headers
    // Called last, because the progression script depends on the colour space and component count
    // chosen above.
    if (m_params.JpegProgressive) Library([cinfo] { jpeg_simple_progression(cinfo); });
}

void JpegWriter::WriteMarkers() {
    TMarkerList& markers = m_params.JpegMarkers;
    // Sorted before writing, so the order in which PrepareJpegMarkers added markers does not
    // decide their order in the file.
    markers.Sort();
    j_compress_ptr cinfo = &m_cinfo;
    // No JFIF APP0 reaches this list from a read: the reader leaves the first APP0 out, since the
    // library writes its own.
    for (int i = 0; i < markers.Count(); ++i) {
        int code = markers.CodeAt(i);
        if (code == kApp14) continue;  // the library writes its own Adobe marker
        const JOCTET* data = markers.DataAt(i);
        unsigned length = unsigned(markers.LengthAt(i));
        Library([cinfo, code, data, length] { jpeg_write_marker(cinfo, code, data, length); });
    }
}

void JpegWriter::WriteRows() {
    j_compress_ptr cinfo = &m_cinfo;
    const int width = m_bitmap.Width(), height = m_bitmap.Height();
    // A buffer in another format crosses as a pf24RGB working copy, one row at a time.
    const bool convert = m_bitmap.PixelFormat() != pf24RGB;
    // Scratch rows are sized only when used: three bytes a pixel for the converted copy, four for
    // CMYK.
    std::vector<uint8_t> bgr(convert ? size_t(width) * 3 : 0);
    std::vector<uint8_t> cmyk(m_cmykInput ? size_t(width) * 4 : 0);
    m_progress.Start(height);
    for (int y = 0; y < height; ++y) {
        // The library never writes through the row pointers it is given.
        const uint8_t* source = m_bitmap.RowPointer(y);
        if (convert) {
            for (int x = 0; x < width; ++x) {
                TBGRTriple c = m_bitmap.PixelAsRGB(x, y);
                std::memcpy(&bgr[size_t(x) * 3], &c, 3);
            }
            source = bgr.data();
        }
        if (m_cmykInput) {
            const uint8_t* s = source;
            for (int x = 0; x < width; ++x, s += 3) {
                // The row holds B, G, R, so the bytes are passed reversed as R, G, B. With inkCmyk
                // each ink byte is inverted, so a C of 0 is written as 255.
                TCMYKBytes c = RGBToCMYK(s[2], s[1], s[0]);
                if (m_inkCmyk) c = {uint8_t(~c.c), uint8_t(~c.m), uint8_t(~c.y), uint8_t(~c.k)};
                std::memcpy(&cmyk[size_t(x) * 4], &c, 4);
            }
            source = cmyk.data();
        }
        JSAMPROW row = const_cast<uint8_t*>(source);
        Library([cinfo, &row] { jpeg_write_scanlines(cinfo, &row, 1); });
        m_progress.Step();
        // An abort ends the rows here, and Write then skips jpeg_finish_compress.
        if (m_progress.IsAborting()) return;
    }
}

}  // namespace

void WriteJpegStream(TStream& stream, TImageBuffer& bitmap, TImageParams& params,
                     TProgressRec& progress, bool inkCmyk) {
    // An empty or zero-sized buffer is refused before any library call.
    if (bitmap.IsEmpty() || bitmap.Width() == 0 || bitmap.Height() == 0) {
        progress.Abort(kAbortNoImage);
        return;
    }
    JpegWriter writer(stream, bitmap, params, progress, inkCmyk);
    writer.Write();
}

void PrepareJpegMarkers(TImageParams& params) {
    TMarkerList& markers = params.JpegMarkers;

    // Photoshop resolution resource (0x03ED): 16.16 fixed resolutions in dots per inch.
    int app13 = markers.IndexOf(kApp13);
    if (app13 >= 0) {
        TPhotoshopResource res;
        // A Size of at least 16 leaves room for the two 8-byte resolution records. The payload is
        // copied, patched big-endian and put back at the same index. Example: DpiX 300 gives 300
        // << 16 = 0x012C0000, stored as 01 2C 00 00.
        if (FindPhotoshopResource(markers.PayloadAt(app13), 0x03ED, res) && res.Size >= 16) {
            std::vector<uint8_t> data(markers.PayloadAt(app13).begin(), markers.PayloadAt(app13).end());
            auto put32 = [&](size_t at, uint32_t v) {
                for (int i = 0; i < 4; ++i) data[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
            };
            auto put16 = [&](size_t at, uint16_t v) {
                data[at] = uint8_t(v >> 8);
                data[at + 1] = uint8_t(v);
            };
            size_t p = res.Offset;
            put32(p, uint32_t(params.DpiX) << 16);
            put16(p + 4, 1);  // horizontal unit: pixels per inch
            put16(p + 6, 1);  // width unit: inches
            put32(p + 8, uint32_t(params.DpiY) << 16);
            put16(p + 12, 1);
            put16(p + 14, 1);
            markers.Replace(app13, kApp13, data.data(), data.size());
        }
    }

    // IPTC: rebuilt when a caller changed the list, or when there is nothing to keep.
    const TIptcInfoList& iptc = params.IptcList;
    if (iptc.Modified() || (iptc.Count() > 0 && markers.Count() == 0)) {
        app13 = markers.IndexOf(kApp13);
        // An empty list deletes the first APP13 marker whole, with any other Photoshop resources
        // it held.
        if (iptc.Count() == 0) {
            if (app13 >= 0) markers.Delete(app13);
        } else {
            std::vector<uint8_t> block = BuildPhotoshopIptcBlock(iptc.ToIim());
            if (app13 >= 0) {
                markers.Replace(app13, kApp13, block.data(), block.size());
            } else {
                markers.Add(kApp13, block.data(), block.size());
            }
        }
    }

    // EXIF: rebuilt from the record's fields (PrepareJpegSave, which knows the image).

    // XMP: the packet of XmpText replaces the file's.
    if (!params.XmpText.empty()) {
        // Only the first XMP marker is removed; the new packet, signature followed by the text, is
        // appended as APP1.
        for (int i = 0; i < markers.Count(); ++i) {
            if (IsXmpMarker(markers.CodeAt(i), markers.PayloadAt(i))) {
                markers.Delete(i);
                break;
            }
        }
        std::vector<uint8_t> block(kXmpSignature, kXmpSignature + kXmpSignatureLength);
        block.insert(block.end(), params.XmpText.begin(), params.XmpText.end());
        markers.Add(kApp1, block.data(), block.size());
    }
}

void ReadJpegCodec(TReadContext& context) {
    // Reads every row (-1) with the ICC profile and metadata, no separate table stream, CMYK not
    // inverted and no raw YCbCr output.
    ReadJpegStream(context.Stream, nullptr, context.Bitmap, context.Params.IsNativePixelFormat,
                   -1, true, true, false, true, false, context.ParamsOnly, context.Progress,
                   context.Params);
}

void PrepareJpegSave(TImageBuffer& bitmap, TImageParams& params) {
    // The APP13 and XMP markers are settled first; the EXIF marker is then built from the record
    // and the buffer.
    PrepareJpegMarkers(params);
    PrepareExifMarker(params, bitmap);
}

void WriteJpegCodec(TWriteContext& context) {
    WriteJpegStream(context.Stream, context.Bitmap, context.Params, context.Progress);
}

}  // namespace morvane
