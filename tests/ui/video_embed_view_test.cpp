/*
 * Takes the hosted-video screen through its whole cycle: empty list, refused inputs, upload,
 * result boxes, copy, open and delete. A VideoHost answers the first case, and its address and
 * token reach the view through the config settings, as they would for a user. The steps share one
 * view and build on each other: the link produced by the upload is what history, the clipboard and
 * the browser hook are compared with, and the deletion at the end removes that same video. Listing
 * and sending finish later, so those results are polled with wait_until, while warnings are read
 * straight after the call. The second case aims the same settings at a dead port.
 */
#include "ui/video_embed_view.h"

#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "support/video_host.h"
#include "tools/config.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "ui/theme.h"
#include "ui/widgets/file_drop.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

QStringList texts_of(const QWidget *root)
{
    QStringList out;
    for (const QLabel *l : root->findChildren<QLabel *>())
        out << l->text();
    return out;
}

// Matches a fragment, so a caller can look for a prefix such as an error's opening words. The
// labels are collected afresh on each call, which lets wait_until poll a list whose rows are being
// replaced.
bool mentions(const QWidget *root, const QString &text)
{
    for (const QString &t : texts_of(root))
        if (t.contains(text))
            return true;
    return false;
}

} // namespace

TEST(VideoEmbedView, SendShowsTheCodesListsCopiesAndDeletes)
{
    media_fixtures::ScopedTmpDir tmp(test_env::home() / "tmp");
    VideoHost host(test_env::home() / "data");
    // Address and token are stored before on_show, which is what starts the first listing.
    config::set_value(settings::EMBED_SERVER_URL, QString::fromStdString(host.url()));
    config::set_value(settings::EMBED_TOKEN, QString::fromStdString(host.token()));
    const fs::path clip = test_env::home() / "aula.mov";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=160x90", "-c:v", "mpeg4"}, clip));

    VideoEmbedView v;
    v.resize(1000, 700);
    QStringList opened;
    // Both hooks keep the case unattended: links are collected instead of opened, and the delete
    // question is answered yes without a dialog that would block the thread.
    v.open_url = [&](const QString &url) { opened << url; };
    v.confirm_delete = [](QWidget *) { return true; };
    v.on_show();
    ASSERT_TRUE(test_env::wait_until([&] { return mentions(v.list_area(), "Nenhum vídeo hospedado ainda."); }));

    // Nothing chosen, then a drop without a video.
    v._send();
    EXPECT_EQ(v.status()->text(), "Escolha um vídeo primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");
    Q_EMIT v.drop_zone()->files_dropped({"/tmp/notas.txt"});
    EXPECT_EQ(v.status()->text(), "Solte um arquivo de vídeo.");
    // In a mixed drop the text file is passed over and the video taken. Accepting it also clears
    // the warning left by the drop before.
    Q_EMIT v.drop_zone()->files_dropped({"/tmp/notas.txt", QString::fromStdString(clip.string())});
    EXPECT_EQ(v.file(), QString::fromStdString(clip.string()));
    EXPECT_EQ(v.file_label()->text(), "aula.mov  (0 MB)");
    EXPECT_EQ(v.status()->text(), "");

    // The outer spaces are there to be trimmed: the history label further down is compared without
    // them.
    v.title_entry()->setText("  Aula 1 – revisão ");
    ASSERT_TRUE(v.optimize_box()->isChecked());
    v._send();
    // No waiting comes between _send() and these checks, so the busy look has to be in place when
    // _send() returns. isVisibleTo asks about the bar relative to the view and so does not need
    // the window on screen.
    EXPECT_FALSE(v.send_button()->isEnabled());
    EXPECT_EQ(v.send_button()->text(), "⏳  Enviando...");
    EXPECT_TRUE(v.progress_bar()->isVisibleTo(&v));
    // The limit is a minute because this run includes the web copy as well as the upload.
    ASSERT_TRUE(test_env::wait_until([&] { return !v.busy(); }, 60000));
    ASSERT_EQ(v.status()->text(), "✓ Vídeo no ar!");
    EXPECT_EQ(v.send_button()->text(), "🚀  Enviar e gerar embed");
    EXPECT_DOUBLE_EQ(v.progress_bar()->value(), 1.0);
    // The web copy lived only for the send.
    EXPECT_TRUE(test_env::wait_until([&] { return media_fixtures::entries(tmp.work_dir()).isEmpty(); }));

    // The boxes are told apart by position: embed code, page link, then the address of the .mp4. A
    // new box placed between them shifts every index used below.
    const auto boxes = v.result_area()->findChildren<QPlainTextEdit *>();
    ASSERT_EQ(boxes.size(), 3);
    EXPECT_TRUE(boxes[0]->toPlainText().startsWith("<iframe src=\"" + QString::fromStdString(host.url("/embed/"))));
    EXPECT_EQ(boxes[0]->height(), 54);
    EXPECT_TRUE(boxes[1]->toPlainText().startsWith(QString::fromStdString(host.url("/v/"))));
    EXPECT_EQ(boxes[1]->height(), 30);
    EXPECT_TRUE(boxes[2]->toPlainText().endsWith(".mp4"));
    ASSERT_FALSE(history::get_all().isEmpty());
    EXPECT_EQ(history::get_all().front().tool, "Vídeo → Embed");
    // For an upload, history stores the page link as the path, not a file on disk.
    EXPECT_EQ(history::get_all().front().path, boxes[1]->toPlainText());
    EXPECT_EQ(history::get_all().front().label, "Aula 1 – revisão");

    EXPECT_EQ(test_env::unnamed_controls(v.result_area()), "") << "the copy buttons show only an icon";
    for (QPushButton *b : v.result_area()->findChildren<QPushButton *>())
        if (b->text().isEmpty()) { // the first "📋"
            b->click();
            break;
        }
    EXPECT_EQ(QApplication::clipboard()->text(), boxes[0]->toPlainText());
    // There is no break here, so a second matching button would add a second link and fail the
    // comparison with a one-item list.
    for (QPushButton *b : v.result_area()->findChildren<QPushButton *>())
        if (b->text().contains("Abrir no navegador"))
            b->click();
    EXPECT_EQ(opened, QStringList{boxes[1]->toPlainText()});

    ASSERT_TRUE(test_env::wait_until([&] { return mentions(v.list_area(), "Aula 1 – revisão"); }));
    // The row's date is expected in UTC, which near midnight can differ from the local day.
    EXPECT_TRUE(mentions(v.list_area(), "0 MB · " + QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd")));
    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&v, QString("video_embed_%1").arg(mode));
    }
    theme::apply("dark");

    QPushButton *remove = nullptr;
    for (QPushButton *b : v.list_area()->findChildren<QPushButton *>())
        if (b->text() == "✕")
            remove = b;
    // The fatal check ends the case here, before a null pointer could be clicked.
    ASSERT_NE(remove, nullptr);
    remove->click();
    // The deletion is checked at both ends: the list falls back to its empty text, and the
    // server's folder holds no file.
    ASSERT_TRUE(test_env::wait_until([&] { return mentions(v.list_area(), "Nenhum vídeo hospedado ainda."); }));
    EXPECT_TRUE(media_fixtures::entries(host.data_dir() / "videos").isEmpty());
}

TEST(VideoEmbedView, FailuresReadAsPortugueseInTheirPlaces)
{
    // Nothing listens on this port.
    config::set_value(settings::EMBED_SERVER_URL, "http://127.0.0.1:9");
    // A recognisable token, so that the check below can tell whether it leaked into the message
    // shown to the user.
    config::set_value(settings::EMBED_TOKEN, "kh_qualquer");
    const fs::path clip = test_env::home() / "clip.mp4";
    ASSERT_TRUE(media_fixtures::silent_video(clip, 1));
    VideoEmbedView v;
    v.resize(1000, 700);
    v.on_show();
    // The two failures have separate places: a failed listing is written in the list area, a
    // failed send in the status line.
    ASSERT_TRUE(test_env::wait_until([&] { return mentions(v.list_area(), "Não consegui listar: "); }));
    v._set_file(QString::fromStdString(clip.string()));
    v.optimize_box()->setChecked(false);
    v._send();
    ASSERT_TRUE(test_env::wait_until([&] { return !v.busy(); }, 30000));
    EXPECT_TRUE(v.status()->text().startsWith("Erro: ")) << v.status()->text().toStdString();
    EXPECT_EQ(v.status()->colour(), "red");
    // The button has to come back after a failure, or the user could not try again.
    EXPECT_TRUE(v.send_button()->isEnabled());
    EXPECT_FALSE(v.status()->text().contains("kh_qualquer"));
    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&v, QString("video_embed_error_%1").arg(mode));
    }
    theme::apply("dark");
}
