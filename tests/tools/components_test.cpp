/*
 * Calls components::install directly, against a loopback server with a Python runtime archive and
 * a package index, and checks the status lines, the installed state, the error texts and the
 * diagnostic report. In the Components fixture, serve() stores the server's addresses and the
 * archive's digest in the settings and so must come before an install, and recorder() gathers the
 * status lines in `lines`. The archive and index are built once and shared; the install that must
 * fail to load gets a folder of its own. The tests outside the fixture need no server and expect
 * that no runtime is present yet.
 */
#include "tools/components.h"
#include "tools/config.h"
#include "tools/config_json.h"
#include "tools/error.h"
#include "tools/settings_keys.h"

#include "support/static_server.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

QString sha256_of(const std::filesystem::path &file)
{
    QFile f(QString::fromStdString(file.string()));
    f.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

// One offline runtime archive and package index for the whole test program.
const std::filesystem::path &fixture()
{
    // Both statics are made on the first call, dir first because path is built inside it. The
    // folder is shared by the tests and removed when the program ends, so a test that needs
    // different contents makes its own folder, as InstallFailures does.
    static QTemporaryDir dir;
    static const std::filesystem::path path = component_fixture(dir.path().toStdString());
    return path;
}

struct Components : ::testing::Test {
    // Has to stay alive while an install downloads, because the settings hold only its address.
    std::unique_ptr<StaticServer> server;
    // Status lines of the latest install that was given recorder().
    QStringList lines;

    void serve(const std::filesystem::path &dir, StaticServer::Mode mode = StaticServer::Mode::Normal, bool tls = false)
    {
        // Without this reset, make_unique would start the new server before the assignment
        // destroyed the old one, and both would exist for a moment.
        server.reset();
        server = std::make_unique<StaticServer>(dir, mode, tls);
        config::set_value(settings::COMPONENT_RUNTIME_URL, QString::fromStdString(server->url("runtime.tar.gz")));
        // Read from `dir`, so the archive must be in its final state there before serve() is
        // called.
        config::set_value(settings::COMPONENT_RUNTIME_SHA256, sha256_of(dir / "runtime.tar.gz"));
        config::set_value(settings::COMPONENT_INDEX_URL, QString::fromStdString(server->url("simple")));
    }

    // Empties the list when it is called, not at the first line, so each recorder() starts afresh.
    // The returned function captures this and must not outlive the fixture.
    components::StatusFn recorder()
    {
        lines.clear();
        return [this](const QString &line) { lines << line; };
    }
};

TEST_F(Components, FirstInstallBootstrapsTheRuntimeThenInstallsAndProbes)
{
    serve(fixture(), StaticServer::Mode::Normal, /*tls=*/true);
    // rfind with position 0 can match only at the start, which makes this a "starts with" check.
    ASSERT_EQ(server->url().rfind("https://localhost:", 0), 0u);
    EXPECT_FALSE(components::is_installed("transcricao-local"));

    ASSERT_TRUE(components::install("transcricao-local", recorder()));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), "Preparando instalador (1ª vez)... 0%");
    EXPECT_TRUE(lines.contains("Baixando Python embutido... 100%")) << lines.join(" | ").toStdString();
    EXPECT_TRUE(lines.contains("Baixando Transcrição offline (Whisper) (~250 MB)..."));
    // pip's own output is passed on as status lines, so the pinned version can be seen here.
    EXPECT_TRUE(lines.contains("Collecting faster-whisper==1.2.1")) << lines.join(" | ").toStdString();
    EXPECT_EQ(lines.last(), "✓ Transcrição offline (Whisper) instalado!");
    // Rules for the whole list: no server address, at most 80 characters, and no line equal to the
    // one just before it. The same text may still come back later.
    for (int i = 0; i < lines.size(); ++i) {
        EXPECT_FALSE(lines[i].contains("127.0.0.1")) << "a Downloading line keeps only its file part: " << lines[i].toStdString();
        EXPECT_LE(lines[i].size(), 80);
        if (i > 0) {
            EXPECT_NE(lines[i], lines[i - 1]) << "repeated line";
        }
    }
    EXPECT_TRUE(components::is_installed("transcricao-local"));
    EXPECT_FALSE(components::is_installed("remover-fundo"));

    // The runtime is ready now: the next install starts with its own line, and
    // a model that cannot be fetched (the stand-in has no engine) is no failure.
    ASSERT_TRUE(components::install("remover-fundo", recorder()));
    EXPECT_EQ(lines.first(), "Baixando Remover Fundo (IA local) (~300 MB)...");
    EXPECT_TRUE(lines.contains("Baixando modelo de recorte (~170 MB)..."));
    EXPECT_EQ(lines.last(), "✓ Remover Fundo (IA local) instalado!");
    EXPECT_TRUE(components::is_installed("remover-fundo"));

    const QStringList report = components::diag_report();
    // Three heading lines come before one line per module, so report[3] is the first module's.
    ASSERT_EQ(report.size(), 3 + components::DIAG_MODULES().size());
    EXPECT_EQ(report[0], "=== Kortavo diagnóstico ===");
    EXPECT_TRUE(QRegularExpression(R"(^frozen=(True|False)  py=3\.11\.\d+$)").match(report[1]).hasMatch()) << report[1].toStdString();
    EXPECT_EQ(report[2], "libs no path: " + components::libs_path() + " (existe=True)");
    EXPECT_EQ(report[3], "  [OK]   faster_whisper 1.2.1");
    // Neither of the two components installed here brings torch, so the report mixes loaded and
    // failed modules, and a failure carries Python's own error text.
    EXPECT_EQ(report[5], "  [FALHA] torch: ModuleNotFoundError: No module named 'torch'");
    EXPECT_EQ(report[8], "  [OK]   rembg 2.0.76");
}

// The voice cloner's model is fetched right after its install only when the
// cloner's cache lacks it, and the cache is the one the user's TTS_HOME names.
TEST_F(Components, VoiceClonerModelIsFetchedOnlyWhenItsCacheLacksIt)
{
    serve(fixture());
    const QString model_line = "Baixando modelo de voz (~1.8 GB, pode demorar)...";
    // Relative to the cache root, so the same tail is looked up under ~/.local/share by default
    // and under the folder TTS_HOME names.
    const std::filesystem::path model = "tts/tts_models--multilingual--multi-dataset--xtts_v2/model.pth";
    ASSERT_TRUE(components::install("clonar-voz", recorder()));
    EXPECT_TRUE(lines.contains(model_line)) << lines.join(" | ").toStdString();
    EXPECT_EQ(lines.last(), "✓ Clonar Voz (XTTS v2) instalado!");
    EXPECT_TRUE(std::filesystem::exists(test_env::home() / ".local" / "share" / model));

    // The first install left the model in the cache, so this one must skip the fetch and still end
    // with the success line.
    ASSERT_TRUE(components::install("clonar-voz", recorder()));
    EXPECT_FALSE(lines.contains(model_line)) << lines.join(" | ").toStdString();
    EXPECT_EQ(lines.last(), "✓ Clonar Voz (XTTS v2) instalado!");

    // Any of the cloner's cache folders counts, so the one of the first
    // install goes before the user names a cache of their own.
    std::filesystem::remove_all(test_env::home() / ".local" / "share" / "tts");
    const std::filesystem::path own_cache = test_env::home() / "modelos";
    ::setenv("TTS_HOME", own_cache.c_str(), 1);
    // The result is kept and checked only after unsetenv: a failed ASSERT_TRUE returns from the
    // test at once and would leave TTS_HOME set for the tests that follow in this process.
    const bool installed = components::install("clonar-voz", recorder());
    ::unsetenv("TTS_HOME");
    ASSERT_TRUE(installed);
    EXPECT_TRUE(lines.contains(model_line)) << lines.join(" | ").toStdString();
    EXPECT_TRUE(std::filesystem::exists(own_cache / model));
}

TEST_F(Components, DigestMismatchFailsAsADownloadFailure)
{
    serve(fixture());
    // Must come after serve(), which stores the archive's real digest and would overwrite this
    // one. The string has the 64 characters of a SHA-256 digest in hex.
    config::set_value(settings::COMPONENT_RUNTIME_SHA256, QString(64, '0'));
    try {
        components::install("transcricao-local", recorder());
        // FAIL returns from the test, so an install that does not throw cannot go unnoticed. An
        // exception of another type passes the catch and fails the test too.
        FAIL() << "installed with a wrong digest";
    } catch (const KortavoError &e) {
        EXPECT_TRUE(e.text().startsWith("Falha ao baixar Python embutido: ")) << e.what();
    }
    // Neither an unpacked runtime nor the rejected archive may stay behind, or a later install
    // could take it for a good one.
    EXPECT_TRUE(components::runtime_python().empty());
    EXPECT_FALSE(std::filesystem::exists(components::runtime_dir() / "runtime.tar.gz"));
}

TEST_F(Components, ServerWithoutLengthReportsWholeMegabytes)
{
    serve(fixture(), StaticServer::Mode::NoLength);
    ASSERT_TRUE(components::install("transcricao-local", recorder()));
    // With no length from the server there is no total to take a percentage of, so the lines must
    // count megabytes instead.
    const QRegularExpression mb(R"(^Baixando Python embutido\.\.\. \d+ MB$)");
    int mb_lines = 0;
    for (const QString &l : lines) {
        EXPECT_FALSE(l.startsWith("Baixando Python embutido") && l.endsWith("%")) << l.toStdString();
        // hasMatch adds 0 or 1. Requiring two or more such lines shows progress during the
        // download and not just one line at its end.
        mb_lines += mb.match(l).hasMatch();
    }
    EXPECT_GE(mb_lines, 2) << lines.join(" | ").toStdString();
}

TEST_F(Components, ASilentServerTimesOut)
{
    serve(fixture(), StaticServer::Mode::Hang);
    try {
        components::install("transcricao-local", recorder());
        FAIL() << "a server that never answers must time out";
    } catch (const KortavoError &e) {
        // A timeout has a text of its own, without the "Falha ao baixar" that starts the digest
        // mismatch's message.
        EXPECT_EQ(e.text(), "Tempo esgotado baixando Python embutido. Verifique a internet.");
    }
    EXPECT_TRUE(components::runtime_python().empty());
}

TEST_F(Components, InstallFailures)
{
    // A module that is installed but does not load.
    QTemporaryDir broken_dir;
    const auto broken = broken_dir.path().toStdString();
    std::filesystem::copy(fixture() / "runtime.tar.gz", std::filesystem::path(broken) / "runtime.tar.gz");
    component_fixture(broken, {"ctranslate2"});
    // Called last, so the digest is taken from the archive as it finally stands in this folder.
    serve(broken);
    try {
        components::install("transcricao-local");
        FAIL();
    } catch (const KortavoError &e) {
        EXPECT_EQ(e.text(), "Instalou mas não carregou — reinicie o programa.");
    }

    // The index goes away: pip fails.
    config::set_value(settings::COMPONENT_INDEX_URL, "http://127.0.0.1:9/simple");
    try {
        components::install("remover-fundo");
        FAIL();
    } catch (const KortavoError &e) {
        EXPECT_EQ(e.text(), "Falha no download — verifique a internet e tente de novo.");
    }

    // Plain http to a remote index is refused before pip runs.
    config::set_value(settings::COMPONENT_INDEX_URL, "http://pypi.example.com/simple");
    EXPECT_THROW(components::install("remover-fundo"), KortavoError);
    EXPECT_THROW(components::install("nao-existe"), KortavoError);
}

TEST(ComponentsTable, IdsTitlesAndPins)
{
    const auto &table = components::COMPONENTS();
    ASSERT_EQ(table.size(), 3);
    EXPECT_EQ(table[0].id, "transcricao-local");
    EXPECT_EQ(table[1].id, "remover-fundo");
    EXPECT_EQ(table[2].id, "clonar-voz");
    EXPECT_EQ(table[2].download_mb, 2800);
    // Shared packages carry one pin in every row.
    QMap<QString, QString> pins;
    for (const auto &c : table)
        for (const QString &p : c.packages) {
            // "faster-whisper==1.2.1" splits into the name "faster-whisper" and the pin "1.2.1".
            // Every package needs its "==", since parts[1] would not exist without it.
            const auto parts = p.split("==");
            if (pins.contains(parts[0])) {
                EXPECT_EQ(pins[parts[0]], parts[1]) << p.toStdString();
            }
            pins[parts[0]] = parts[1];
        }
    // Without a runtime nothing is installed and the report says why, per module.
    EXPECT_FALSE(components::is_installed("clonar-voz"));
    const QStringList report = components::diag_report();
    // The libs path is reported even while the folder does not exist; only the flag at the end
    // changes.
    EXPECT_EQ(report[2], "libs no path: " + components::libs_path() + " (existe=False)");
    for (int i = 3; i < report.size(); ++i)
        EXPECT_TRUE(report[i].startsWith("  [FALHA] ")) << report[i].toStdString();
}

} // namespace

TEST(ComponentsDiag, NamesThePinnedRuntimeBeforeItIsDownloaded)
{
    // No runtime yet: the report names the version that the components will be
    // loaded in, which the runtime's address gives.
    struct Case {
        const char *url; // empty: the setting is absent
        const char *expected;
    };
    // The plus sign after the version may be percent-encoded: both "%2B" and "+" end it, giving
    // 3.11.7 and 3.11.10. The second also shows that a two-digit patch number is read whole.
    const Case cases[] = {
        {"", "frozen=(True|False)  py=3\\.11\\.9"},
        {"https://espelho.example/cpython-3.11.7%2B20240107-x86_64-unknown-linux-gnu-install_only.tar.gz",
         "frozen=(True|False)  py=3\\.11\\.7"},
        {"https://espelho.example/cpython-3.11.10+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz",
         "frozen=(True|False)  py=3\\.11\\.10"},
        // An address that does not say falls back on the pinned one.
        {"http://127.0.0.1:9/runtime.tar.gz", "frozen=(True|False)  py=3\\.11\\.9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        config::set_value(settings::COMPONENT_RUNTIME_URL, c.url);
        // The empty address has just been stored like the others; replacing the whole
        // configuration with an empty object makes the key absent rather than empty.
        if (!*c.url)
            config::save_config(json_file::Json::object());
        // Each case holds only while there is no runtime, since the version must come from the
        // address and not from an installed Python.
        ASSERT_TRUE(components::runtime_python().empty());
        const QStringList report = components::diag_report();
        ASSERT_GE(report.size(), 2);
        // Anchored at both ends, so a longer version such as 3.11.90 does not pass for 3.11.9.
        EXPECT_TRUE(QRegularExpression("^" + QString(c.expected) + "$").match(report[1]).hasMatch())
            << report[1].toStdString();
    }
}
