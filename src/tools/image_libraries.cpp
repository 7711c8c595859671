/*
 * Binds libjpeg, libwebp and libqrencode at run time and hands out tables of typed function
 * pointers. Each accessor fills its table on the first call, inside the initialiser of a local
 * static, which C++ runs once even when threads race; later calls return the same reference. The
 * library object is static too, so it lives until program exit along with the pointers taken from
 * it. If an initialiser throws, the next call tries again.
 */
#include "tools/image_libraries.h"

#include "platform/shared_library.h"

namespace image_libraries {

const Jpeg &jpeg()
{
    static const Jpeg functions = [] {
        // The .62 in the name is the ABI version, which must agree with the headers used for the
        // jpeg structs.
        static SharedLibrary library({"libjpeg.so.62"}, "libjpeg");
        Jpeg f;
        f.std_error = library.function<decltype(f.std_error)>("jpeg_std_error");
        // jpeg_create_decompress and jpeg_create_compress are macros in the header, not symbols,
        // so the underlying functions are bound and callers pass the version and struct size
        // themselves.
        f.create_decompress = library.function<decltype(f.create_decompress)>("jpeg_CreateDecompress");
        f.create_compress = library.function<decltype(f.create_compress)>("jpeg_CreateCompress");
        f.destroy_decompress = library.function<decltype(f.destroy_decompress)>("jpeg_destroy_decompress");
        f.destroy_compress = library.function<decltype(f.destroy_compress)>("jpeg_destroy_compress");
        f.mem_src = library.function<decltype(f.mem_src)>("jpeg_mem_src");
        f.mem_dest = library.function<decltype(f.mem_dest)>("jpeg_mem_dest");
        f.read_header = library.function<decltype(f.read_header)>("jpeg_read_header");
        f.start_decompress = library.function<decltype(f.start_decompress)>("jpeg_start_decompress");
        f.read_scanlines = library.function<decltype(f.read_scanlines)>("jpeg_read_scanlines");
        f.finish_decompress = library.function<decltype(f.finish_decompress)>("jpeg_finish_decompress");
        f.set_defaults = library.function<decltype(f.set_defaults)>("jpeg_set_defaults");
        f.set_quality = library.function<decltype(f.set_quality)>("jpeg_set_quality");
        f.simple_progression = library.function<decltype(f.simple_progression)>("jpeg_simple_progression");
        f.start_compress = library.function<decltype(f.start_compress)>("jpeg_start_compress");
        f.write_scanlines = library.function<decltype(f.write_scanlines)>("jpeg_write_scanlines");
        f.finish_compress = library.function<decltype(f.finish_compress)>("jpeg_finish_compress");
        return f;
    }();
    return functions;
}

const Webp &webp()
{
    static const Webp functions = [] {
        static SharedLibrary library({"libwebp.so.7"}, "libwebp");
        Webp f;
        // The public init functions are inline in the header; these exported ones take the ABI
        // version as an extra argument.
        f.config_init = library.function<decltype(f.config_init)>("WebPConfigInitInternal");
        f.picture_init = library.function<decltype(f.picture_init)>("WebPPictureInitInternal");
        f.import_rgba = library.function<decltype(f.import_rgba)>("WebPPictureImportRGBA");
        f.import_rgb = library.function<decltype(f.import_rgb)>("WebPPictureImportRGB");
        f.memory_writer_init = library.function<decltype(f.memory_writer_init)>("WebPMemoryWriterInit");
        // Not called directly by the encoder code: it is installed as the picture's writer
        // callback.
        f.memory_write = library.function<decltype(f.memory_write)>("WebPMemoryWrite");
        f.memory_writer_clear = library.function<decltype(f.memory_writer_clear)>("WebPMemoryWriterClear");
        f.encode = library.function<decltype(f.encode)>("WebPEncode");
        f.picture_free = library.function<decltype(f.picture_free)>("WebPPictureFree");
        return f;
    }();
    return functions;
}

const QrEncode &qrencode()
{
    static const QrEncode functions = [] {
        static SharedLibrary library({"libqrencode.so.4"}, "libqrencode");
        QrEncode f;
        f.encode_string = library.function<decltype(f.encode_string)>("QRcode_encodeString");
        // Codes returned by encode_string belong to the caller and must be released with this
        // function.
        f.free_code = library.function<decltype(f.free_code)>("QRcode_free");
        return f;
    }();
    return functions;
}

} // namespace image_libraries
