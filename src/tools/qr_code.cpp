/*
 * Builds the payload text for a link or a Wi-Fi network, encodes it as a QR symbol and turns the
 * drawing into a preview or a PNG file. encode() makes the library call and paints the modules;
 * make_image() scales that painting to the preview size, and save_png() scales the image it is
 * given to the file size. QrCodeWriter runs save_png() as a job and turns its outcome into a
 * callback.
 */
#include "tools/qr_code.h"

#include "tools/error.h"
#include "tools/image_codec.h"
#include "tools/image_libraries.h"

#include <QPainter>

#include <cerrno>
#include <cstdio>


namespace qr_code {

// The second string of each pair is a value for the T field of wifi_payload(), so it must keep the
// spelling of the Wi-Fi payload format.
const std::vector<SecurityChoice> WIFI_SECURITY = {
    {"WPA/WPA2", "WPA"},
    {"WEP", "WEP"},
    {"Sem senha", "nopass"},
};

QString text_payload(const QString &text)
{
    return text.trimmed();
}

QString escape_wifi(const QString &value)
{
    QString out;
    // In the worst case each character gets a backslash, which doubles the length.
    out.reserve(value.size() * 2);
    for (const QChar c : value) {
        // The backslash is in the set too, or a literal one would be read as an escape. The name
        // "a;b" becomes "a\;b".
        if (c == '\\' || c == ';' || c == ',' || c == ':' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

QString wifi_payload(const QString &ssid, const QString &password, const QString &security_code)
{
    // The security code goes in unescaped. Name " Casa ", password "a:b" and code "WPA" give
    // "WIFI:T:WPA;S:Casa;P:a\:b;;".
    return "WIFI:T:" + security_code + ";S:" + escape_wifi(ssid.trimmed()) + ";P:" + escape_wifi(password) + ";;";
}

Symbol encode(const QString &payload)
{
    if (payload.isEmpty())
        throw KortavoError("Digite um link ou texto.");
    const QByteArray utf8 = payload.toUtf8();
    // Case-sensitive, with 8-bit as the mode for anything that is not digits
    // or upper-case alphanumerics: otherwise links come out upper-cased and
    // UTF-8 bytes are misread.
    const image_libraries::QrEncode &qrencode = image_libraries::qrencode(); // opening it may touch errno
    // Cleared so that an older ERANGE cannot pass for this call's reason.
    errno = 0;
    QRcode *code = qrencode.encode_string(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) {
        // Copied at once, because the fprintf below may change errno.
        const int err = errno;
        std::fprintf(stderr, "[qr_code] QRcode_encodeString failed: errno %d (%zu bytes)\n", err,
                     static_cast<size_t>(utf8.size()));
        if (err == ERANGE)
            throw KortavoError(QString("Texto longo demais para um QR Code (%1 bytes; o máximo é cerca de 2.300). "
                                       "Encurte o texto ou use um link.")
                                   .arg(utf8.size()));
        throw KortavoError("Não foi possível gerar o QR Code.");
    }
    Symbol symbol;
    symbol.version = code->version;
    symbol.modules = code->width;
    // The border counts on both sides: 21 modules give (21 + 4) * 10 = 250 pixels.
    const int side = (code->width + 2 * BORDER) * MODULE_SIZE;
    QImage image(side, side, QImage::Format_RGB888);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        // The library stores one byte per module, row by row; the lowest bit alone says black, the
        // others hold its own marks.
        for (int y = 0; y < code->width; ++y)
            for (int x = 0; x < code->width; ++x)
                if (code->data[y * code->width + x] & 1)
                    painter.fillRect((x + BORDER) * MODULE_SIZE, (y + BORDER) * MODULE_SIZE, MODULE_SIZE, MODULE_SIZE,
                                     Qt::black);
    }
    // The symbol belongs to the caller, so it is freed here, after the last read of its data.
    qrencode.free_code(code);
    symbol.image = image;
    return symbol;
}

QImage make_image(const QString &payload)
{
    const QImage image = encode(payload).image;
    return image_codec::resample(image, PREVIEW_SIDE, PREVIEW_SIDE, image_codec::Filter::Bicubic)
        .convertToFormat(QImage::Format_RGB888);
}

void save_png(const QImage &image, const QString &path)
{
    const QImage big = image_codec::resample(image, SAVE_SIDE, SAVE_SIDE, image_codec::Filter::Bicubic)
                           .convertToFormat(QImage::Format_RGB888);
    image_codec::write_file(path, image_codec::encode_png(big, path));
}

} // namespace qr_code

QrCodeWriter::~QrCodeWriter()
{
    // A save is short and has nothing to interrupt: it is let finish.
    runner_.wait();
}

void QrCodeWriter::wait()
{
    runner_.wait();
}

void QrCodeWriter::save_async(const QImage &image, const QString &path, DoneCallback on_done, ErrorCallback on_error)
{
    runner_.wait();
    // The job holds its own image, path and callbacks, so the caller need not keep them.
    runner_.start([image, path, on_done = std::move(on_done), on_error = std::move(on_error)](const CancelToken &) {
        try {
            qr_code::save_png(image, path);
        } catch (const KortavoError &e) {
            if (on_error)
                on_error(e.text());
            // Leaves before on_done, so a failed save reports only the error.
            return;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[qr_code] %s\n", e.what());
            if (on_error)
                on_error("Falha inesperada ao salvar o QR Code.");
            return;
        }
        if (on_done)
            on_done(path);
    });
}
