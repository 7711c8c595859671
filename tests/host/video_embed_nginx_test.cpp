/*
 * Runs the client against a VideoHost placed behind a real nginx with TLS, to show that links,
 * range requests and deletion hold up through a proxy. Uploads and listings pass through nginx to
 * the host, while video files are read by nginx from the host's data folder. A second address on
 * the same proxy then answers 502, which shows how the client reports an error page that isn't its
 * server's JSON.
 */
#include "tools/video_embed.h"

#include "support/media_fixtures.h"
#include "support/nginx_proxy.h"
#include "support/test_env.h"
#include "support/video_host.h"
#include "tools/config.h"
#include "tools/http.h"
#include "tools/settings_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(VideoEmbedBehindNginx, TlsSendListRangeAndDeleteThroughTheSampleSite)
{
    if (!nginx_available())
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    // The port is chosen before either server starts: the host needs it to build public links, and
    // nginx needs it to listen, along with the host's own port and data folder.
    const int port = free_loopback_port();
    VideoHost host(test_env::home() / "data", "https://localhost:" + std::to_string(port));
    NginxProxy nginx(test_env::home() / "nginx", port, host.port(), host.data_dir());
    config::set_value(settings::EMBED_SERVER_URL, QString::fromStdString(nginx.url()));
    config::set_value(settings::EMBED_TOKEN, QString::fromStdString(host.token()));

    const fs::path clip = test_env::home() / "aula.mp4";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=3:s=640x360", "-c:v", "libx264", "-b:v", "5M",
                                        "-pix_fmt", "yuv420p"},
                                       clip));
    std::ifstream in(clip, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});

    std::vector<double> progress;
    const nlohmann::json result =
        video_embed::upload(QString::fromStdString(clip.string()), "Aula", [&](double f) { progress.push_back(f); });
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    const std::string slug = result.at("slug");
    // The links name the public HTTPS address given to the host, not the loopback port it listens
    // on.
    EXPECT_EQ(result.at("page"), nginx.url("/v/" + slug));
    EXPECT_EQ(result.at("file"), nginx.url("/files/" + slug + ".mp4"));

    // The file comes from nginx itself, straight from the data folder, with ranges.
    http::Request range;
    range.url = result.at("file");
    // Both ends of a byte range count, so 100 to 1123 is 1123 - 100 + 1 = 1024 bytes, matching
    // substr(100, 1024).
    range.headers = {{"Range", "bytes=100-1123"}};
    const http::Response part = http::send(range);
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == bytes.substr(100, 1024));
    EXPECT_NE(part.header("Server").find("nginx"), std::string::npos);
    http::Request page;
    page.url = result.at("page");
    EXPECT_NE(http::send(page).body.find("<video"), std::string::npos);

    const auto videos = video_embed::list_videos();
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_EQ(videos[0].title, "Aula");
    video_embed::delete_video(videos[0].slug);
    EXPECT_TRUE(video_embed::list_videos().empty());
    // The same range request now finds nothing, so deletion removed the file from the folder nginx
    // serves, not just the listing entry.
    EXPECT_EQ(http::send(range).status, 404);

    // nginx's own 502 page (HTML, not JSON) for every call.
    config::set_value(settings::EMBED_SERVER_URL, QString::fromStdString(nginx.url("/down")));
    // The upload sends the valid clip again, so it gets as far as the server.
    const std::function<void()> calls[] = {
        [] { video_embed::list_videos(); },
        [] { video_embed::delete_video("abc123"); },
        [&] { video_embed::upload(QString::fromStdString(clip.string())); },
    };
    for (const auto &call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const KortavoError &e) {
            // With no JSON message to quote, the text falls back to the status code and shows none
            // of the HTML.
            EXPECT_EQ(e.text(), "Erro do servidor (502)");
        }
    }
}
