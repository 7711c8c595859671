/*
 * Tests the video hosting server over real HTTP, with a data folder of its own inside the test
 * home for each test. The helpers upload a clip or send a plain request with a chosen token, and
 * RawConnection writes bytes straight to the socket where an HTTP client would get in the way.
 * Answers are compared with what the server leaves on disk: finished videos in "videos",
 * unfinished uploads in "incoming". Between them the tests follow an upload from storing to
 * deletion and cover tokens, file formats, slugs, byte ranges and the size limit.
 */
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "support/video_host.h"
#include "tools/http.h"

#include <QByteArray>
#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The upload limit in bytes, 500 × 1048576 = 524288000. The streaming test needs it to agree with
// the limit the server enforces.
constexpr std::uint64_t LIMIT = 500ull * 1048576ull;

// Reads in binary, so the bytes can be compared one by one. A file that cannot be opened gives an
// empty string.
std::string read_all(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends a request without a body. An empty token adds no Authorization header at all, which lets a
// caller test anonymous access or pass a header of its own through extra.
http::Response call(const std::string &method, const std::string &url, const std::string &token,
                    http::Headers extra = {})
{
    http::Request r;
    r.method = method;
    r.url = url;
    r.headers = std::move(extra);
    if (!token.empty())
        r.headers.emplace_back("Authorization", "Bearer " + token);
    r.timeout_s = 60;
    return http::send(r);
}

// Posts the file as a multipart form. The name and type sent are those of an MP4 whatever the file
// really is, so a refusal has to come from its content. The title header goes out even when it is
// empty.
http::Response upload(const VideoHost &host, const fs::path &file, const std::string &token,
                      const std::string &title_b64 = {})
{
    http::Request r;
    r.method = "POST";
    r.url = host.url("/api/videos");
    r.headers = {{"X-Video-Title", title_b64}};
    if (!token.empty())
        r.headers.emplace_back("Authorization", "Bearer " + token);
    r.form = {{.name = "file", .data = {}, .file = file, .filename = "video.mp4", .content_type = "video/mp4"}};
    r.timeout_s = 120;
    return http::send(r);
}

// Parses without throwing: a body that is not JSON gives a discarded value. Calling value() or
// at() on that does throw, so a test that expected an object still fails.
json body_of(const http::Response &r)
{
    return json::parse(r.body, nullptr, false);
}

// Makes a one-second clip with sound the first time and returns the same file on later calls
// within one test home.
fs::path sample_video(const std::string &name = "clip.mp4")
{
    const fs::path file = test_env::home() / name;
    if (!fs::exists(file))
        media_fixtures::video_with_tone(file, 1.0);
    return file;
}

// A plain socket to the server, for requests that no well-behaved client
// sends (a chunked body that never ends).
class RawConnection {
public:
    // Connects over loopback. A failure is kept in connected_ and not thrown, so a test has to
    // check connected() before it sends.
    explicit RawConnection(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The socket API expects the port and address in network byte order.
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }
    // One send may accept just part of the data, so the loop goes on from the first unsent byte.
    // On false, some bytes may already have gone out.
    bool send_all(const std::string &bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // Without MSG_NOSIGNAL, writing after the server has closed would raise SIGPIPE and
            // end the whole test program. With it, the call returns an error, which the size-limit
            // test depends on.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Collects bytes until the server closes the connection, an error occurs or nothing arrives
    // for 10 seconds. What was received up to then is returned in each case, possibly nothing.
    std::string receive_all()
    {
        std::string out;
        char buffer[4096];
        // The timeout applies to each recv separately, so a server that keeps sending can take
        // longer than 10 seconds in total.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

} // namespace

TEST(KortavoHost, UploadListPageAndDeleteRoundTrip)
{
    VideoHost host(test_env::home() / "data");
    const fs::path clip = sample_video();
    // "Aula 1 – revisão" in UTF-8, standard Base64.
    const http::Response sent = upload(host, clip, host.token(), "QXVsYSAxIOKAkyByZXZpc8Ojbw==");
    ASSERT_EQ(sent.status, 200) << sent.body;
    const json result = body_of(sent);
    ASSERT_TRUE(result.value("ok", false)) << sent.body;
    const std::string slug = result.at("slug");
    EXPECT_EQ(result.at("title"), "Aula 1 – revisão");
    EXPECT_EQ(result.at("page"), host.url("/v/" + slug));
    EXPECT_EQ(result.at("file"), host.url("/files/" + slug + ".mp4"));
    EXPECT_NE(result.at("embed").get<std::string>().find("<iframe src=\"" + host.url("/embed/" + slug) + "\""),
              std::string::npos);
    // The stored file is the upload, byte for byte, readable by another user (nginx).
    const fs::path stored = host.data_dir() / "videos" / (slug + ".mp4");
    EXPECT_EQ(read_all(stored), read_all(clip));
    EXPECT_TRUE((fs::status(stored).permissions() & fs::perms::others_read) != fs::perms::none);
    // Nothing may stay behind in "incoming" once the upload has been stored.
    EXPECT_TRUE(media_fixtures::entries(host.data_dir() / "incoming").isEmpty());

    const json listing = body_of(call("GET", host.url("/api/videos"), host.token()));
    ASSERT_EQ(listing.at("videos").size(), 1u);
    EXPECT_EQ(listing["videos"][0].at("slug"), slug);
    EXPECT_EQ(listing["videos"][0].at("size"), fs::file_size(clip));
    EXPECT_EQ(listing["videos"][0].at("created_at").get<std::string>().size(), 19u);

    for (const char *page : {"/v/", "/embed/"}) {
        // The watch and embed pages are requested without a token, because viewers have no
        // account.
        const http::Response html = call("GET", host.url(page + slug), {});
        EXPECT_EQ(html.status, 200);
        EXPECT_NE(html.body.find("<video"), std::string::npos) << page;
        EXPECT_NE(html.body.find("src=\"" + host.url("/files/" + slug + ".mp4") + "\""), std::string::npos) << page;
    }
    EXPECT_NE(call("GET", host.url("/v/" + slug), {}).body.find("<title>Aula 1 – revisão</title>"), std::string::npos);

    // Another account neither sees nor deletes it.
    const std::string other = host.create_token("outra");
    EXPECT_TRUE(body_of(call("GET", host.url("/api/videos"), other)).at("videos").empty());
    // The answer is 404 and not 403, so it does not tell another account that the slug exists.
    EXPECT_EQ(call("DELETE", host.url("/api/videos/" + slug), other).status, 404);
    EXPECT_TRUE(fs::exists(stored));

    // A title that is not UTF-8 is kept readable and does not break the listing.
    const json odd = body_of(upload(host, clip, host.token(), "/3Rlc3Rl"));
    ASSERT_TRUE(odd.value("ok", false));
    // EF BF BD is the UTF-8 encoding of U+FFFD, the replacement character, standing where the
    // title could not be decoded; the letters after it are kept.
    EXPECT_EQ(odd.at("title"), "\xEF\xBF\xBDteste");
    const http::Response both = call("GET", host.url("/api/videos"), host.token());
    EXPECT_EQ(both.status, 200);
    EXPECT_EQ(body_of(both).at("videos").size(), 2u);
    // Removed here so that the first video is the only one left, and deleting it below must empty
    // the listing.
    EXPECT_EQ(call("DELETE", host.url("/api/videos/" + odd.at("slug").get<std::string>()), host.token()).status, 200);

    const http::Response deleted = call("DELETE", host.url("/api/videos/" + slug), host.token());
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    // Deleting has to take effect everywhere: the file on disk, the listing, the page and the
    // direct address are checked in turn.
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_TRUE(body_of(call("GET", host.url("/api/videos"), host.token())).at("videos").empty());
    EXPECT_EQ(call("GET", host.url("/v/" + slug), {}).status, 404);
    EXPECT_EQ(call("GET", host.url("/files/" + slug + ".mp4"), {}).status, 404);
}

TEST(KortavoHost, RefusesMissingWrongAndRevokedTokens)
{
    VideoHost host(test_env::home() / "data");
    const fs::path clip = sample_video();
    const std::string revoked = host.create_token("antiga");
    QProcess revoke;
    // The token is revoked by a separate run of the program on the same data folder. The server is
    // not restarted afterwards, so it has to notice the change while running.
    revoke.start(video_host_program(), {"token", "revoke", "antiga", "--data",
                                        QString::fromStdString(host.data_dir().string())});
    ASSERT_TRUE(revoke.waitForFinished(15000));
    ASSERT_EQ(revoke.exitCode(), 0);

    // The database holds a hash of the token, never the token itself.
    const std::string database = read_all(host.data_dir() / "kortavo-host.sqlite3");
    EXPECT_EQ(database.find(host.token()), std::string::npos);

    std::string almost = host.token();
    // Changes the last character and keeps the length: a token ending in 0 now ends in 1, and one
    // with another ending now ends in 0. Accepting a matching prefix would let it through.
    almost.back() = almost.back() == '0' ? '1' : '0';
    const struct {
        const char *name;
        std::string token;
    } cases[] = {{"missing", ""}, {"wrong", "kh_nope"}, {"one character off", almost}, {"revoked", revoked}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const http::Response up = upload(host, clip, c.token);
        EXPECT_EQ(up.status, 401);
        EXPECT_EQ(body_of(up).value("error", ""), "Token de acesso inválido ou ausente.");
        EXPECT_EQ(call("GET", host.url("/api/videos"), c.token).status, 401);
        // No video has this slug. The answer must still be 401 and not 404, so the token is
        // checked before the video is looked up.
        EXPECT_EQ(call("DELETE", host.url("/api/videos/abc123"), c.token).status, 401);
    }
    // None of the refused uploads may have been stored.
    EXPECT_TRUE(media_fixtures::entries(host.data_dir() / "videos").isEmpty());
    // Another scheme than Bearer carrying the right token is refused too.
    EXPECT_EQ(call("GET", host.url("/api/videos"), {}, {{"Authorization", "Basic " + host.token()}}).status, 401);
    // The token never reaches the server's log.
    EXPECT_FALSE(host.log().contains(QString::fromStdString(host.token())));
}

TEST(KortavoHost, RefusesFilesThatAreNotPlayableVideo)
{
    VideoHost host(test_env::home() / "data");
    const fs::path text = test_env::home() / "notas.mp4";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is uploaded.
    std::ofstream(text) << "isto não é um vídeo\n";
    const fs::path picture = test_env::home() / "foto.png";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1"}, picture));
    const fs::path avi = test_env::home() / "antigo.avi";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-c:v", "mpeg4"}, avi));
    // Matroska shares WebM's demuxer; its codecs give it away.
    const fs::path mkv = test_env::home() / "filme.mkv";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-c:v", "libx264"}, mkv));
    // An MP4 whose video browsers do not decode.
    const fs::path mpeg4 = test_env::home() / "antigo.mp4";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-c:v", "mpeg4"}, mpeg4));

    // Two kinds of refusal are told apart: text is not video at all, while the other four can be
    // read as media but not played by browsers. The last row has the .mp4 extension, so the codec
    // inside has to be examined as well as the container.
    const struct {
        fs::path file;
        const char *error;
    } cases[] = {
        {text, "O arquivo enviado não é um vídeo."},
        {picture, "Formato que os navegadores não tocam: envie MP4 (use a otimização pra web) ou WebM."},
        {avi, "Formato que os navegadores não tocam: envie MP4 (use a otimização pra web) ou WebM."},
        {mkv, "Formato que os navegadores não tocam: envie MP4 (use a otimização pra web) ou WebM."},
        {mpeg4, "Formato que os navegadores não tocam: envie MP4 (use a otimização pra web) ou WebM."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const http::Response r = upload(host, c.file, host.token());
        // 415 is the HTTP status for an unsupported media type.
        EXPECT_EQ(r.status, 415);
        EXPECT_EQ(body_of(r).value("error", ""), c.error);
    }
    // The listing and both folders are checked, since a refused file could leave a record without
    // a file or a file without a record.
    EXPECT_TRUE(body_of(call("GET", host.url("/api/videos"), host.token())).at("videos").empty());
    EXPECT_TRUE(media_fixtures::entries(host.data_dir() / "videos").isEmpty());
    EXPECT_TRUE(media_fixtures::entries(host.data_dir() / "incoming").isEmpty());
}

TEST(KortavoHost, SlugsThatLeaveTheVideoFolderAreRefused)
{
    VideoHost host(test_env::home() / "data");
    const json sent = body_of(upload(host, sample_video(), host.token()));
    ASSERT_TRUE(sent.value("ok", false));
    const std::string slug = sent.at("slug");
    // A file beside the data folder that a traversal would reach.
    const fs::path target = host.data_dir() / "kortavo-host.sqlite3";

    // In these, %2F is an encoded slash, %2e an encoded dot and %00 a NUL byte. Two begin with a
    // real slug, so checking just the start, or stopping at the NUL, would accept them. Capitals
    // and spaces are refused too.
    const std::vector<std::string> bad_slugs = {"..%2Fkortavo-host.sqlite3", "..%2f..%2fetc%2fpasswd", "%2e%2e", "..",
                                                slug + "%2F..%2F..%2Fkortavo-host.sqlite3", "ABC", slug + "%00",
                                                "a%20b"};
    for (const std::string &bad : bad_slugs) {
        SCOPED_TRACE(bad);
        const http::Response r = call("DELETE", host.url("/api/videos/" + bad), host.token());
        // Either status will do, because a bare ".." may be resolved as part of the path before it
        // is ever treated as a slug.
        EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status;
        // The default is true, so a reply without an "ok" field fails as well.
        EXPECT_FALSE(body_of(r).value("ok", true));
        EXPECT_NE(call("GET", host.url("/files/" + bad + ".mp4"), {}).status, 200);
        EXPECT_NE(call("GET", host.url("/v/" + bad), {}).status, 200);
    }
    // For the encoded slash the status is fixed: it has to be rejected as malformed, not looked up
    // and reported as missing.
    EXPECT_EQ(call("DELETE", host.url("/api/videos/..%2Fkortavo-host.sqlite3"), host.token()).status, 400);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(body_of(call("GET", host.url("/api/videos"), host.token())).at("videos").size(), 1u);
    // The real video must survive, also after the two attempts that begin with its slug.
    EXPECT_TRUE(fs::exists(host.data_dir() / "videos" / (slug + ".mp4")));
}

TEST(KortavoHost, RangeRequestsReturnTheAskedBytes)
{
    VideoHost host(test_env::home() / "data");
    const fs::path clip = sample_video();
    const json sent = body_of(upload(host, clip, host.token()));
    ASSERT_TRUE(sent.value("ok", false));
    const std::string file_url = sent.at("file");
    const std::string bytes = read_all(clip);
    const std::size_t n = bytes.size();
    // The ranges below need a file clearly longer than 100 bytes, or "bytes=100-" and the last 50
    // bytes would not be proper parts of it.
    ASSERT_GT(n, 1000u);

    // Both positions are inclusive and count from 0. "bytes=-50" means the last 50 bytes, and an
    // end beyond the file is cut back to n - 1, so the last row returns a single byte.
    const struct {
        std::string range;
        std::size_t first, last;
    } cases[] = {
        {"bytes=0-9", 0, 9},
        {"bytes=100-", 100, n - 1},
        {"bytes=-50", n - 50, n - 1},
        {"bytes=" + std::to_string(n - 1) + "-" + std::to_string(n + 500), n - 1, n - 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        const http::Response r = call("GET", file_url, {}, {{"Range", c.range}});
        EXPECT_EQ(r.status, 206);
        // Since both ends are included, the length is last - first + 1: for 0-9 that is 10 bytes.
        EXPECT_EQ(r.body, bytes.substr(c.first, c.last - c.first + 1));
        EXPECT_EQ(r.header("Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(n));
        EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    }
    const http::Response whole = call("GET", file_url, {});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.body, bytes);
    // A start beyond the last byte cannot be met by shortening the range, so the answer is 416 and
    // not a partial reply.
    EXPECT_EQ(call("GET", file_url, {}, {{"Range", "bytes=" + std::to_string(n + 10) + "-"}}).status, 416);
}

TEST(KortavoHost, SizeLimitHoldsWhileTheBodyStreams)
{
    VideoHost host(test_env::home() / "data");
    // A chunked body declares no length: the server counts the file's bytes
    // as they arrive and stops reading at the limit.
    RawConnection c(host.port());
    ASSERT_TRUE(c.connected());
    // Chunked transfer replaces Content-Length here, so the server cannot refuse the upload from
    // its headers alone.
    ASSERT_TRUE(c.send_all("POST /api/videos HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + host.token() +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Frames data as one HTTP chunk: the size in hexadecimal, a line break, the data and another
    // line break. For a piece of 1048576 bytes the size line reads "100000".
    auto chunk = [](const std::string &data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    // Opens the form's file part. Its closing boundary and the final empty chunk are never sent,
    // so the request stays unfinished.
    ASSERT_TRUE(c.send_all(chunk("--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"video.mp4\"\r\n"
                                 "Content-Type: video/mp4\r\n\r\n")));
    // Built once and sent repeatedly, one mebibyte of file data at a time.
    const std::string piece = chunk(std::string(1048576, 'x'));
    std::uint64_t sent = 0;
    bool cut_off = false;
    // Up to 100 MB past the limit; the server must stop taking it well before.
    while (sent < LIMIT + 100ull * 1048576ull) {
        // A failed send is the sign that the server has closed the connection.
        if (!c.send_all(piece)) {
            cut_off = true;
            break;
        }
        // Counts file data handed to the system, without the chunk framing. Socket buffers can
        // take in data the server never reads, so this may run past the limit; the 100 MB margin
        // allows for it.
        sent += 1048576;
    }
    const std::string reply = c.receive_all();
    EXPECT_TRUE(cut_off) << "the server took " << sent << " bytes";
    // Closing a connection with unread data can reset it and lose the reply on the way, so the
    // status and message are checked only if something arrived.
    if (!reply.empty()) {
        // rfind with position 0 looks only at the start, so a result of 0 means the reply begins
        // with this status.
        EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 200);
        EXPECT_NE(reply.find("Vídeo acima de 500 MB."), std::string::npos);
    }
    // The part received before the cut must be removed, and the listing request at the end shows
    // that the server still answers.
    EXPECT_TRUE(media_fixtures::entries(host.data_dir() / "incoming").isEmpty());
    EXPECT_TRUE(media_fixtures::entries(host.data_dir() / "videos").isEmpty());
    EXPECT_TRUE(body_of(call("GET", host.url("/api/videos"), host.token())).at("videos").empty());
}
