/*
 * Exercises the history store through its public calls: entries go in with add and come back
 * through get_all or as the raw bytes of the file. The store lives under HOME, so one test can
 * make it unwritable by changing that variable. The tests share no variables, but one expects an
 * empty history before it has written anything, so entries left by another test would break it.
 */
#include "tools/history.h"
#include "tools/error.h"
#include "tools/paths.h"

#include "support/test_env.h"

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(History, AddWritesOneSpaceIndentedUtf8WithMembersInOrder)
{
    history::add("Vídeo → Áudio", "/home/zé/saída.mp3");
    const std::string bytes = test_env::read_file(history::file());
    const std::string date = history::get_all().at(0).date.toStdString();
    // The date is taken from get_all, so the byte comparison does not depend on the clock. Its
    // format is checked separately below.
    EXPECT_EQ(bytes, "[\n {\n  \"tool\": \"Vídeo → Áudio\",\n  \"path\": \"/home/zé/saída.mp3\",\n"
                     "  \"label\": \"saída.mp3\",\n  \"date\": \"" + date + "\"\n }\n]");
    EXPECT_TRUE(QRegularExpression(R"(^\d\d/\d\d/\d{4} \d\d:\d\d$)").match(QString::fromStdString(date)).hasMatch()) << date;
    EXPECT_EQ(QString::fromStdString(date), QDateTime::currentDateTime().toString("dd/MM/yyyy HH:mm"));
}

TEST(History, LabelDefaultsToTheFileName)
{
    struct Case {
        QString path, label, expected;
    };
    const Case cases[] = {
        {"/tmp/a/b/clip.mp4", "", "clip.mp4"},
        {"/tmp/a/b/clip.mp4", "Voz: Ana", "Voz: Ana"},
        {"(resumo + chat gerados)", "", "(resumo + chat gerados)"},
    };
    for (const Case &c : cases) {
        history::add("Teste", c.path, c.label);
        EXPECT_EQ(history::get_all().at(0).label, c.expected) << c.path.toStdString();
    }
}

TEST(History, KeepsTheNewest200)
{
    // One entry over the limit: the newest comes first, so 201 leads, 2 ends the list and 1 has
    // been dropped.
    for (int i = 1; i <= 201; ++i)
        history::add("QR Code", QString("/f/%1.png").arg(i));
    const auto all = history::get_all();
    ASSERT_EQ(all.size(), history::MAX_ENTRIES);
    EXPECT_EQ(all.front().path, "/f/201.png");
    EXPECT_EQ(all.back().path, "/f/2.png");
}

TEST(History, BadOrMissingFileReadsEmptyAndNextAddStartsOver)
{
    EXPECT_TRUE(history::get_all().isEmpty());
    // The second content is valid JSON, but an object where the store expects an array.
    for (const char *content : {"not json", "{\"tool\": 1}"}) {
        test_env::write_file(history::file(), content);
        EXPECT_TRUE(history::get_all().isEmpty()) << content;
    }
    history::add("Gravador", "/x/a.wav");
    EXPECT_EQ(history::get_all().size(), 1);
}

TEST(History, AddNeverRaisesWhenTheFolderCannotBeWritten)
{
    test_env::write_file(test_env::home() / "plain_file", "x");
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string saved = getenv("HOME");
    // HOME now names a regular file, so no folder can be created below it.
    setenv("HOME", (test_env::home() / "plain_file").c_str(), 1);
    EXPECT_NO_THROW(history::add("Gravador", "/x/a.wav"));
    EXPECT_THROW(history::clear(), KortavoError);
    setenv("HOME", saved.c_str(), 1);
}

TEST(History, ClearLeavesAnEmptyArray)
{
    history::add("Gravador", "/x/a.wav");
    history::clear();
    EXPECT_TRUE(history::get_all().isEmpty());
    EXPECT_EQ(test_env::read_file(history::file()), "[]");
}

TEST(History, TwoThreadsAddingLoseNothing)
{
    // The 200 paths, "/t0/0" to "/t1/99", are all different and exactly fill the limit, so a
    // smaller count means a lost entry and not a trimmed one.
    auto writer = [](int t) {
        for (int i = 0; i < 100; ++i)
            history::add("Teste", QString("/t%1/%2").arg(t).arg(i));
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    const auto all = history::get_all();
    ASSERT_EQ(all.size(), 200);
    QSet<QString> seen;
    for (const auto &e : all)
        seen.insert(e.path);
    EXPECT_EQ(seen.size(), 200);
}

} // namespace
