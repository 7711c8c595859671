#include "tools/config_json.h"
#include "tools/error.h"
#include "tools/settings_keys.h"

#include "platform/credential_protect.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string config_bytes()
{
    return test_env::read_file(config::config_file());
}

TEST(Config, AbsentKeyGivesTheCallersDefault)
{
    EXPECT_EQ(config::get("nao_existe"), QString());
    EXPECT_EQ(config::get("nao_existe", "padrão"), "padrão");
    EXPECT_TRUE(config::get_bool(settings::RECORDER_AUTO_TRANSCRIBE, true));
    EXPECT_FALSE(std::filesystem::exists(config::config_file())) << "a read must not create the file";
}

TEST(Config, AccentedValueIsEscapedOnDiskAndReadsBackUnchanged)
{
    config::set_value(settings::TTS_OUTPUT_DIR, "/home/zé/Áudios TTS");
    config::set_bool(settings::WELCOME_SHOWN, true);

    EXPECT_EQ(config_bytes(), "{\n  \"tts_output_dir\": \"/home/z\\u00e9/\\u00c1udios TTS\",\n  \"welcome_shown\": true\n}");
    EXPECT_EQ(config::get(settings::TTS_OUTPUT_DIR), "/home/zé/Áudios TTS");
    EXPECT_TRUE(config::get_bool(settings::WELCOME_SHOWN, false));
}

TEST(Config, RewriteKeepsUnknownMembersInTheirOrder)
{
    test_env::write_file(config::config_file(), R"({"z_unknown": "x", "theme": "light", "a_flag": false})");
    config::set_value(settings::THEME, "dark");
    EXPECT_EQ(config_bytes(), "{\n  \"z_unknown\": \"x\",\n  \"theme\": \"dark\",\n  \"a_flag\": false\n}");
}

TEST(Config, UnreadableContentReadsAsEmpty)
{
    for (const char *content : {"isto não é json", "[1, 2, 3]", "", "{\"theme\": "}) {
        SCOPED_TRACE(content);
        test_env::write_file(config::config_file(), content);
        EXPECT_EQ(config::get(settings::THEME, "dark"), "dark");
        EXPECT_TRUE(config::load_config().empty());
    }
    // The next write keeps only the key being set.
    config::set_value(settings::THEME, "light");
    EXPECT_EQ(config_bytes(), "{\n  \"theme\": \"light\"\n}");
}

TEST(Config, CredentialIsNeverStoredInClear)
{
    const QString key = "AIzaSyTESTKEY-1234567890";
    config::set_value(settings::GEMINI_API_KEY, key);

    const std::string bytes = config_bytes();
    EXPECT_EQ(bytes.find("AIzaSy"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("gemini_api_key"), std::string::npos);
    EXPECT_EQ(config::get(settings::GEMINI_API_KEY), key);

    // The key that protects it is private to the user.
    struct stat st {};
    ASSERT_EQ(::stat((config::config_dir() / "credentials.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Config, PlainCredentialInFileIsAcceptedAndProtectedAtNextWrite)
{
    test_env::write_file(config::config_file(), R"({"openai_api_key": "sk-plain-123"})");
    EXPECT_EQ(config::get(settings::OPENAI_API_KEY), "sk-plain-123");

    config::set_value(settings::THEME, "light");
    EXPECT_EQ(config_bytes().find("sk-plain-123"), std::string::npos);
    EXPECT_EQ(config::get(settings::OPENAI_API_KEY), "sk-plain-123");
}

TEST(Config, CredentialProtectedByAnotherKeyReadsAsDefault)
{
    config::set_value(settings::ANTHROPIC_API_KEY, "sk-ant-secret");
    // Another account or machine: the user key is different.
    std::filesystem::remove(config::config_dir() / "credentials.key");
    credential_protect::reset_cached_key();
    EXPECT_EQ(config::get(settings::ANTHROPIC_API_KEY, "padrão"), "padrão");

    // A damaged value as well.
    test_env::write_file(config::config_file(), R"({"kling_secret_key": "kortavo-protegido:v1:!!!"})");
    EXPECT_EQ(config::get(settings::KLING_SECRET_KEY), QString());
}

TEST(Config, WriteIntoAFolderThatCannotExistRaises)
{
    // HOME is a plain file: the data folder can never be made, whoever runs.
    test_env::write_file(test_env::home() / "not_a_dir", "x");
    const std::string saved = getenv("HOME");
    setenv("HOME", (test_env::home() / "not_a_dir").c_str(), 1);
    EXPECT_THROW(config::set_value(settings::THEME, "dark"), KortavoError);
    setenv("HOME", saved.c_str(), 1);
}

TEST(Config, ConcurrentWritersLoseNothing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                config::set_value("k" + std::to_string(t) + "_" + std::to_string(i), QString::number(i));
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(config::load_config().size(), 100u);
}

TEST(Config, WriterKilledMidWriteLeavesAReadableFile)
{
    json_file::Json big = json_file::Json::object();
    for (int i = 0; i < 3000; ++i)
        big["chave_" + std::to_string(i)] = std::string(200, 'x');
    big["contador"] = -1;
    config::save_config(big);
    const std::size_t whole = config_bytes().size();
    const auto folder = config::config_file().parent_path();

    // The writer dies at an exact point of its write: the kernel refuses the
    // file past a size limit and ends the process with SIGXFSZ, as a crash or
    // a kill would at that moment. The file readers see must stay whole.
    for (const std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(4096), whole / 2, whole - 1}) {
        SCOPED_TRACE(cut);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit no_core{0, 0}, size{cut, cut};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::setrlimit(RLIMIT_FSIZE, &size);
            big["contador"] = int(cut);
            config::save_config(big);
            ::_exit(0); // reached only if the write was not stopped
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer was not stopped mid-write";

        // It did die mid-write: its half-written temporary file is there.
        std::vector<std::filesystem::path> partial;
        for (const auto &e : std::filesystem::directory_iterator(folder))
            if (e.path() != config::config_file() && e.path().filename().string().rfind(".config.json", 0) == 0)
                partial.push_back(e.path());
        ASSERT_EQ(partial.size(), 1u);
        EXPECT_EQ(std::filesystem::file_size(partial[0]), cut);
        std::filesystem::remove(partial[0]);

        const auto map = config::load_config();
        EXPECT_EQ(config_bytes().size(), whole);
        ASSERT_TRUE(map.contains("chave_0") && map.contains("chave_2999")) << "torn file after the writer died";
        EXPECT_EQ(map["contador"], -1);
    }
}

} // namespace
