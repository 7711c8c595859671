#include "platform/shared_library.h"

#include "support/test_env.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

std::string error_of(SharedLibrary &library, const char *symbol)
{
    try {
        library.symbol(symbol);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(SharedLibrary, OpensOnFirstUseTriesEachNameAndSaysWhatIsMissing)
{
    // The first name does not exist: the second one is used.
    SharedLibrary math({"libkortavo-does-not-exist.so.9", "libm.so.6"}, "libm");
    const auto cosine = math.function<double (*)(double)>("cos");
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_TRUE(math.available());
    EXPECT_EQ(error_of(math, "kortavo_no_such_function"),
              "A biblioteca libm deste computador é incompatível (falta kortavo_no_such_function) — reinstale o Kortavo.");

    SharedLibrary missing({"libkortavo-does-not-exist.so.9"}, "de teste");
    EXPECT_FALSE(missing.available());
    EXPECT_EQ(error_of(missing, "cos"), "Não encontrei a biblioteca de teste neste computador — reinstale o Kortavo.");
}

TEST(SharedLibrary, ModulesAreLookedUpBesideTheProgramFirst)
{
    const std::vector<std::string> paths = SharedLibrary::module_paths("libkortavo_audio.so");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(QString::fromStdString(paths[0]), QCoreApplication::applicationDirPath() + "/libkortavo_audio.so");
    EXPECT_EQ(QString::fromStdString(paths[1]), QString(KORTAVO_BIN_DIR) + "/libkortavo_audio.so");
}

// Starting the window or a command loads none of the libraries that only
// some features need: those are opened when the feature is first used. A
// direct link to one of them would put it back on every start.
TEST(SharedLibrary, ProgramsStartWithoutTheLibrariesOfOptionalFeatures)
{
    const QStringList on_demand = {"libcurl", "libpoppler", "libQt6Multimedia", "libpulse", "libsecret", "libcrypto",
                                   "libjpeg", "libwebp", "libqrencode", "libsndfile"};
    for (const QString program : {"kortavo", "kortavo-cli-comandos"}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The dynamic loader lists what the program loads at start, then exits.
        env.insert("LD_TRACE_LOADED_OBJECTS", "1");
        p.setProcessEnvironment(env);
        p.start(QString(KORTAVO_BIN_DIR) + "/" + program, {});
        ASSERT_TRUE(p.waitForFinished(20000)) << program.toStdString();
        const QString loaded = QString::fromUtf8(p.readAllStandardOutput());
        ASSERT_TRUE(loaded.contains("libQt6Core")) << loaded.toStdString();
        for (const QString &library : on_demand)
            EXPECT_FALSE(loaded.contains(library)) << program.toStdString() << " loads " << library.toStdString();
    }
}

} // namespace
