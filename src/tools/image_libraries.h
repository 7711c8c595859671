#pragma once
// libjpeg, libwebp and libqrencode, opened the first time an image is
// compressed, a JPEG checked or a QR code drawn, instead of at every start of
// the window and of each command. Each table throws std::runtime_error (a
// Portuguese message) when its library is missing.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <qrencode.h>
#include <webp/encode.h>

namespace image_libraries {

struct Jpeg {
    decltype(&::jpeg_std_error) std_error = nullptr;
    decltype(&::jpeg_CreateDecompress) create_decompress = nullptr;
    decltype(&::jpeg_CreateCompress) create_compress = nullptr;
    decltype(&::jpeg_destroy_decompress) destroy_decompress = nullptr;
    decltype(&::jpeg_destroy_compress) destroy_compress = nullptr;
    decltype(&::jpeg_mem_src) mem_src = nullptr;
    decltype(&::jpeg_mem_dest) mem_dest = nullptr;
    decltype(&::jpeg_read_header) read_header = nullptr;
    decltype(&::jpeg_start_decompress) start_decompress = nullptr;
    decltype(&::jpeg_read_scanlines) read_scanlines = nullptr;
    decltype(&::jpeg_finish_decompress) finish_decompress = nullptr;
    decltype(&::jpeg_set_defaults) set_defaults = nullptr;
    decltype(&::jpeg_set_quality) set_quality = nullptr;
    decltype(&::jpeg_simple_progression) simple_progression = nullptr;
    decltype(&::jpeg_start_compress) start_compress = nullptr;
    decltype(&::jpeg_write_scanlines) write_scanlines = nullptr;
    decltype(&::jpeg_finish_compress) finish_compress = nullptr;
};

struct Webp {
    decltype(&::WebPConfigInitInternal) config_init = nullptr;
    decltype(&::WebPPictureInitInternal) picture_init = nullptr;
    decltype(&::WebPPictureImportRGBA) import_rgba = nullptr;
    decltype(&::WebPPictureImportRGB) import_rgb = nullptr;
    decltype(&::WebPMemoryWriterInit) memory_writer_init = nullptr;
    decltype(&::WebPMemoryWrite) memory_write = nullptr;
    decltype(&::WebPMemoryWriterClear) memory_writer_clear = nullptr;
    decltype(&::WebPEncode) encode = nullptr;
    decltype(&::WebPPictureFree) picture_free = nullptr;
};

struct QrEncode {
    decltype(&::QRcode_encodeString) encode_string = nullptr;
    decltype(&::QRcode_free) free_code = nullptr;
};

const Jpeg &jpeg();
const Webp &webp();
const QrEncode &qrencode();

} // namespace image_libraries
