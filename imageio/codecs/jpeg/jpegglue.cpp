/*
 * Connects libjpeg to the program's streams and progress record. A fatal library error records its
 * code and longjmps to the manager's jump buffer, and warnings are counted but never printed. A
 * source manager refills one fixed buffer from a TStream, and a destination manager flushes one to
 * it. Stream failures become aborts in the progress record, and RaiseJpegFailure turns a recorded
 * code into message text and an EJpegError. Each maker returns an owned manager that keeps
 * pointers to the stream and the progress record, so both must outlive the library object that
 * uses the manager.
 */
#include "jpegglue.h"

#include <cctype>
#include <cstring>

#include "ioframe.h"
#include "jpegcodec.h"
#include "streams.h"

namespace morvane::detail {

namespace {

// These run inside library calls: no exception may leave them and nothing here owns an
// object with a destructor when the error exit longjmps.
void ErrorExit(j_common_ptr cinfo) {
    // This cast relies on cinfo->err being the pub member of a JpegErrorManager, as InitJpegErrors
    // returns it.
    auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    manager->errorCode = cinfo->err->msg_code;
    // This never returns. Control resumes at the setjmp that filled manager->jump, and no
    // destructor between the two runs.
    std::longjmp(manager->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
    // Negative levels are warnings. Zero and above are trace output, which is dropped.
    if (level >= 0) return;  // trace messages
    auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    ++manager->warningCount;
    // The library's own num_warnings is kept in step, so library code that checks it still sees
    // the warnings.
    ++cinfo->err->num_warnings;
    manager->lastWarningCode = cinfo->err->msg_code;
}

void OutputMessage(j_common_ptr) {}

void InitSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
    auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
    size_t count = 0;
    try {
        // A read that throws is treated like an empty read, after aborting as truncated.
        count = source->stream->Read(source->buffer, kJpegStreamBufferSize);
    } catch (...) {
        count = 0;
        source->progress->Abort(kAbortTruncated);
    }
    if (count == 0) {
        // Only a stream that never gave a byte aborts. One that ends after some data gets a fake
        // end-of-image, so the image ends partial with a warning.
        if (!source->anyData) source->progress->Abort(kAbortTruncated);
        // A fake end-of-image lets the library end the image with what it has.
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        count = 2;
        source->fakeEoi = true;
        // This goes through EmitMessage, so it is counted and not printed.
        WARNMS(cinfo, JWRN_JPEG_EOF);
    } else {
        source->anyData = true;
    }
    source->pub.next_input_byte = source->buffer;
    source->pub.bytes_in_buffer = count;
    return TRUE;
}

// Whole buffers are discarded by refilling. For example, with count 5000 and 1000 bytes buffered,
// 4000 remain, the buffer is refilled, and the read position advances 4000 bytes into it.
void SkipInputData(j_decompress_ptr cinfo, long count) {
    auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
    if (count <= 0) return;
    size_t remaining = size_t(count);
    while (remaining > source->pub.bytes_in_buffer) {
        remaining -= source->pub.bytes_in_buffer;
        FillInputBuffer(cinfo);
        // The two fake bytes stay buffered, so the library reads the end-of-image instead of
        // skipping past it.
        if (source->fakeEoi) return;  // the data has ended: the library meets the fake EOI

    }
    source->pub.next_input_byte += remaining;
    source->pub.bytes_in_buffer -= remaining;
}

void TermSource(j_decompress_ptr) {}

void InitDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kJpegStreamBufferSize;
}

void WriteOut(JpegDestination* dest, size_t count) {
    if (count == 0) return;
    size_t written = 0;
    try {
        written = dest->stream->Write(dest->buffer, count);
    } catch (...) {
        written = 0;
    }
    // A short or failed write aborts but does not stop the library. Later output still goes
    // through this function.
    if (written != count) dest->progress->Abort(kAbortWriteFailed);
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
    // The library calls this when the buffer is full, so the whole buffer size is written.
    WriteOut(dest, kJpegStreamBufferSize);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kJpegStreamBufferSize;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
    // Only the filled part of the last buffer is written.
    WriteOut(dest, kJpegStreamBufferSize - dest->pub.free_in_buffer);
}

}  // namespace

jpeg_error_mgr* InitJpegErrors(JpegErrorManager& manager) {
    jpeg_std_error(&manager.pub);
    manager.pub.error_exit = ErrorExit;
    manager.pub.emit_message = EmitMessage;
    manager.pub.output_message = OutputMessage;
    manager.errorCode = 0;
    manager.warningCount = 0;
    manager.lastWarningCode = 0;
    return &manager.pub;
}

// No message arguments are used, so each printf placeholder becomes "?". For example, "Bogus
// message code %d" gives "Bogus message code ?".
std::string JpegMessageText(const jpeg_error_mgr& err, int code) {
    const char* format = nullptr;
    if (code > 0 && code <= err.last_jpeg_message) {
        format = err.jpeg_message_table[code];
    } else if (code == 0) {
        format = err.jpeg_message_table[0];  // "Bogus message code %d"
    } else if (err.addon_message_table && code >= err.first_addon_message &&
               code <= err.last_addon_message) {
        format = err.addon_message_table[code - err.first_addon_message];
    }
    if (!format) return "Corrupted";
    std::string text;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        if (p[1] == '%') {
            text += '%';
            ++p;
            continue;
        }
        // Flags, width, precision and length, then the conversion letter.
        const char* q = p + 1;
        while (*q && std::strchr("-+ #0123456789.hlLqjzt", *q)) ++q;
        // An unfinished placeholder at the end of the format ends the text there.
        if (!*q) break;
        text += '?';
        p = q;
    }
    return text;
}

void RaiseJpegFailure(const JpegErrorManager& manager, TProgressRec& progress) {
    // Too little data returns without an abort or a throw.
    if (manager.errorCode == JERR_TOO_LITTLE_DATA) return;
    std::string message = JpegMessageText(manager.pub, manager.errorCode);
    progress.Abort(message);
    throw EJpegError(std::move(message), manager.errorCode);
}

std::unique_ptr<JpegSource> MakeJpegSource(TStream& stream, TProgressRec& progress) {
    // Not value-initialised: the 64 KiB buffer is written before it is read.
    std::unique_ptr<JpegSource> source(new JpegSource);
    source->pub.next_input_byte = nullptr;
    source->pub.bytes_in_buffer = 0;
    source->pub.init_source = InitSource;
    source->pub.fill_input_buffer = FillInputBuffer;
    source->pub.skip_input_data = SkipInputData;
    source->pub.resync_to_restart = jpeg_resync_to_restart;
    source->pub.term_source = TermSource;
    source->stream = &stream;
    source->progress = &progress;
    source->anyData = false;
    source->fakeEoi = false;
    return source;
}

std::unique_ptr<JpegDestination> MakeJpegDestination(TStream& stream, TProgressRec& progress) {
    std::unique_ptr<JpegDestination> dest(new JpegDestination);
    dest->pub.next_output_byte = nullptr;  // InitDestination sets both
    dest->pub.free_in_buffer = 0;
    dest->pub.init_destination = InitDestination;
    dest->pub.empty_output_buffer = EmptyOutputBuffer;
    dest->pub.term_destination = TermDestination;
    dest->stream = &stream;
    dest->progress = &progress;
    return dest;
}

}  // namespace morvane::detail
