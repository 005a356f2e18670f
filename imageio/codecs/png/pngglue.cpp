#include "pngglue.h"

#include <cstring>

#include "ioframe.h"
#include "streams.h"

namespace morvane::detail {

namespace {

// These run inside library calls: no exception may leave them, and nothing they own has
// a destructor when they longjmp.
[[noreturn]] void ErrorExit(png_structp png, png_const_charp message) {
    auto* manager = static_cast<PngErrorManager*>(png_get_error_ptr(png));
    std::strncpy(manager->message, message ? message : "", sizeof(manager->message) - 1);
    manager->message[sizeof(manager->message) - 1] = '\0';
    std::longjmp(manager->jump, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

void ReadData(png_structp png, png_bytep data, size_t length) {
    auto* link = static_cast<PngStreamLink*>(png_get_io_ptr(png));
    bool complete = false;
    try {
        complete = link->stream->ReadExact(data, length);
    } catch (...) {
        complete = false;
    }
    if (!complete)
        png_error(png, "Read Error");
}

void WriteData(png_structp png, png_bytep data, size_t length) {
    auto* link = static_cast<PngStreamLink*>(png_get_io_ptr(png));
    size_t written = 0;
    try {
        written = link->stream->Write(data, length);
    } catch (...) {
        written = 0;
    }
    if (written != length)
        link->progress->Abort(kAbortWriteFailed);
}

void Flush(png_structp) {}

}  // namespace

namespace {

using CreateStruct = png_structp (*)(png_const_charp, png_voidp, png_error_ptr, png_error_ptr);

// The library may raise while it sets up, so creation runs in the error frame too.
png_structp CreatePng(PngErrorManager& manager, CreateStruct create) {
    png_structp png = nullptr;
    png_structp* out = &png;
    PngErrorManager* m = &manager;
    if (!PngTry(manager, [out, m, create] {
            *out = create(PNG_LIBPNG_VER_STRING, m, ErrorExit, IgnoreWarning);
        }))
        return nullptr;
    return png;
}

}  // namespace

png_structp CreatePngRead(PngErrorManager& manager) {
    return CreatePng(manager, png_create_read_struct);
}

png_structp CreatePngWrite(PngErrorManager& manager) {
    return CreatePng(manager, png_create_write_struct);
}

void SetPngReadStream(png_structp png, PngStreamLink& link) {
    png_set_read_fn(png, &link, ReadData);
}

void SetPngWriteStream(png_structp png, PngStreamLink& link) {
    png_set_write_fn(png, &link, WriteData, Flush);
}

}  // namespace morvane::detail
