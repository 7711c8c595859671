/*
 * Checks hosted videos from the viewer's end: a real Chromium has to decode what the client
 * uploaded. A generated colour-bar clip is converted for the web and sent to a local VideoHost,
 * and the reply's file link and embed code each go into their own local page. One page reports
 * through its DOM, the other through a screenshot whose pixels are sampled. The server settings
 * must be stored before the upload, because the client takes its address and token from them.
 */
#include "tools/video_embed.h"

#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "support/video_host.h"
#include "tools/config.h"
#include "tools/settings_keys.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

const QString CHROMIUM = "/usr/bin/chromium";

// Headless Chromium on a local page: its DOM after the page settled, or a
// screenshot. Killed if it outlives the time limit.
QByteArray run_chromium(const fs::path &profile, const QStringList &mode, const fs::path &page)
{
    QProcess p;
    // The virtual time budget lets page timers run ahead by up to ten seconds before the dump or
    // screenshot is taken, so media events have room to fire.
    p.start(CHROMIUM, QStringList{"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                  "--user-data-dir=" + QString::fromStdString(profile.string()),
                                  "--virtual-time-budget=10000"}
                          + mode + QStringList{"file://" + QString::fromStdString(page.string())});
    // This is also false when the process never started. The failure is non-fatal, so the caller
    // still receives whatever was printed.
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished(3000);
        ADD_FAILURE() << "chromium did not finish";
    }
    return p.readAllStandardOutput();
}

// ASSERT_TRUE needs a void function, and it leaves only this helper: the calling test would carry
// on without the page.
void write_page(const fs::path &file, const QString &body)
{
    QFile f(QString::fromStdString(file.string()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // With no margin the pasted iframe starts at the window's left edge, which the pixel sampling
    // below relies on.
    f.write(("<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0;background:#fff\">"
             + body + "</body></html>")
                .toUtf8());
}

} // namespace

TEST(VideoEmbedInBrowser, PastedEmbedCodeAndFileLinkPlayInChromium)
{
    if (!QFile::exists(CHROMIUM))
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    VideoHost host(test_env::home() / "data");
    config::set_value(settings::EMBED_SERVER_URL, QString::fromStdString(host.url()));
    config::set_value(settings::EMBED_TOKEN, QString::fromStdString(host.token()));
    // SMPTE-like colour bars, whose hues a decoded frame must show.
    const fs::path clip = test_env::home() / "barras.mov";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "smptebars=d=2:s=320x180", "-c:v", "mpeg4"}, clip));
    media_fixtures::ScopedTmpDir tmp(test_env::home() / "tmp");
    const QString web = video_embed::optimize_for_web(QString::fromStdString(clip.string()));
    const nlohmann::json sent = video_embed::upload(web, "Barras");
    // The web copy belongs to the caller, and it is no longer needed once the upload has returned.
    QFile::remove(web);
    const QString embed = QString::fromStdString(sent.at("embed"));
    const QString file = QString::fromStdString(sent.at("file"));

    // The direct link: the video element reaches a playable state.
    const fs::path direct = test_env::home() / "direto.html";
    // The paragraph holds "-" until an event fires, so a failed dump tells a silent player from
    // one that reported an error code.
    write_page(direct, "<video id=\"v\" muted preload=\"auto\" src=\"" + file + "\"></video><p id=\"state\">-</p>"
                       "<script>const v = document.getElementById('v');"
                       "v.addEventListener('canplay', () => { document.getElementById('state').textContent ="
                       " 'pronto:' + v.readyState + ':' + v.videoWidth + 'x' + v.videoHeight; });"
                       "v.addEventListener('error', () => { document.getElementById('state').textContent ="
                       " 'erro:' + (v.error && v.error.code); });</script>");
    const QByteArray dom = run_chromium(test_env::home() / "chromium", {"--dump-dom"}, direct);
    EXPECT_TRUE(dom.contains("<p id=\"state\">pronto:4:320x180</p>")) << dom.toStdString();

    // The embed code pasted into a page: the player inside the iframe shows
    // the decoded first frame, all the bars' hues.
    const fs::path pasted = test_env::home() / "colado.html";
    write_page(pasted, embed);
    const fs::path shot = test_env::home() / "colado.png";
    run_chromium(test_env::home() / "chromium",
                 {"--window-size=700,400", "--hide-scrollbars",
                  "--screenshot=" + QString::fromStdString(shot.string())},
                 pasted);
    const QImage image(QString::fromStdString(shot.string()));
    ASSERT_FALSE(image.isNull());
    QSet<int> hues;
    // 45 rows by 160 columns, 7200 samples in all.
    for (int y = 20; y < 200; y += 4)
        for (int x = 0; x < 640; x += 4) {
            const QColor c = image.pixelColor(x, y);
            // Grey and dark pixels are dropped first, as their hue means little. Adding 30 centres
            // each bucket on its colour: hue 350 gives 380 / 60 = 6, then 0, the same red as hue
            // 10.
            if (c.hsvSaturation() > 150 && c.value() > 120)
                hues.insert((c.hsvHue() + 30) / 60 % 6); // red, yellow, green, cyan, blue, magenta
        }
    EXPECT_EQ(hues.size(), 6) << "hues seen: " << hues.size();
    EXPECT_TRUE(host.log().contains(QString("GET /embed/%1 200").arg(QString::fromStdString(sent.at("slug")))));
}
