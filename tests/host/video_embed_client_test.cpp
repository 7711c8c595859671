/*
 * Pins down what the upload client puts on the wire, how it words failures and which files it
 * leaves on disk. Most client tests store the address of a TcpTap that forwards to a real
 * VideoHost, so requests can be read back byte by byte while genuine replies return. parse_wire
 * splits such a capture into request line, headers and body for the assertions. The conversion
 * test needs no server, and the last test drives the same features through the command line, where
 * login has to come first because later commands pass neither address nor token.
 */
#include "tools/video_embed.h"

#include "support/cli_run.h"
#include "support/media_fixtures.h"
#include "support/tcp_tap.h"
#include "support/test_env.h"
#include "support/video_host.h"
#include "tools/config.h"
#include "tools/http.h"
#include "tools/settings_keys.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes exact for comparison with a request body. A file that can't be
// opened reads as an empty string.
std::string read_all(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

QString q(const fs::path &p) { return QString::fromStdString(p.string()); }

void point_at(int port, const std::string &token)
{
    // The address ends in a slash on purpose: the request lines checked below still show a single
    // one, as in "/api/videos".
    config::set_value(settings::EMBED_SERVER_URL, QString("http://127.0.0.1:%1/").arg(port));
    config::set_value(settings::EMBED_TOKEN, QString::fromStdString(token));
}

// One HTTP request as it crossed the wire.
struct WireRequest {
    std::string line;
    // A list rather than a map, so order and repeated names survive as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Names match in any case and the first match wins. A missing header gives "<absent>", which
    // keeps it distinct from one sent with an empty value; the empty-title test depends on that
    // difference.
    std::string header(const std::string &name) const
    {
        for (const auto &[k, v] : headers)
            if (QString::fromStdString(k).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0)
                return v;
        return "<absent>";
    }
};

// Without the blank line that ends the headers, the result stays empty, so later checks fail on a
// blank request line instead of reading out of range.
WireRequest parse_wire(const std::string &raw)
{
    WireRequest r;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return r;
    std::istringstream head(raw.substr(0, end));
    std::getline(head, r.line);
    // getline removes only the "\n", so the "\r" of each HTTP line ending has to be dropped by
    // hand.
    if (!r.line.empty() && r.line.back() == '\r')
        r.line.pop_back();
    for (std::string line; std::getline(head, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto colon = line.find(':');
        // A line without a colon becomes a name with an empty value, since substr(0, npos) takes
        // the whole line. "X-Video-Title: " leaves a single space here, which the loop below trims
        // to nothing.
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    // Skips the four bytes of "\r\n\r\n"; everything after them is body, binary data included.
    r.body = raw.substr(end + 4);
    return r;
}

} // namespace

TEST(VideoEmbedClient, UploadStreamsHeadFileAndTailWithProgressToTheRealServer)
{
    VideoHost host(test_env::home() / "data");
    // The tap must exist before the settings are written, because its port becomes the configured
    // address.
    TcpTap tap(host.port());
    point_at(tap.port(), host.token());
    // About 3 MB: a dozen chunks of 256 KiB.
    const fs::path clip = test_env::home() / "Aula Um.MP4";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=4:s=640x360:r=25", "-f", "lavfi", "-i",
                                        "sine=d=4", "-vf", "noise=alls=60:allf=t+u", "-c:v", "libx264", "-preset",
                                        "ultrafast", "-pix_fmt", "yuv420p", "-b:v", "6M", "-c:a", "aac", "-f", "mp4"},
                                       clip));
    const std::string file = read_all(clip);
    // Guards the test itself: a clip that compressed too well would fit in few chunks and prove
    // little about streaming.
    ASSERT_GT(file.size(), 2u * 1048576u);

    std::vector<double> progress;
    const nlohmann::json result =
        video_embed::upload(q(clip), "Aula 1 – revisão", [&](double f) { progress.push_back(f); });

    ASSERT_EQ(tap.requests().size(), 1u);
    const WireRequest wire = parse_wire(tap.requests()[0]);
    EXPECT_EQ(wire.line, "POST /api/videos HTTP/1.1");
    const std::string type = wire.header("Content-Type");
    // The boundary differs between runs, so it is captured from the header and used to rebuild the
    // expected body.
    const QRegularExpressionMatch m =
        QRegularExpression("^multipart/form-data; boundary=([0-9a-f]{32})$").match(QString::fromStdString(type));
    ASSERT_TRUE(m.hasMatch()) << type;
    const std::string boundary = m.captured(1).toStdString();
    // The local name "Aula Um.MP4" doesn't travel: the part is called "video" plus the extension
    // in lower case.
    const std::string head = "--" + boundary + "\r\n" +
                             "Content-Disposition: form-data; name=\"file\"; filename=\"video.mp4\"\r\n"
                             "Content-Type: video/mp4\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(wire.body.size(), head.size() + file.size() + tail.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of video.
    EXPECT_TRUE(wire.body == head + file + tail) << "the body differs from head + file + tail";
    EXPECT_EQ(wire.header("Content-Length"), std::to_string(head.size() + file.size() + tail.size()));
    EXPECT_EQ(wire.header("User-Agent"), "VelunorTools/1.0");
    // The title has accents and a long dash, so its UTF-8 bytes travel as Base64, which is plain
    // ASCII and fits in a header.
    EXPECT_EQ(wire.header("X-Video-Title"), QByteArray("Aula 1 – revisão").toBase64().toStdString());
    EXPECT_EQ(wire.header("Authorization"), "Bearer " + host.token());

    // The fraction grows, counts the head among the bytes sent, and is 1
    // only for the last report.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    // Writing i + 1 < size() leaves out the last report, which is checked above, and gives each
    // pass a following value to compare with.
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
        EXPECT_LT(progress[i], 1.0) << i;
        EXPECT_LT(progress[i], progress[i + 1]) << i;
    }
    EXPECT_GE(progress.front(), static_cast<double>(head.size()) / static_cast<double>(wire.body.size()));

    // The links given back work, and the listing and deletion go to the same server.
    ASSERT_TRUE(result.value("ok", false));
    const std::string slug = result.at("slug");
    // Links carry the host's own address, not the tap's. The download below therefore bypasses the
    // tap and doesn't count among the four requests expected at the end.
    EXPECT_EQ(result.at("page"), host.url("/v/" + slug));
    http::Request get;
    get.url = result.at("file");
    EXPECT_TRUE(http::send(get).body == file);
    const auto videos = video_embed::list_videos();
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_EQ(videos[0].title, "Aula 1 – revisão");
    EXPECT_EQ(videos[0].slug.toStdString(), slug);
    EXPECT_EQ(videos[0].size, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(videos[0].page.toStdString(), result.at("page"));
    // The first ten characters are the date, compared in UTC.
    EXPECT_EQ(videos[0].created_at.left(10), QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd"));
    video_embed::delete_video(videos[0].slug);
    EXPECT_TRUE(video_embed::list_videos().empty());
    const auto requests = tap.requests();
    // Send, list, delete and list again, all on the one configured address.
    ASSERT_EQ(requests.size(), 4u);
    // Index 0 is the upload, already checked above; index 3 is the second listing.
    EXPECT_EQ(parse_wire(requests[1]).line, "GET /api/videos HTTP/1.1");
    EXPECT_EQ(parse_wire(requests[2]).line, "DELETE /api/videos/" + slug + " HTTP/1.1");
    for (const std::string &raw : requests)
        EXPECT_EQ(parse_wire(raw).header("User-Agent"), "VelunorTools/1.0");
}

// Covers two edge cases in one upload: no title given, and a mixed-case extension other than MP4.
TEST(VideoEmbedClient, EmptyTitleAndWebmGoOutAsTheServerExpects)
{
    VideoHost host(test_env::home() / "data");
    TcpTap tap(host.port());
    point_at(tap.port(), host.token());
    const fs::path clip = test_env::home() / "clipe.WebM";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=160x90", "-c:v", "libvpx", "-f", "webm"},
                                       clip));
    const nlohmann::json result = video_embed::upload(q(clip));
    const WireRequest wire = parse_wire(tap.requests().at(0));
    // The header is still sent, with an empty value; had it been left out, this would read
    // "<absent>".
    EXPECT_EQ(wire.header("X-Video-Title"), "");
    // The extension follows the source in lower case, while the part's type stays video/mp4 even
    // for WebM.
    EXPECT_NE(wire.body.find("name=\"file\"; filename=\"video.webm\"\r\nContent-Type: video/mp4\r\n\r\n"),
              std::string::npos);
    EXPECT_TRUE(result.value("ok", false));
    EXPECT_EQ(result.value("title", "?"), "");
    // The last five characters are ".webm", so the server kept the container's extension in its
    // link.
    EXPECT_EQ(result.at("file").get<std::string>().substr(result.at("file").get<std::string>().size() - 5), ".webm");
}

TEST(VideoEmbedClient, RefusalsCarryTheServersOwnWordsAndNeverTheToken)
{
    VideoHost host(test_env::home() / "data");
    TcpTap tap(host.port());

    // Too big: refused before any connection.
    const fs::path big = test_env::home() / "grande.mp4";
    { std::ofstream(big).put('x'); }
    // Stretches the one-byte file to 629,145,600 bytes without writing them, well past the limit
    // named in the message.
    fs::resize_file(big, 600ull * 1048576ull);
    point_at(tap.port(), host.token());
    try {
        video_embed::upload(q(big), "x");
        FAIL() << "a 600 MB file was sent";
    } catch (const KortavoError &e) {
        EXPECT_EQ(e.text(), "Vídeo acima de 500 MB — use a otimização pra web ou corte o vídeo antes.");
    }
    EXPECT_TRUE(tap.requests().empty());

    const fs::path text = test_env::home() / "notas.mp4";
    // The temporary stream closes at the end of the statement, so the text is on disk before any
    // upload reads it.
    std::ofstream(text) << "não sou vídeo";
    const std::string wrong = "kh_0123456789abcdef0123456789abcdef";
    point_at(tap.port(), wrong);
    // Each row carries its own token, since the loop stores it just before the call. The first
    // three rows use a wrong one and all get the token message, although "notas.mp4" is no video
    // and "abc" was never uploaded: the token is judged first. The last three use the right token
    // and reach the specific refusals.
    const struct {
        const char *name;
        std::function<void()> call;
        std::string token;
        QString error;
    } cases[] = {
        {"upload, wrong token", [&] { video_embed::upload(q(text)); }, wrong, "Token de acesso inválido ou ausente."},
        {"list, wrong token", [] { video_embed::list_videos(); }, wrong, "Token de acesso inválido ou ausente."},
        {"delete, wrong token", [] { video_embed::delete_video("abc"); }, wrong,
         "Token de acesso inválido ou ausente."},
        {"not a video", [&] { video_embed::upload(q(text)); }, host.token(), "O arquivo enviado não é um vídeo."},
        {"unknown slug", [] { video_embed::delete_video("naoexiste1"); }, host.token(), "Vídeo não encontrado."},
        {"traversal slug", [] { video_embed::delete_video("../kortavo-host.sqlite3"); }, host.token(),
         "Identificador de vídeo inválido."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        point_at(tap.port(), c.token);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const KortavoError &e) {
            EXPECT_EQ(e.text(), c.error);
            EXPECT_FALSE(e.text().contains(QString::fromStdString(c.token)));
        }
    }
    // The slug was percent-encoded into the address, not resolved as a path.
    EXPECT_EQ(parse_wire(tap.requests().back()).line, "DELETE /api/videos/..%2Fkortavo-host.sqlite3 HTTP/1.1");
    // The database named by that slug is still in the data folder, so the refusal deleted nothing.
    EXPECT_TRUE(fs::exists(host.data_dir() / "kortavo-host.sqlite3"));

    // Unset settings say where to fill them in.
    config::set_value(settings::EMBED_SERVER_URL, "");
    try {
        video_embed::list_videos();
        ADD_FAILURE() << "no error";
    } catch (const KortavoError &e) {
        EXPECT_EQ(e.text(), "Configure o endereço do servidor de vídeos em Configurações.");
    }
}

// Conversion must never write beside the source, and its output is the caller's to delete. The
// temporary folder is redirected first so that its contents can be checked.
TEST(VideoEmbedClient, WebCopyGoesToTheTemporaryFolderAndLeavesTheUsersFilesAlone)
{
    media_fixtures::ScopedTmpDir tmp(test_env::home() / "tmp");
    const fs::path folder = test_env::home() / "videos";
    const fs::path source = folder / "aula.mov";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=160x90", "-f", "lavfi", "-i", "sine=d=1",
                                        "-c:v", "mpeg4", "-c:a", "pcm_s16le"},
                                       source));
    // A file of the user's that the spelled-out name would have overwritten.
    test_env::write_file(folder / "aula_web.mp4", "meu arquivo");
    QStringList statuses;
    const QString web = video_embed::optimize_for_web(q(source), [&](const QString &s) { statuses << s; });
    // Comparing whole lists also proves that the status was reported exactly once.
    EXPECT_EQ(statuses, QStringList{"Otimizando vídeo pra web (H.264)..."});
    EXPECT_EQ(read_all(folder / "aula_web.mp4"), "meu arquivo");
    // Just the source and the user's own file: a third entry would be a stray output.
    EXPECT_EQ(media_fixtures::entries(folder).size(), 2);
    // The random 32-digit name keeps the copy from colliding with a file named after the source.
    EXPECT_TRUE(QRegularExpression("/[0-9a-f]{32}_web\\.mp4$").match(web).hasMatch()) << web.toStdString();
    EXPECT_TRUE(web.startsWith(q(tmp.work_dir())));
    const QString report = media_fixtures::report(web.toStdString());
    EXPECT_TRUE(report.contains("Video: h264")) << report.toStdString();
    EXPECT_TRUE(report.contains("Audio: aac")) << report.toStdString();
    // The pixel format matters as much as the codec, since browsers widely play H.264 in yuv420p
    // but not in every other format.
    EXPECT_TRUE(report.contains("yuv420p"));
    // Removed here so that the empty-folder check at the end speaks only for the failed
    // conversion.
    QFile::remove(web);

    // A broken source: FFmpeg's own words, and nothing left behind.
    const fs::path broken = folder / "quebrado.mp4";
    test_env::write_file(broken, "lixo");
    try {
        video_embed::optimize_for_web(q(broken));
        FAIL() << "no error";
    } catch (const KortavoError &e) {
        EXPECT_TRUE(e.text().startsWith("Falha ao converter o vídeo: ")) << e.text().toStdString();
        EXPECT_TRUE(e.text().contains("Invalid data")) << e.text().toStdString();
        // FFmpeg's output can be long; at most 300 characters of it follow the prefix.
        EXPECT_LE(e.text().size(), QString("Falha ao converter o vídeo: ").size() + 300);
    }
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty());
}

TEST(VideoEmbedCli, LoginUploadListAndDelete)
{
    VideoHost host(test_env::home() / "data");
    const fs::path clip = test_env::home() / "palestra.mkv";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=160x90", "-c:v", "mpeg4"}, clip));

    // The token is fed as input with a newline, as if typed, and doesn't appear among the
    // arguments.
    const auto login = test_env::run_cli({"embed", "login", QString::fromStdString(host.url())}, 30000,
                                         QByteArray::fromStdString(host.token() + "\n"));
    ASSERT_EQ(login.code, 0) << login.err.toStdString();
    // Reads as a double negative: the token's text must not be found anywhere in the settings
    // file.
    EXPECT_FALSE(read_all(config::config_file()).find(host.token()) != std::string::npos)
        << "the token is stored in clear";

    // Without --web an MKV is refused by the server; with it, it goes up.
    const auto refused = test_env::run_cli({"embed", "upload", q(clip)});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.contains("Erro: Formato que os navegadores não tocam")) << refused.err.toStdString();

    const auto up = test_env::run_cli({"embed", "upload", q(clip), "--title", "Palestra", "--web"});
    ASSERT_EQ(up.code, 0) << up.err.toStdString();
    // Standard output holds just the page link, the file link and the embed code, one per line.
    // Status and progress go to the error stream, so a script can read the links without
    // filtering.
    const QStringList lines = up.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3) << up.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QString::fromStdString(host.url("/v/"))));
    EXPECT_TRUE(lines[1].endsWith(".mp4"));
    EXPECT_TRUE(lines[2].startsWith("<iframe"));
    EXPECT_TRUE(up.err.contains("Otimizando vídeo pra web (H.264)..."));
    EXPECT_TRUE(up.err.contains("Enviando: 100%"));
    // The web copy is gone, and nothing was written beside the source.
    EXPECT_EQ(media_fixtures::entries(test_env::home()).filter("_web").size(), 0);

    const auto list = test_env::run_cli({"embed", "list"});
    ASSERT_EQ(list.code, 0) << list.err.toStdString();
    // Tab-separated columns: the first is the slug that the delete command takes, the second the
    // title and the last the page link printed by the upload.
    const QStringList fields = list.out.trimmed().split('\t');
    ASSERT_EQ(fields.size(), 5) << list.out.toStdString();
    EXPECT_EQ(fields[1], "Palestra");
    EXPECT_EQ(fields[4], lines[0]);

    const auto del = test_env::run_cli({"embed", "delete", fields[0]});
    EXPECT_EQ(del.code, 0) << del.err.toStdString();
    const auto empty = test_env::run_cli({"embed", "list"});
    // An empty listing prints nothing on standard output; the notice for people goes to the error
    // stream.
    EXPECT_EQ(empty.out, "");
    EXPECT_TRUE(empty.err.contains("Nenhum vídeo hospedado ainda."));
    // Deleting twice is an error with exit code 1, not a silent success.
    const auto again = test_env::run_cli({"embed", "delete", fields[0]});
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(again.err.contains("Erro: Vídeo não encontrado.")) << again.err.toStdString();
}
