/*
 * Exercises the downloader from its plain text helpers up to whole downloads. The first tests feed
 * tables of inputs to the link checks, the failure messages, the log filter and the progress
 * texts, without a network or a child process. The tests built on the Download fixture drive
 * yt-dlp against a loopback site: callbacks store what they receive in the fixture's fields, and
 * the assertions read them once wait() has returned. Each of those tests calls
 * install_downloader() first, except the one that watches the first-use installation. Two more
 * tests cover ending a hung child process and upgrading yt-dlp in place.
 */
#include "tools/youtube_downloader.h"

#include "tools/config.h"
#include "tools/error.h"
#include "tools/paths.h"
#include "tools/process_runner.h"
#include "tools/settings_keys.h"

#include "support/media_fixtures.h"
#include "support/static_server.h"
#include "support/test_env.h"
#include "support/video_site.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace youtube_downloader;

namespace {

TEST(YouTubeLinks, AcceptsTheSiteWithOptionalSchemeAndLabelsOnly)
{
    struct Case {
        const char *text;
        bool accepted;
    };
    // Surrounding spaces are tolerated, but words before the link are not. The host has to match
    // on a label boundary: "m.youtube.com" passes, while "notyoutube.com" merely ends in the same
    // letters and "youtube.com.evil.example" belongs to another domain. Matching is
    // case-sensitive, so "YOUTUBE.com" is refused.
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=abc", true},
        {"  http://youtube.com/watch?v=abc  ", true},
        {"youtube.com/watch?v=abc", true},
        {"m.youtube.com/watch?v=abc", true},
        {"https://music.youtube.com/watch?v=abc&list=PL1", true},
        {"https://youtu.be/abc", true},
        {"veja https://youtube.com/watch?v=abc", false},
        {"https://notyoutube.com/watch?v=abc", false},
        {"https://youtube.com.evil.example/watch", false},
        {"https://YOUTUBE.com/watch?v=abc", false},
        {"https://vimeo.com/123", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_youtube_url(c.text), c.accepted) << c.text;

    // The domains are a setting: the tests' loopback site is accepted once named there.
    config::set_value(settings::YOUTUBE_DOMAINS, "127.0.0.1:8080,youtu.be");
    // The port is part of the configured entry, so the same host on 9090 is refused just below.
    EXPECT_TRUE(is_youtube_url("http://127.0.0.1:8080/v/simples"));
    EXPECT_FALSE(is_youtube_url("http://127.0.0.1:9090/v/simples"));
}

TEST(YouTubeLinks, OnlyHttpAddressesReachTheDownloader)
{
    EXPECT_EQ(checked_url(" youtu.be/abc "), "https://youtu.be/abc");
    EXPECT_EQ(checked_url("http://127.0.0.1:5/v/x"), "http://127.0.0.1:5/v/x");
    // These must throw instead of returning a cleaned-up value: schemes other than http and https,
    // text or a host starting with a dash, which a command line could read as an option, and empty
    // text.
    for (const char *bad : {"file:///etc/passwd", "ftp://host/video", "--exec=touch /tmp/x", "-o/tmp/%(title)s",
                            "http://-o/x", "javascript:alert(1)", ""})
        EXPECT_THROW(checked_url(bad), KortavoError) << bad;
}

TEST(YouTubeMessages, FailuresReadAsShortPortugueseAndPickTheNextBrowser)
{
    struct Case {
        const char *error;
        bool retry;
        const char *starts;
    };
    // The retry column says whether another browser's cookies are worth trying. Cookie store
    // errors, a login request and a 403 qualify; a private or removed video and an unsupported
    // address end the job. The last two rows have no Portuguese text of their own and keep
    // yt-dlp's wording.
    const Case cases[] = {
        {"Failed to decrypt with DPAPI", true, "O Chrome novo tranca os cookies"},
        {"Could not copy Chrome cookie database", true, "Não consegui ler os cookies dos navegadores"},
        {"database is locked", true, "Não consegui ler os cookies dos navegadores"},
        {"Sign in to confirm you're not a bot", true, "YouTube exigiu login."},
        {"Private video", false, "Vídeo privado — não dá pra baixar."},
        {"Video unavailable", false, "Vídeo indisponível ou removido."},
        {"Unable to download webpage: HTTP Error 403: Forbidden", true, "Unable to download webpage: HTTP Error 403"},
        {"Unsupported URL: http://x/", false, "Unsupported URL"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(_is_retry_failure(c.error), c.retry) << c.error;
        // Only the start is compared, because a message can go on with more lines of advice.
        EXPECT_TRUE(_friendly_error(c.error).startsWith(QString::fromUtf8(c.starts))) << _friendly_error(c.error).toStdString();
    }
    // Index 4 is the fifth line, so this message needs at least five lines; QList::at() does not
    // tolerate an index out of range.
    EXPECT_EQ(_friendly_error("Failed to decrypt with DPAPI").split('\n').at(4),
              "   (o Kortavo lê os cookies do Firefox automaticamente), ou");
}

TEST(YouTubeLog, LinesThatCouldHoldCookiesOrTokensAreKeptOut)
{
    struct Case {
        const char *line;
        bool sensitive;
    };
    // What counts is the shape of the line, not the word "cookies": headers, raw HTTP traffic and
    // a key= parameter are held back, while the lines naming the browser being tried stay, so the
    // log can still explain a retry.
    const Case cases[] = {
        {"Cookie: kortavo_sessao=ok", true},
        {"header: Set-Cookie: SID=abc; Path=/", true},
        {"send: b'GET /watch HTTP/1.1\\r\\nCookie: x=y'", true},
        {"reply: 'HTTP/1.1 200 OK'", true},
        {"[debug] Request headers: {'Authorization': 'Bearer abc'}", true},
        {"[generic] Extracting URL: https://api.example/v1?key=AIzaSyExample", true},
        {"[Cookies] Extracted 3 cookies from edge", false},
        {"Tentativa com os cookies do edge", false},
        {"[generic] Extracting URL: https://www.youtube.com/watch?v=abc", false},
        {"[download] Destination: /home/ana/Downloads/Kortavo/Aula.mp4", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_is_sensitive_log_line(c.line), c.sensitive) << c.line;
}

TEST(YouTubeProgress, ReportsReadAsOneOrTwoLines)
{
    // Sizes use decimal megabytes: 2500000 of 5000000 bytes gives 50% and "2.5 / 5.0 MB", and a
    // speed of 1300000 reads as 1.3 MB/s.
    EXPECT_EQ(progress_text(QJsonObject{{"status", "downloading"}, {"downloaded_bytes", 2500000}, {"total_bytes", 5000000},
                                        {"speed", 1300000}}),
              "Baixando... 50%\n2.5 / 5.0 MB  (1.3 MB/s)");
    // The estimate stands in for a missing total; an estimate passed stays under 100%.
    EXPECT_EQ(progress_text(QJsonObject{{"status", "downloading"}, {"downloaded_bytes", 6000000},
                                        {"total_bytes_estimate", 5000000}})
                  .section('\n', 0, 0),
              "Baixando... 99%");
    // With neither a total nor an estimate there is no percentage, and everything fits on one
    // line. A JSON null speed counts as zero.
    EXPECT_EQ(progress_text(QJsonObject{{"status", "downloading"}, {"downloaded_bytes", 1500000}, {"speed", QJsonValue()}}),
              "Baixando... 1.5 MB (0.0 MB/s)");
    // This status means that one transfer has ended, not the whole job, hence the mention of
    // processing still to come.
    EXPECT_EQ(progress_text(QJsonObject{{"status", "finished"}}), "Download concluído, processando...");
    EXPECT_EQ(postprocess_text(QJsonObject{{"status", "started"}, {"postprocessor", "Merger"}}),
              "Pós-processamento (Merger)...");
    EXPECT_EQ(postprocess_text(QJsonObject{{"status", "finished"}, {"postprocessor", "Merger"}}), "Finalizando...");
}

TEST(ProcessRunner, StopWhenEndsAChildThatHangsAfterItsWork)
{
    process_runner::Options o;
    o.program = "/bin/sh";
    // The exec makes sleep take the shell's place, so the process being stopped is the sleeping
    // one itself and no grandchild is left holding the output pipe.
    o.args = {"-c", "echo pronto; exec sleep 60"};
    // Atomic, so the test holds even if the line callback and the stop check run on different
    // threads.
    std::atomic<bool> seen{false};
    o.on_stdout_line = [&](const QString &line) { seen = line == "pronto"; };
    o.stop_when = [&] { return seen.load(); };
    const auto started = std::chrono::steady_clock::now();
    const auto r = process_runner::run(o);
    EXPECT_TRUE(r.stopped);
    // A stopped child does not count as a success, even though its useful output had already
    // arrived.
    EXPECT_NE(r.exit_code, 0);
    // Half of the child's 60 seconds: a runner that simply waited for it to exit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// A download or information read through the real yt-dlp, installed in the
// test's HOME, against the loopback site.
struct Download : ::testing::Test {
    // Declared before the site, so the folder is removed only after the site that was given its
    // path is gone.
    QTemporaryDir site_dir;
    std::unique_ptr<VideoSite> site;
    // Its callbacks write to the fields below, which are destroyed before it, so a test has to let
    // the download end before returning.
    YouTubeDownloader downloader;
    // Guards progress alone, the one field read while a download is still running. The others are
    // read after finished is set or wait() has returned.
    std::mutex mutex;
    QStringList progress;
    QString done, error, info_title;
    // Starts at -1 so that a missing on_info call cannot pass for a reported duration of zero.
    double info_duration = -1;
    // Set last in both ending callbacks, so whoever sees true also sees done or error filled in. A
    // test that runs twice must reset it, or the check in run() would pass on the earlier result.
    std::atomic<bool> finished{false};

    void SetUp() override
    {
        site = std::make_unique<VideoSite>(site_dir.path().toStdString());
    }

    // Only builds the path; the fixture does not create the folder.
    QString out_dir() const { return QString::fromStdString((test_env::home() / "Baixados").string()); }

    // A page of the site by name, or (raw) any link as a user would paste it.
    void start(const QString &page, const QString &mode, bool raw = false)
    {
        // The callbacks capture the fixture, not locals of this method, because the download goes
        // on after start() returns.
        YouTubeDownloader::Callbacks cb;
        cb.on_progress = [this](const QString &t) {
            std::lock_guard lock(mutex);
            progress << t;
        };
        cb.on_info = [this](const QString &title, double duration) {
            info_title = title;
            info_duration = duration;
        };
        cb.on_done = [this](const QString &p) {
            done = p;
            finished = true;
        };
        cb.on_error = [this](const QString &m) {
            error = m;
            finished = true;
        };
        // Raw text skips the site's address building, so the downloader's own link check sees
        // exactly what was typed.
        downloader.download(raw ? page : site->page(page), mode, out_dir(), cb);
    }

    void run(const QString &page, const QString &mode, bool raw = false)
    {
        start(page, mode, raw);
        downloader.wait();
        // Inside a helper, a failed ASSERT leaves only run(), not the test that called it, so
        // tests still check error or done for themselves.
        ASSERT_TRUE(finished);
    }

    QString log() const { return QString::fromStdString(test_env::read_file(paths::config_dir() / "youtube.log")); }

    // A folder that does not exist gives an empty list, the same as an empty one.
    QStringList files() const { return QDir(out_dir()).entryList(QDir::Files); }
};

TEST_F(Download, PlainFileEndsWithTheReportedFileAndALog)
{
    install_downloader();
    run("simples", "video");
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_TRUE(QFileInfo(done).isFile()) << done.toStdString();
    EXPECT_EQ(QFileInfo(done).absolutePath(), out_dir());
    // Comparing the whole list also proves that no partial or intermediate file stays behind.
    EXPECT_EQ(files(), QStringList{QFileInfo(done).fileName()});
    // The title arrives with its colon and question mark intact, whatever the file ends up being
    // called.
    EXPECT_EQ(info_title, "Aula de teste: revisão?");
    EXPECT_EQ(info_duration, 247);
    // value(0) yields an empty string when nothing was reported, so the test fails cleanly instead
    // of crashing.
    EXPECT_EQ(progress.value(0), "Conectando ao YouTube...");
    EXPECT_TRUE(progress.contains("Download concluído, processando...")) << progress.join(" | ").toStdString();
    EXPECT_TRUE(media_fixtures::report(done.toStdString()).contains("Video: h264"));
    // yt-dlp found FFmpeg through the copy in the data folder.
    EXPECT_TRUE(std::filesystem::exists(paths::config_dir() / "bin" / "ffmpeg"));
    const QString text = log();
    EXPECT_TRUE(text.contains("[INFO] Tentativa sem cookies")) << text.toStdString();
    EXPECT_TRUE(text.contains("[WARN] [generic] Falling back on generic information extractor")) << text.toStdString();
}

TEST_F(Download, DashVideoIsMergedAndAudioModeKeepsTheM4aStream)
{
    install_downloader();
    run("dash", "video");
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // The merged file, never one of the two streams that finished first.
    EXPECT_EQ(QFileInfo(done).fileName(), "Aula em DASH.mp4");
    EXPECT_EQ(files(), QStringList{"Aula em DASH.mp4"});
    const QString merged = media_fixtures::report(done.toStdString());
    EXPECT_TRUE(merged.contains("Video: h264") && merged.contains("Audio: aac")) << merged.toStdString();
    // The video and audio streams each report their own end, which gives two of these messages
    // before the merge. The count has to come before the second run, because progress is not
    // cleared between runs.
    EXPECT_EQ(progress.count("Download concluído, processando..."), 2) << progress.join(" | ").toStdString();
    EXPECT_TRUE(progress.contains("Pós-processamento (Merger)...")) << progress.join(" | ").toStdString();

    // Clears the first result so that the second run cannot pass on it.
    finished = false;
    done.clear();
    run("dash", "audio_m4a");
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(QFileInfo(done).fileName(), "Aula em DASH.m4a");
    const QString audio = media_fixtures::report(done.toStdString());
    EXPECT_TRUE(audio.contains("Audio: aac") && !audio.contains("Video:")) << audio.toStdString();
}

TEST_F(Download, ARefusalIsRetriedWithTheNextBrowsersCookies)
{
    install_downloader();
    write_browser_cookie("microsoft-edge");
    run("protegido", "video");
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_TRUE(QFileInfo(done).isFile());
    const QStringList requests = site->requests();
    // At least three: the refused page, the page again with the cookie, and the media file. The
    // assertion also protects first() and last() from an empty list.
    ASSERT_GE(requests.size(), 3) << requests.join('\n').toStdString();
    // Each entry is the path, a tab and the cookies sent, so nothing after the tab means none
    // were.
    EXPECT_EQ(requests.first(), "/v/protegido\t"); // refused: no cookie
    // The cookie has to go with the media request too, not just with the page.
    EXPECT_EQ(requests.last(), "/protegido/simples.mp4\tkortavo_sessao=ok");
    const QString text = log();
    EXPECT_TRUE(text.contains("Tentativa com os cookies do edge")) << text.toStdString();
    EXPECT_TRUE(text.contains("403")) << text.toStdString();
    // Cookies never reach the log.
    EXPECT_FALSE(text.contains("kortavo_sessao")) << text.toStdString();
}

TEST_F(Download, RefusalWithNoBrowserReportsTheRefusalAndOtherFailuresStopAtOnce)
{
    install_downloader();
    run("protegido", "audio_m4a");
    // No browser here: the failure that counts is the site's refusal, not a
    // missing cookie store.
    EXPECT_TRUE(error.contains("403")) << error.toStdString();
    EXPECT_TRUE(done.isEmpty());
    // Without a cookie store, the further attempts never reach the site, so the page is requested
    // once.
    EXPECT_EQ(site->requests().count("/v/protegido\t"), 1);

    finished = false;
    error.clear();
    run("sumiu", "video");
    EXPECT_TRUE(error.contains("404")) << error.toStdString();
    EXPECT_EQ(site->requests().count("/v/sumiu\t"), 1); // not retried with cookies
    EXPECT_TRUE(files().isEmpty());
}

TEST_F(Download, HostileLinksNeverBecomeOptions)
{
    install_downloader();
    const QString marker = QString::fromStdString((test_env::home() / "invadido").string());
    // Had the first text been taken as an option, its command would have created the marker file,
    // whose absence is checked after the loop.
    for (const QString &link : {"--exec=touch " + marker, "file://" + marker, QString("-o") + marker}) {
        finished = false;
        error.clear();
        run(link, "video", /*raw=*/true);
        EXPECT_TRUE(error.startsWith("Link inválido")) << link.toStdString() << ": " << error.toStdString();
        EXPECT_TRUE(done.isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(marker));
}

TEST_F(Download, CancelStopsYtDlpMidDownload)
{
    install_downloader();
    start("lento", "video");
    // Waits for real transfer progress, so the cancel lands in the middle of a download and not
    // during start-up. The lock is needed because the callback may be appending at the same time.
    ASSERT_TRUE(test_env::wait_until(
        [this] {
            std::lock_guard lock(mutex);
            return !progress.filter("Baixando...").isEmpty();
        },
        120000));
    // Proves that the process search can find the running yt-dlp by its page address; otherwise
    // the empty result expected at the end would mean nothing.
    ASSERT_FALSE(media_fixtures::processes_with(site->page("lento")).isEmpty());
    downloader.cancel();
    ASSERT_TRUE(test_env::wait_until([this] { return finished.load(); }, 30000));
    // The flag is set inside the callback, so the download may still be winding down when it turns
    // true.
    downloader.wait();
    EXPECT_EQ(error, "Cancelado pelo usuário.");
    EXPECT_TRUE(done.isEmpty());
    EXPECT_TRUE(media_fixtures::processes_with(site->page("lento")).isEmpty());
}

TEST_F(Download, InfoReadsTitleChannelAndDuration)
{
    install_downloader();
    std::atomic<bool> got{false};
    VideoInfo info;
    QString failure;
    // Both callbacks store their value before setting the flag. They write to locals by reference,
    // so wait() has to come before the test returns.
    downloader.get_info(
        site->page("dash"), [&](const VideoInfo &i) { info = i, got = true; }, [&](const QString &m) { failure = m, got = true; });
    downloader.wait();
    ASSERT_TRUE(got);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_EQ(info.title, "Aula em DASH");
    EXPECT_EQ(info.uploader, "Canal Kortavo");
    EXPECT_EQ(info.duration, 4);
    EXPECT_TRUE(info.thumbnail.endsWith("/midia/capa.jpg"));
}

TEST_F(Download, FirstUseInstallsYtDlpWithVisibleProgress)
{
    // Kept in a variable so that the server lives through the whole run, since the installation
    // downloads from it.
    const auto server = serve_components(downloader_index());
    ASSERT_FALSE(is_installed());
    run("dash", "audio_m4a");
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_TRUE(QFileInfo(done).isFile());
    // The installation message comes first, ahead of any message about connecting.
    EXPECT_EQ(progress.value(0), "Instalando o yt-dlp (1ª vez)...");
    EXPECT_TRUE(progress.contains("Preparando instalador (1ª vez)... 0%")) << progress.join(" | ").toStdString();
    EXPECT_FALSE(progress.filter("yt_dlp-2023.3.4-py3-none-any.whl").isEmpty()) << progress.join(" | ").toStdString();
    EXPECT_TRUE(is_installed());
    // The wheel's file name drops the leading zeros, as Python packaging normalizes versions,
    // while the installed version is reported with them.
    EXPECT_EQ(installed_version(), "2023.03.04");
}

TEST(DownloaderUpdate, UpgradesInPlaceFromTheIndexAndFailsWhenItIsDown)
{
    install_downloader();
    EXPECT_EQ(installed_version(), "2023.03.04");
    QTemporaryDir newer;
    const auto index = newer_downloader_index(newer.path().toStdString(), "2099.01.02");
    {
        // The inner scope ends the server's life right after the upgrade, which sets up the
        // failing call below.
        const auto server = serve_components(index);
        QStringList lines;
        update([&](const QString &l) { lines << l; });
        EXPECT_FALSE(lines.filter("yt_dlp-2099.1.2-py3-none-any.whl").isEmpty()) << lines.join(" | ").toStdString();
    }
    EXPECT_EQ(installed_version(), "2099.01.02");
    // The index is gone now: pip fails, and says so.
    EXPECT_THROW(update(), KortavoError);
    // A failed update leaves the installed version as it was.
    EXPECT_EQ(installed_version(), "2099.01.02");
}

} // namespace
