#pragma once

#include <QImage>
#include <QString>

#include "tools/job_runner.h"

#include <functional>
#include <vector>

// QR codes for links, free text and Wi-Fi networks: the payloads phones
// expect, encoded with libqrencode (level M, smallest version, 8-bit UTF-8)
// and drawn black on white.
namespace qr_code {

inline constexpr int MODULE_SIZE = 10; // pixels per module
inline constexpr int BORDER = 2;       // quiet zone, in modules
inline constexpr int PREVIEW_SIDE = 300;
inline constexpr int SAVE_SIDE = 1024;

inline constexpr const char *TYPE_TEXT = "🔗 Link / Texto";
inline constexpr const char *TYPE_WIFI = "📶 Wi-Fi";

struct SecurityChoice {
    QString label;
    QString code;
};
// The security drop-down, in order ("WPA/WPA2" first).
extern const std::vector<SecurityChoice> WIFI_SECURITY;

// Link or text: the text without surrounding white space.
QString text_payload(const QString &text);

// Puts a backslash before each of \ ; , : " so that phones read names and
// passwords holding them in full.
QString escape_wifi(const QString &value);

// "WIFI:T:{security};S:{ssid};P:{password};;" with the name trimmed and the
// password as typed, both escaped.
QString wifi_payload(const QString &ssid, const QString &password, const QString &security_code);

struct Symbol {
    int version = 0;
    int modules = 0; // modules per side, without the quiet zone
    QImage image;    // black on white, MODULE_SIZE px per module, BORDER quiet zone (RGB888)
};

// Encodes a payload. Throws KortavoError for an empty payload or one beyond
// the capacity of the largest version.
Symbol encode(const QString &payload);

// The code as kept for preview and saving: encode() scaled to 300 × 300.
QImage make_image(const QString &payload);

// Writes the kept image scaled to 1024 × 1024 as PNG. Throws KortavoError.
void save_png(const QImage &image, const QString &path);

} // namespace qr_code

// Saves a kept code off the interface thread; exactly one callback ends the
// job, on the worker thread. A new save first waits for the last.
class QrCodeWriter {
public:
    using DoneCallback = std::function<void(const QString &path)>;
    using ErrorCallback = std::function<void(const QString &message)>;

    QrCodeWriter() = default;
    QrCodeWriter(const QrCodeWriter &) = delete;
    QrCodeWriter &operator=(const QrCodeWriter &) = delete;
    ~QrCodeWriter();

    void save_async(const QImage &image, const QString &path, DoneCallback on_done, ErrorCallback on_error);
    void wait();

private:
    JobRunner runner_; // last: its job ends before anything else goes
};
