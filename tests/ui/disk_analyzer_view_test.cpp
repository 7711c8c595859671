/*
 * Runs the disk analyzer screen on folders made for the tests: scan, tick rows, remove to the
 * trash or for good, export, and the cancelled and failing variants. A removal test sets a folder,
 * starts a scan, waits for it to end, then finds rows by path and ticks them, since the rows come
 * from a finished scan. Scans and removals end some time after the call that starts them, so their
 * results are read after a wait. Messages on the status bus go to one list shared by the whole
 * program, which a test clears before relying on it.
 */
#include "ui/disk_analyzer_view.h"

#include "support/test_env.h"
#include "tools/status_bus.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/status_line.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Extending an empty file with ftruncate gives it its full length while almost no disk is used, on
// file systems with sparse files, so gigabyte sizes can be tested. A failed open leaves fd at -1,
// and ftruncate then fails the check too.
void sparse(const fs::path &p, off_t size)
{
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Null means the path has no row, which is the expected answer for something already removed.
QCheckBox *check_of(DiskAnalyzerView &v, const std::string &path)
{
    for (auto &[p, var] : v._check_vars)
        if (p == path)
            return var.first;
    return nullptr;
}

// The bus has no unsubscribe: one subscriber for the whole program, cleared
// by each test that reads it.
QStringList &bus_messages()
{
    // The static's initialiser runs on the first call only, so there is one subscription. The list
    // is never freed because the subscriber keeps its pointer until the program ends.
    static QStringList *messages = [] {
        auto *list = new QStringList;
        status_bus::subscribe([list](const QString &m, const QString &) { *list << m; });
        return list;
    }();
    return *messages;
}

// The enabled button alone is not enough: the status must also have left gray. Returns false if
// that takes more than 20 seconds.
bool scan_done(DiskAnalyzerView &v)
{
    return test_env::wait_until([&] { return v.scan_button->isEnabled() && v.status->colour() != "gray"; }, 20000);
}

} // namespace

TEST(DiskAnalyzerView, ScanTickTrashAndExport)
{
    const fs::path root = test_env::home() / "Área de trabalho";
    sparse(root / "filmes" / "grande.mkv", 2'200'000'000);
    sparse(root / "iso" / "debian.iso", 150'000'000);
    sparse(root / "docs" / "nota.txt", 1200);
    sparse(root / "<b>marcado</b>" / "<img src=x>.txt", 10); // names are never markup
    // A link out of the folder: neither its files nor its size may enter the totals, and the
    // removal must not touch what it points to.
    fs::create_directory_symlink("/usr", root / "atalho_usr");

    theme::apply("dark");
    DiskAnalyzerView view;
    std::vector<QString> revealed;
    view.reveal = [&](const QString &p) { revealed.push_back(p); };
    QString question;
    view.confirm = [&](const QString &, const QString &text) {
        question = text;
        return true;
    };
    QStringList &bus = bus_messages();
    bus.clear();

    view.resize(1100, 720);
    view.show();
    EXPECT_FALSE(view.actions->isVisible());
    EXPECT_TRUE(view.target->count() >= 2);
    EXPECT_EQ(view.target->itemText(view.target->count() - 1), "Escolher pasta...");
    test_env::render_png(&view, "disk_analyzer_empty_dark");

    view._set_custom_folder(QString::fromStdString(root.string()));
    view._scan();
    EXPECT_FALSE(view.scan_button->isEnabled());
    ASSERT_TRUE(scan_done(view)) << view.status->text().toStdString();
    // Four files: the film, the disk image, the note and the one with markup in its name.
    // Following the link into /usr would raise the count.
    EXPECT_TRUE(view.status->text().startsWith("✓ 4 arquivos em ")) << view.status->text().toStdString();
    EXPECT_EQ(view.status->colour(), "green");
    EXPECT_TRUE(view.actions->isVisible());
    ASSERT_TRUE(view.result);
    // 2,200,000,000 + 150,000,000 + 1,200 + 10 bytes.
    EXPECT_EQ(view.result->total_size, 2'350'001'210u);
    for (QLabel *label : view.findChildren<QLabel *>()) {
        // A plain-text label may hold the raw name; one in another format could render it, so the
        // tags must be escaped there.
        if (label->text().contains("marcado") && label->textFormat() != Qt::PlainText) {
            EXPECT_TRUE(label->text().contains("&lt;b&gt;")) << label->text().toStdString();
        }
    }

    // The root is listed but cannot be ticked.
    QCheckBox *root_check = check_of(view, root.string());
    ASSERT_TRUE(root_check);
    EXPECT_FALSE(root_check->isEnabled());

    QCheckBox *film = check_of(view, (root / "filmes" / "grande.mkv").string());
    QCheckBox *iso_folder = check_of(view, (root / "iso").string());
    QCheckBox *iso_file = check_of(view, (root / "iso" / "debian.iso").string());
    ASSERT_TRUE(film && iso_folder && iso_file);
    film->setChecked(true);
    iso_folder->setChecked(true);
    // 2,350,000,000 bytes divided by 1024 three times is 2.19.
    EXPECT_EQ(view.selection_label->text(), "2 item(ns) — libera 2.19 GB");
    iso_file->setChecked(true); // inside the ticked folder: removed and counted once
    EXPECT_EQ(view.selection_label->text(), "2 item(ns) — libera 2.19 GB");

    // The folder beside each name keeps its end and shows where it was cut,
    // however narrow the window makes it; a wider window shows more of it.
    const auto shown_folders = [&] {
        QStringList shown;
        const auto labels = view.files_list->parentWidget()->findChildren<widgets::ElidedLabel *>();
        EXPECT_EQ(labels.size(), 4);
        for (const widgets::ElidedLabel *label : labels) {
            const QString text = label->text(), full = label->full_text();
            SCOPED_TRACE(full.toStdString() + " shown as " + text.toStdString());
            EXPECT_LE(label->fontMetrics().horizontalAdvance(text), label->contentsRect().width());
            // A cut text is an ellipsis plus the tail of the full one, so everything after its
            // first character must match the end of the full text.
            EXPECT_TRUE(text == full || (text.startsWith("…") && full.endsWith(text.mid(1))));
            shown << text;
        }
        return shown;
    };
    view.resize(760, 600); // the smallest the main window leaves it
    test_env::render_png(&view, "disk_analyzer_small");
    const QStringList narrow = shown_folders();
    for (const QString &text : narrow)
        EXPECT_TRUE(text.startsWith("…")) << text.toStdString();
    view.resize(1600, 720);
    test_env::render_png(&view, "disk_analyzer_wide");
    const QStringList wide = shown_folders();
    ASSERT_EQ(wide.size(), narrow.size());
    for (qsizetype i = 0; i < wide.size(); ++i)
        EXPECT_GT(wide[i].size(), narrow[i].size()) << wide[i].toStdString();
    view.resize(1100, 720);
    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&view, QString("disk_analyzer_files_") + mode);
        view.tabs->setCurrentIndex(1);
        test_env::render_png(&view, QString("disk_analyzer_folders_") + mode);
        view.tabs->setCurrentIndex(0);
    }
    theme::apply("dark");

    view._delete_selected(true);
    EXPECT_EQ(question, "Tem certeza que quer enviar pra LIXEIRA 2 item(ns)?\n\nEspaço a liberar: 2.19 GB");
    ASSERT_TRUE(test_env::wait_until([&] { return view.trash_button->isEnabled(); }));
    // Three boxes were ticked, but the iso file goes with its folder, so two removals are counted.
    EXPECT_EQ(view.status->text(), "✓ 2/2 deletado(s) — 2.19 GB liberados");
    EXPECT_FALSE(fs::exists(root / "filmes" / "grande.mkv"));
    EXPECT_FALSE(fs::exists(root / "iso"));
    EXPECT_TRUE(fs::exists(test_env::home() / ".local/share/Trash/files/iso/debian.iso"));
    EXPECT_TRUE(fs::exists("/usr/bin"));
    EXPECT_EQ(check_of(view, (root / "iso" / "debian.iso").string()), nullptr);
    // Only the 1,200 and 10 byte files are left, and the stored result is adjusted without a new
    // scan.
    EXPECT_EQ(view.result->top_folders.front().size, 1210u); // the root shrank
    // The message may arrive after the button is enabled again, so it has its own wait.
    ASSERT_TRUE(test_env::wait_until([&] { return !bus.isEmpty(); }));
    EXPECT_EQ(bus.last(), "✓ Otimizar Disco: 2.19 GB liberados");

    // Nothing ticked.
    view._delete_selected(false);
    EXPECT_EQ(view.status->text(), "Marque itens pra deletar.");

    view._export();
    EXPECT_TRUE(view.status->text().startsWith("✓ Relatório salvo:\n"));
    EXPECT_TRUE(fs::exists(view.last_report.toStdString()));
    ASSERT_FALSE(revealed.empty());
    EXPECT_EQ(revealed.back(), view.last_report);
}

// Ten thousand small files (200 x 50) give the first scan enough work to be cancelled midway. The
// second starts right after, without waiting, so a late result of the first would show up as a
// wrong count or path.
TEST(DiskAnalyzerView, CancelThenRescanShowsOnlyTheNewScan)
{
    const fs::path many = test_env::home() / "muitos";
    for (int d = 0; d < 200; ++d)
        for (int f = 0; f < 50; ++f)
            test_env::write_file(many / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "x");
    const fs::path small = test_env::home() / "pouco";
    test_env::write_file(small / "a.txt", "abc");

    DiskAnalyzerView view;
    view._export(); // before any scan: nothing happens
    EXPECT_TRUE(view.status->text().isEmpty());
    view._set_custom_folder(QString::fromStdString(many.string()));
    view._scan();
    view._cancel();
    EXPECT_EQ(view.status->text(), "Cancelado.");
    EXPECT_TRUE(view.scan_button->isEnabled());
    view._set_custom_folder(QString::fromStdString(small.string()));
    view._scan();
    ASSERT_TRUE(scan_done(view));
    EXPECT_TRUE(view.status->text().startsWith("✓ 1 arquivos em ")) << view.status->text().toStdString();
    ASSERT_TRUE(view.result);
    EXPECT_EQ(view.result->scan_path, small.string());

    view._set_custom_folder(QString::fromStdString((test_env::home() / "sumiu").string()));
    view._scan();
    ASSERT_TRUE(scan_done(view));
    EXPECT_TRUE(view.status->text().startsWith("Erro: Pasta não encontrada")) << view.status->text().toStdString();
    EXPECT_EQ(view.status->colour(), "red");
}

TEST(DiskAnalyzerView, NoScanWhileRemovingAndTheRemovalCountsOnceOnItsOwnScan)
{
    const fs::path root = test_env::home() / "pasta";
    sparse(root / "video.mkv", 500'000'000);
    sparse(root / "fica.bin", 1000);
    DiskAnalyzerView view;
    view.confirm = [](const QString &, const QString &) { return true; };
    view._set_custom_folder(QString::fromStdString(root.string()));
    view._scan();
    ASSERT_TRUE(scan_done(view));
    ASSERT_TRUE(view.result);
    ASSERT_EQ(view.result->total_size, 500'001'000u);

    check_of(view, (root / "video.mkv").string())->setChecked(true);
    view._delete_selected(false);
    // Pressed while the removal runs: nothing starts, the removal's line stays.
    EXPECT_TRUE(view.removing());
    EXPECT_FALSE(view.scan_button->isEnabled());
    // Called directly, past the disabled button, so the refusal has to come from _scan itself.
    view._scan();
    EXPECT_EQ(view.status->text(), "Deletando...");
    EXPECT_EQ(view.scan_button->text(), "🔍  Escanear");

    ASSERT_TRUE(test_env::wait_until([&] { return !view.removing(); }));
    // 500,000,000 / 1024 / 1024 = 476.84.
    EXPECT_EQ(view.status->text(), "✓ 1/1 deletado(s) — 476.84 MB liberados");
    EXPECT_TRUE(view.scan_button->isEnabled());
    EXPECT_EQ(view.result->total_size, 1000u);
    EXPECT_EQ(view.result->top_folders.front().size, 1000u);

    // A scan after the removal sees the same and is not reduced again.
    view._scan();
    ASSERT_TRUE(scan_done(view));
    EXPECT_EQ(view.result->total_size, 1000u);
}

TEST(DiskAnalyzerView, CancelledFolderChooserReturnsToTheFirstDrive)
{
    DiskAnalyzerView view;
    view.choose_folder = [] { return QString(); };
    const int last = view.target->count() - 1;
    view.target->setCurrentIndex(last);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the test emits it. The empty string from choose_folder stands for a chooser closed without a
    // choice.
    Q_EMIT view.target->activated(last);
    EXPECT_EQ(view.target->currentIndex(), 0);
    EXPECT_TRUE(view.folder_label->text().isEmpty());
    EXPECT_FALSE(view.target_path().isEmpty());
}

TEST(DiskAnalyzerView, AFailedRemovalStaysListedAndAnnouncesNothing)
{
    // Immutable files cannot be moved or deleted, even by root.
    const fs::path root = test_env::home() / "preso";
    QStringList locked;
    for (int i = 0; i < 4; ++i) {
        const fs::path p = root / ("travado" + std::to_string(i) + ".bin");
        test_env::write_file(p, std::string(5000 + i, 'x'));
        locked << QString::fromStdString(p.string());
    }
    QProcess chattr;
    chattr.start("chattr", QStringList{"+i"} + locked);
    // chattr may be absent, lack the privilege or meet a file system without the flag; the test
    // then has nothing to lock and is skipped.
    if (!chattr.waitForFinished(5000) || chattr.exitCode() != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    // Whatever happens below, the files must become removable again.
    const std::unique_ptr<void, std::function<void(void *)>> unlock(this, [locked](void *) {
        QProcess::execute("chattr", QStringList{"-i"} + locked);
    });

    DiskAnalyzerView view;
    view.confirm = [](const QString &, const QString &) { return true; };
    QStringList &bus = bus_messages();
    bus.clear();
    view._set_custom_folder(QString::fromStdString(root.string()));
    view._scan();
    ASSERT_TRUE(scan_done(view));
    for (const QString &p : locked) {
        QCheckBox *check = check_of(view, p.toStdString());
        ASSERT_TRUE(check);
        check->setChecked(true);
    }
    view._delete_selected(true);
    ASSERT_TRUE(test_env::wait_until([&] { return view.trash_button->isEnabled(); }));
    EXPECT_EQ(view.status->colour(), "orange");
    const QStringList lines = view.status->text().split('\n');
    // One summary, three failures and one line for the rest: 4 - 3 = 1. The tooltip keeps all
    // four.
    ASSERT_EQ(lines.size(), 5) << view.status->text().toStdString();
    EXPECT_EQ(lines[0], "✓ 0/4 deletado(s) — 0 B liberados");
    EXPECT_TRUE(lines[1].contains(".bin: Erro ao enviar pra Lixeira: ")) << lines[1].toStdString();
    EXPECT_EQ(lines[4], "… e mais 1 que não foram removidos");
    EXPECT_EQ(view.status->toolTip().count("Erro ao enviar pra Lixeira"), 4);
    for (const QString &p : locked) {
        ASSERT_TRUE(check_of(view, p.toStdString())); // still listed
        // A failed item loses its tick, so removing it again takes a new choice.
        EXPECT_FALSE(check_of(view, p.toStdString())->isChecked());
    }
    // Gives a queued message the chance to arrive; otherwise an empty list would prove little.
    QCoreApplication::processEvents();
    EXPECT_TRUE(bus.isEmpty()) << bus.join('|').toStdString();
}
