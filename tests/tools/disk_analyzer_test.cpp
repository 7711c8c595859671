#include "tools/disk_analyzer.h"
#include "tools/disk_removal.h"
#include "tools/disk_report.h"
#include "tools/disk_scan.h"

#include "support/test_env.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace disk_analyzer;

namespace {

void make_file(const fs::path &p, std::size_t size)
{
    fs::create_directories(p.parent_path());
    test_env::write_file(p, std::string(size, 'x'));
}

// Sum of apparent sizes of the regular files under root, on root's own
// filesystem, each inode once: what the scan must find (du -b would add the
// folders' own blocks).
std::uint64_t find_total(const std::string &root)
{
    QProcess find;
    find.start("find", {QString::fromStdString(root), "-xdev", "-type", "f", "-printf", "%i %s\n"});
    EXPECT_TRUE(find.waitForFinished(60000));
    std::set<QByteArray> inodes;
    std::uint64_t total = 0;
    for (const QByteArray &line : find.readAllStandardOutput().split('\n')) {
        const auto parts = line.split(' ');
        if (parts.size() == 2 && inodes.insert(parts[0]).second)
            total += parts[1].toULongLong();
    }
    return total;
}

ScanResult scan(const std::string &root, int files = DEFAULT_TOP_FILES, int folders = DEFAULT_TOP_FOLDERS)
{
    ScanResult r;
    std::atomic<bool> never{false};
    EXPECT_TRUE(_scan_sync(root, files, folders, never, {}, r));
    return r;
}

std::uint64_t folder_size(const ScanResult &r, const std::string &path)
{
    for (const Item &it : r.top_folders)
        if (it.path == path)
            return it.size;
    return UINT64_MAX;
}

// A tree with every trap the walk must survive: a sparse file, hard links, a
// symbolic-link loop, links to big files and folders outside the tree, a name
// that is not valid UTF-8 and an ignored folder name.
struct TrapTree {
    fs::path base, root, outside;
    TrapTree()
    {
        base = test_env::home() / "trap";
        root = base / "root";
        outside = base / "outside";
        make_file(outside / "huge.bin", 3'000'000);
        make_file(root / "a" / "one.bin", 1000);
        make_file(root / "a" / "b" / "two.bin", 20'000);
        make_file(root / "c" / "three.bin", 300'000);
        // Sparse: 50 MB apparent, a few blocks on disk.
        const int fd = ::open((root / "c" / "sparse.img").c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_EQ(::ftruncate(fd, 50'000'000), 0);
        ::close(fd);
        // Three names for one 70 kB file: counted once.
        make_file(root / "links" / "original.dat", 70'000);
        fs::create_hard_link(root / "links" / "original.dat", root / "links" / "hard1.dat");
        fs::create_hard_link(root / "links" / "original.dat", root / "a" / "hard2.dat");
        fs::create_directory_symlink(root, root / "a" / "loop");
        fs::create_directory_symlink(outside, root / "to_outside");
        fs::create_symlink(outside / "huge.bin", root / "c" / "huge_link.bin");
        make_file(root / std::string("bad\xff\xfe name.bin"), 4096);
        make_file(root / "$Recycle.Bin" / "hidden.bin", 900'000);
        make_file(root / "$recycle.bin" / "seen.bin", 5'000);
    }
    // The temporary HOME is removed through Qt, which cannot name the
    // non-UTF-8 file: remove the tree here.
    ~TrapTree() { fs::remove_all(base); }
};

} // namespace

TEST(DiskAnalyzerFormat, SizesAcrossUnitBoundaries)
{
    const std::pair<double, const char *> cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741824, "1.00 GB"},
        {1099511627776.0, "1.00 TB"},
        {1125899906842624.0, "1024.00 TB"},
        {-2048, "-2.00 KB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(format_size(bytes), QString::fromUtf8(text)) << bytes;
}

TEST(DiskAnalyzerDrives, HomeFirstAndSpaceOfAnyPath)
{
    const auto drives = get_available_drives();
    ASSERT_GE(drives.size(), 1u);
    EXPECT_EQ(drives[0], test_env::home().string());
    EXPECT_EQ(std::set<std::string>(drives.begin(), drives.end()).size(), drives.size());

    const DiskInfo root = get_disk_info("/");
    EXPECT_GT(root.total, 0u);
    EXPECT_EQ(root.used + root.free <= root.total, true);
    EXPECT_NEAR(root.percent_used, double(root.used) / double(root.total) * 100, 1e-9);
    const DiskInfo inside = get_disk_info(test_env::home().string());
    EXPECT_GT(inside.total, 0u);
    const DiskInfo none = get_disk_info("/nao/existe");
    EXPECT_EQ(none.total + none.used + none.free, 0u);
    EXPECT_EQ(none.percent_used, 0.0);
}

TEST(DiskAnalyzerScan, TrapTreeTotalsMatchFindAndNothingOutsideIsCounted)
{
    TrapTree t;
    const std::string root = t.root.string();
    const ScanResult r = scan(root);

    const std::uint64_t expected = 1000 + 20'000 + 300'000 + 50'000'000 + 70'000 + 4096 + 5'000;
    EXPECT_EQ(find_total(root) - 900'000, expected); // find enters $Recycle.Bin, the scan does not
    EXPECT_EQ(r.total_size, expected);
    // one, two, three, sparse, the linked file once, the odd name, seen.bin
    EXPECT_EQ(r.total_files_count, 7u);
    // root, a, a/b, c, links, $recycle.bin
    EXPECT_EQ(r.total_folders_count, 6u);
    EXPECT_EQ(r.scan_path, root);

    ASSERT_FALSE(r.top_files.empty());
    EXPECT_EQ(r.top_files.front(), (Item{50'000'000, root + "/c/sparse.img"}));
    for (size_t i = 1; i < r.top_files.size(); ++i)
        EXPECT_GE(r.top_files[i - 1].size, r.top_files[i].size);
    for (const Item &it : r.top_files) {
        EXPECT_EQ(it.path.find("outside"), std::string::npos) << it.path;
        EXPECT_EQ(it.path.find("hidden.bin"), std::string::npos) << it.path;
    }
    // The non-UTF-8 name is kept byte for byte, so it can still be removed.
    EXPECT_TRUE(std::any_of(r.top_files.begin(), r.top_files.end(),
                            [&](const Item &it) { return it.path == root + "/bad\xff\xfe name.bin"; }));

    // Folders: the root first with everything, then by total.
    ASSERT_FALSE(r.top_folders.empty());
    EXPECT_EQ(r.top_folders.front(), (Item{expected, root}));
    EXPECT_EQ(folder_size(r, root + "/c"), 50'300'000u);
    EXPECT_EQ(folder_size(r, root + "/a/b"), 20'000u);
    // a holds one.bin and b; its hard link was met first under links/ or a/,
    // whichever the walk reached first, so check the pair adds up.
    EXPECT_EQ(folder_size(r, root + "/a") + folder_size(r, root + "/links"), 1000u + 20'000u + 70'000u);
    EXPECT_EQ(folder_size(r, root + "/$Recycle.Bin"), UINT64_MAX);
    EXPECT_EQ(folder_size(r, root + "/$recycle.bin"), 5'000u);
}

TEST(DiskAnalyzerScan, ReadingAheadOnHelperThreadsChangesNothing)
{
    // Enough sibling folders that the walk often finds the one it needs
    // still being read by a helper, and reads another meanwhile.
    TrapTree t;
    for (int d = 0; d < 240; ++d)
        for (int f = 0; f < 5; ++f)
            make_file(t.root / ("p" + std::to_string(d % 7)) / ("q" + std::to_string(d)) / ("f" + std::to_string(f)),
                      size_t(d * 10 + f));
    std::atomic<bool> never{false};
    ScanResult alone, helped;
    ASSERT_TRUE(_scan_sync(t.root.string(), 50, 30, never, {}, alone, 0));
    for (int helpers : {1, 3}) {
        ASSERT_TRUE(_scan_sync(t.root.string(), 50, 30, never, {}, helped, helpers));
        EXPECT_EQ(helped.top_files, alone.top_files) << helpers;
        EXPECT_EQ(helped.top_folders, alone.top_folders) << helpers;
        EXPECT_EQ(helped.total_size, alone.total_size);
        EXPECT_EQ(helped.total_files_count, alone.total_files_count);
        EXPECT_EQ(helped.total_folders_count, alone.total_folders_count);
    }
}

TEST(DiskAnalyzerScan, KeepsTheLargestFilesAndATieDoesNotDisplace)
{
    const fs::path root = test_env::home() / "sixty";
    for (int i = 1; i <= 60; ++i)
        make_file(root / ("f" + std::to_string(i)), size_t(i) * 100);
    make_file(root / "sub" / "tie", 1100); // equal to the smallest kept (f11)
    const ScanResult r = scan(root.string());
    ASSERT_EQ(r.top_files.size(), 50u);
    EXPECT_EQ(r.top_files.front().size, 6000u);
    EXPECT_EQ(r.top_files.back().size, 1100u);
    // f11 and the tie have the same size; only one fits, and the walk met the
    // root's files before the subfolder's.
    EXPECT_EQ(r.top_files.back().path, (root / "f11").string());

    const ScanResult small = scan(root.string(), 3, 1);
    ASSERT_EQ(small.top_files.size(), 3u);
    EXPECT_EQ(small.top_files[2].size, 5800u);
    ASSERT_EQ(small.top_folders.size(), 1u);
    EXPECT_EQ(small.top_folders[0].path, root.string());
}

TEST(DiskAnalyzerScan, LongPathsBeyondTheKernelLimitStillAddUp)
{
    // 24 levels of 200-character names: about 4,900 characters, more than
    // PATH_MAX, so the deep folders can only be opened piece by piece.
    const fs::path root = test_env::home() / "deep";
    fs::create_directories(root);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string name(200, 'd');
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    const int file = ::openat(fd, "leaf.bin", O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::write(file, std::string(12345, 'z').data(), 12345), 12345);
    ::close(file);
    ::close(fd);

    const ScanResult r = scan(root.string());
    EXPECT_EQ(r.total_size, 12345u);
    EXPECT_EQ(r.total_files_count, 1u);
    EXPECT_EQ(r.total_folders_count, 25u);
    ASSERT_EQ(r.top_files.size(), 1u);
    EXPECT_GT(r.top_files[0].path.size(), 4096u);
    EXPECT_EQ(folder_size(r, (root / name).string()), 12345u);

    // Removal works at any depth too (it walks by descriptors, not paths).
    EXPECT_TRUE(permanent_delete(root.string()).ok);
    EXPECT_FALSE(fs::exists(root));
}

TEST(DiskAnalyzerScan, StaysOnTheRootsFilesystem)
{
    // /dev/shm is another filesystem mounted inside /dev: scanning /dev must
    // not count what lies there, as du -x would not.
    struct stat dev_st {}, shm_st {};
    if (::stat("/dev", &dev_st) != 0 || ::stat("/dev/shm", &shm_st) != 0 || dev_st.st_dev == shm_st.st_dev)
        GTEST_SKIP() << "/dev/shm is not a separate filesystem here";
    const fs::path shm_dir = fs::path("/dev/shm") / ("kortavo-scan-" + std::to_string(::getpid()));
    make_file(shm_dir / "big.bin", 2'000'000);
    const ScanResult r = scan("/dev");
    EXPECT_EQ(r.total_size, find_total("/dev"));
    for (const Item &it : r.top_files)
        EXPECT_NE(it.path.rfind("/dev/shm/", 0), 0u) << it.path;
    EXPECT_EQ(folder_size(r, "/dev/shm"), UINT64_MAX);
    fs::remove_all(shm_dir);
}

TEST(DiskAnalyzerScan, MissingRootOrAFileIsAnErrorNotAnEmptyResult)
{
    ScanResult r;
    std::atomic<bool> never{false};
    try {
        _scan_sync((test_env::home() / "nope").string(), 50, 30, never, {}, r);
        ADD_FAILURE() << "no error";
    } catch (const std::exception &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("Pasta não encontrada")) << e.what();
    }
    make_file(test_env::home() / "f.txt", 3);
    EXPECT_THROW(_scan_sync((test_env::home() / "f.txt").string(), 50, 30, never, {}, r), std::exception);
}

TEST(DiskAnalyzerScanner, CancelStopsReportingAndOnlyTheNewestScanReports)
{
    const fs::path root = test_env::home() / "many";
    for (int d = 0; d < 300; ++d)
        for (int f = 0; f < 60; ++f)
            make_file(root / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), 10);
    const fs::path other = test_env::home() / "other";
    make_file(other / "x.bin", 777);

    Scanner scanner;
    std::atomic<int> progress{0}, first_done{0}, second_done{0}, errors{0};
    std::atomic<bool> cancelled{false};
    std::atomic<int> after_cancel{0};
    scanner.scan(
        root.string(), 50, 30,
        [&](std::uint64_t, std::uint64_t, const QString &) {
            ++progress;
            if (cancelled)
                ++after_cancel;
        },
        [&](const ScanResult &) {
            ++first_done;
            if (cancelled)
                ++after_cancel;
        },
        [&](const QString &) { ++errors; });
    ASSERT_TRUE(test_env::wait_until([&] { return progress > 0; }));
    scanner.cancel();
    cancelled = true;

    std::uint64_t second_total = 0;
    scanner.scan(
        other.string(), 50, 30, {},
        [&](const ScanResult &r) {
            second_total = r.total_size;
            ++second_done;
        },
        [&](const QString &) { ++errors; });
    scanner.wait();
    EXPECT_EQ(after_cancel, 0);
    EXPECT_EQ(first_done, 0);
    EXPECT_EQ(second_done, 1);
    EXPECT_EQ(second_total, 777u);
    EXPECT_EQ(errors, 0);
}

TEST(DiskAnalyzerScanner, ReportsErrorsThroughOnError)
{
    Scanner scanner;
    QString error;
    bool done = false;
    scanner.scan((test_env::home() / "missing").string(), 50, 30, {}, [&](const ScanResult &) { done = true; },
                 [&](const QString &e) { error = e; });
    scanner.wait();
    EXPECT_FALSE(done);
    EXPECT_TRUE(error.startsWith("Pasta não encontrada")) << error.toStdString();
}

// ---------------------------------------------------------------- removal

TEST(DiskAnalyzerRemoval, RefusesEverythingNotStrictlyInsideTheScannedRoot)
{
    TrapTree t;
    const std::string root = t.root.string();
    const fs::path home_inside = t.root / "c" / "person";
    fs::create_directories(home_inside);
    ::setenv("HOME", home_inside.c_str(), 1);

    const std::pair<std::string, const char *> refused[] = {
        {root, "é a própria pasta escaneada"},
        {root + "/", "é a própria pasta escaneada"},
        {"/", "a raiz do sistema (\"/\") nunca é removida"},
        {t.outside.string() + "/huge.bin", "está fora da pasta escaneada"},
        {root + "/../outside/huge.bin", "caminho inválido"},
        {root + "x/file", "está fora da pasta escaneada"},
        {root + "/to_outside/huge.bin", "o caminho passa por um link ou atalho"},
        {root + "/a/loop/c/three.bin", "o caminho passa por um link ou atalho"},
        {home_inside.string(), "é a sua pasta pessoal"},
        {(t.root / "c").string(), "contém a sua pasta pessoal"},
        {"relative/path", "caminho inválido"},
    };
    for (const auto &[path, reason] : refused) {
        EXPECT_EQ(check_removable(path, root), QString::fromUtf8(reason)) << path;
        const Outcome o = delete_item(path, root, false);
        EXPECT_FALSE(o.ok) << path;
        EXPECT_EQ(o.message, "Recusado: " + QString::fromUtf8(reason)) << path;
    }
    EXPECT_TRUE(fs::exists(t.outside / "huge.bin"));
    EXPECT_TRUE(fs::exists(t.root / "c" / "three.bin"));
    EXPECT_TRUE(check_removable(root + "/c/three.bin", root).isEmpty());
    struct stat dev_st {}, shm_st {};
    if (::stat("/dev", &dev_st) == 0 && ::stat("/dev/shm", &shm_st) == 0 && dev_st.st_dev != shm_st.st_dev) {
        EXPECT_EQ(check_removable("/dev/shm", "/dev"), "é um ponto de montagem (outro disco)");
    }
}

TEST(DiskAnalyzerRemoval, PermanentDeletionRemovesLinksNeverTheirTargets)
{
    TrapTree t;
    const std::string root = t.root.string();
    // A folder holding links to outside: removing it removes the links only.
    fs::create_directories(t.root / "mixed");
    fs::create_directory_symlink(t.outside, t.root / "mixed" / "dir_link");
    fs::create_symlink(t.outside / "huge.bin", t.root / "mixed" / "file_link");
    make_file(t.root / "mixed" / "own.bin", 10);

    const Outcome o = delete_item(root + "/mixed", root, false);
    EXPECT_TRUE(o.ok) << o.message.toStdString();
    EXPECT_EQ(o.message, "Deletado: mixed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.root / "mixed")));
    EXPECT_EQ(fs::file_size(t.outside / "huge.bin"), 3'000'000u);

    // The directory loop link inside a/ is removed as a link.
    EXPECT_TRUE(delete_item(root + "/a", root, false).ok);
    EXPECT_TRUE(fs::exists(t.root / "c" / "three.bin"));

    // The name that is not UTF-8.
    const Outcome odd = delete_item(root + "/bad\xff\xfe name.bin", root, false);
    EXPECT_TRUE(odd.ok) << odd.message.toStdString();
    EXPECT_FALSE(fs::exists(t.root / std::string("bad\xff\xfe name.bin")));

    EXPECT_EQ(delete_item(root + "/a", root, false).message, "Caminho não encontrado");
    EXPECT_EQ(permanent_delete(root + "/nothing-here").message, "Caminho não encontrado");
}

TEST(DiskAnalyzerRemoval, TrashKeepsTheItemRecoverableEvenOnAFreshAccount)
{
    TrapTree t;
    const std::string root = t.root.string();
    // A fresh account has no ~/.local/share; the item must still land in the
    // home trash, not in a folder relative to the working directory.
    ASSERT_FALSE(fs::exists(test_env::home() / ".local"));
    const Outcome o = delete_item(root + "/c/three.bin", root, true);
    EXPECT_TRUE(o.ok) << o.message.toStdString();
    EXPECT_EQ(o.message, "Enviado pra Lixeira: three.bin");
    EXPECT_FALSE(fs::exists(t.root / "c" / "three.bin"));
    const fs::path trash = test_env::home() / ".local/share/Trash";
    EXPECT_EQ(fs::file_size(trash / "files" / "three.bin"), 300'000u);
    const std::string info = test_env::read_file(trash / "info" / "three.bin.trashinfo");
    EXPECT_NE(info.find("Path=" + root + "/c/three.bin"), std::string::npos) << info;

    // A link to a big file outside goes to the trash as a link.
    EXPECT_TRUE(delete_item(root + "/c/huge_link.bin", root, true).ok);
    EXPECT_TRUE(fs::is_symlink(trash / "files" / "huge_link.bin"));
    EXPECT_EQ(fs::file_size(t.outside / "huge.bin"), 3'000'000u);

    const Outcome odd = delete_item(root + "/bad\xff\xfe name.bin", root, true);
    EXPECT_FALSE(odd.ok);
    EXPECT_TRUE(odd.message.startsWith("Erro ao enviar pra Lixeira: ")) << odd.message.toStdString();
    EXPECT_TRUE(fs::exists(t.root / std::string("bad\xff\xfe name.bin")));
}

TEST(DiskAnalyzerRemoval, AFolderSwappedForALinkAfterTheCheckMovesNothingOutside)
{
    // Between the check and the move, the folder holding the item is renamed
    // and a link to a folder outside the root takes its name: the path as text
    // now leads outside. What is removed must still be the item that was checked.
    const struct {
        const char *name;
        bool to_trash;
    } cases[] = {{"trash", true}, {"permanent", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = test_env::home() / c.name;
        const fs::path root = base / "root", outside = base / "outside";
        make_file(root / "sub" / "victim.bin", 1000);
        make_file(outside / "victim.bin", 5000);
        detail::set_before_move_hook([&] {
            fs::rename(root / "sub", root / "sub-checked");
            fs::create_directory_symlink(outside, root / "sub");
        });
        const Outcome o = delete_item((root / "sub" / "victim.bin").string(), root.string(), c.to_trash);
        detail::set_before_move_hook({});
        EXPECT_TRUE(o.ok) << o.message.toStdString();
        ASSERT_TRUE(fs::exists(outside / "victim.bin")) << "the file outside the root was removed";
        EXPECT_EQ(fs::file_size(outside / "victim.bin"), 5000u);
        EXPECT_FALSE(fs::exists(root / "sub-checked" / "victim.bin"));
        if (c.to_trash) {
            const fs::path trash = test_env::home() / ".local/share/Trash";
            EXPECT_EQ(fs::file_size(trash / "files" / "victim.bin"), 1000u);
            // Recorded where it really was when it was moved.
            const std::string info = test_env::read_file(trash / "info" / "victim.bin.trashinfo");
            EXPECT_NE(info.find("Path=" + (root / "sub-checked" / "victim.bin").string() + "\n"), std::string::npos)
                << info;
        }
    }
}

TEST(DiskAnalyzerRemoval, TrashNamesRepeatsAndVeryLongNames)
{
    const fs::path root = test_env::home() / "r";
    const fs::path trash = test_env::home() / ".local/share/Trash";
    // Two items of the same name land side by side, each with its record.
    make_file(root / "x" / "same.txt", 1);
    make_file(root / "y" / "same.txt", 2);
    ASSERT_TRUE(delete_item((root / "x" / "same.txt").string(), root.string(), true).ok);
    ASSERT_TRUE(delete_item((root / "y" / "same.txt").string(), root.string(), true).ok);
    EXPECT_EQ(fs::file_size(trash / "files" / "same.txt"), 1u);
    EXPECT_EQ(fs::file_size(trash / "files" / "same.txt-0001"), 2u);
    const std::string second = test_env::read_file(trash / "info" / "same.txt-0001.trashinfo");
    EXPECT_EQ(second.rfind("[Trash Info]\nPath=" + (root / "y" / "same.txt").string() + "\nDeletionDate=", 0), 0u)
        << second;

    // A 254-byte name (accented letters take two bytes): with ".trashinfo" it
    // would pass the 255-byte limit of a name, so the trash cuts it.
    std::string long_name;
    while (long_name.size() < 246)
        long_name += "ção";
    long_name += ".bin";
    make_file(root / long_name, 7);
    const Outcome o = delete_item((root / long_name).string(), root.string(), true);
    EXPECT_TRUE(o.ok) << o.message.toStdString();
    EXPECT_FALSE(fs::exists(root / long_name));
    int trashed = 0;
    for (const auto &e : fs::directory_iterator(trash / "files"))
        if (e.path().filename().string().rfind("ção", 0) == 0) {
            ++trashed;
            EXPECT_TRUE(fs::exists(trash / "info" / (e.path().filename().string() + ".trashinfo")));
        }
    EXPECT_EQ(trashed, 1);
}

TEST(DiskAnalyzerRemoval, SelectionCollapsesNestedAndRepeatedItems)
{
    const std::vector<std::string> in = {"/r/a/x.bin", "/r/a", "/r/b", "/r/a/", "/r/ab", "/r/b/c/d"};
    EXPECT_EQ(collapse_selection(in), (std::vector<std::string>{"/r/a", "/r/b", "/r/ab"}));
}

TEST(DiskAnalyzerRemover, RemovesASelectionOnceAndBringsItsScanUpToDate)
{
    TrapTree t;
    const std::string root = t.root.string();
    ScanResult shown = scan(root);
    const std::string folder = root + "/a/b", file = root + "/c/three.bin";
    ASSERT_EQ(folder_size(shown, folder), 20'000u);
    // The folder with a file inside it, a repeat, and an item reached through a link.
    const std::vector<Item> selection = {{20'000, folder},
                                         {20'000, folder + "/two.bin"},
                                         {300'000, file},
                                         {300'000, file},
                                         {3'000'000, root + "/to_outside/huge.bin"}};

    Remover remover;
    RemovalReport report;
    int done = 0, errors = 0;
    remover.remove(
        selection, root, false,
        [&](const RemovalReport &r) {
            report = r;
            ++done;
        },
        [&](const QString &) { ++errors; });
    remover.wait();
    ASSERT_EQ(done, 1);
    EXPECT_EQ(errors, 0);
    EXPECT_FALSE(remover.busy());
    EXPECT_EQ(report.asked, 3);
    EXPECT_EQ(report.removed_count, 2);
    EXPECT_EQ(report.freed, 320'000u);
    EXPECT_EQ(report.failures, QStringList{"huge.bin: Recusado: o caminho passa por um link ou atalho"});
    EXPECT_EQ(report.removed, (std::vector<Item>{{20'000, folder}, {300'000, file}}));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(fs::file_size(t.outside / "huge.bin"), 3'000'000u);

    // The scan it came from now says what a new scan says.
    const ScanResult again = scan(root);
    apply_removal(shown, report);
    EXPECT_EQ(shown.total_size, again.total_size);
    EXPECT_EQ(shown.top_files, again.top_files);
    ASSERT_EQ(shown.top_folders.size(), again.top_folders.size());
    for (const Item &f : shown.top_folders)
        EXPECT_EQ(f.size, folder_size(again, f.path)) << f.path;
}

TEST(DiskAnalyzerRemover, ACancelledJobRemovesNothingMore)
{
    TrapTree t;
    const std::string root = t.root.string();
    CancelToken token;
    token.cancel();
    const job::ScopedToken scope(token);
    EXPECT_THROW(remove_selection({{300'000, root + "/c/three.bin"}}, root, false), JobCancelled);
    EXPECT_TRUE(fs::exists(t.root / "c" / "three.bin"));
}

// ---------------------------------------------------------------- report

TEST(DiskAnalyzerReport, WritesTheReportInDocuments)
{
    ScanResult r;
    r.scan_path = "/srv/dados";
    r.total_files_count = 1234567;
    r.total_folders_count = 1000;
    r.total_size = 3 * 1024 * 1024;
    r.scan_duration = 2.26;
    r.top_files = {{2 * 1024 * 1024, "/srv/dados/a.iso"}, {1024 * 1024, "/srv/dados/b.bin"}};
    r.top_folders = {{3 * 1024 * 1024, "/srv/dados"}};

    const QString path = export_results(r);
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    EXPECT_TRUE(path.startsWith(docs + "/disco__srv_dados_")) << path.toStdString();
    EXPECT_TRUE(path.endsWith(".txt"));
    const QString text = QString::fromStdString(test_env::read_file(path.toStdString()));
    const QStringList lines = text.split('\n');
    const QString rule(70, '=');
    ASSERT_EQ(lines.size(), 22);
    EXPECT_EQ(lines[0], rule);
    EXPECT_EQ(lines[1], "  Kortavo — Otimizar Disco — Relatório");
    EXPECT_TRUE(lines[2].startsWith("  Data: "));
    EXPECT_EQ(lines[5], "DISCO: /srv/dados");
    EXPECT_EQ(lines[10], "Arquivos: 1,234,567  |  Pastas: 1,000  |  Duração: 2.3s");
    EXPECT_EQ(lines[13], "  TOP 2 MAIORES ARQUIVOS");
    EXPECT_EQ(lines[15], "    1.      2.00 MB  /srv/dados/a.iso");
    EXPECT_EQ(lines[16], "    2.      1.00 MB  /srv/dados/b.bin");
    EXPECT_EQ(lines[19], "  TOP 1 MAIORES PASTAS");
    EXPECT_EQ(lines.last(), "    1.      3.00 MB  /srv/dados");
    EXPECT_FALSE(text.endsWith('\n'));

    EXPECT_THROW(export_results(r, "/proc/forbidden/report.txt"), std::exception);
}
