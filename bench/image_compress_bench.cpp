// Our encoders against the reference command-line tools, on the same 20
// photo-like images, side by side in one run:
//
//   BM_OursWebp vs BM_Cwebp:  WebP quality 80, method 6 (cwebp -q 80 -m 6)
//   BM_OursJpeg vs BM_Cjpeg:  progressive JPEG with optimised Huffman tables,
//                             quality 82 (cjpeg -quality 82 -progressive -optimize)
//
// Targets: our total output no larger than theirs, and our total time (in
// process: decode, encode, write) at most 1.2x theirs (one process per file,
// as a user of those tools runs them). The ratios are printed at the end.
#include "tools/image_optimizer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

namespace {

// Draws 20 synthetic images, encodes them with ImageOptimizer and with two external tools, and
// compares total bytes and mean time. The shared Fixture makes the images on first use and keeps
// them as PNG and BMP files in a temporary directory. measure() runs each timed loop and stores
// its result in outcomes under a name. main calls print_ratio() after the benchmarks have run, and
// it looks those results up in pairs, so the names on both sides must match.
constexpr int PHOTOS = 20;
constexpr int WIDTH = 1280, HEIGHT = 960;

// Smooth light, textured surfaces, edges and sensor grain: close enough to a
// photo for encoders to behave as they do on one, and the same on every run.
QImage make_photo(int seed)
{
    QImage image(WIDTH, HEIGHT, QImage::Format_RGB32);
    // The seed alone fixes the whole image. For seeds up to 19 the product peaks at 318,774,761,
    // within int's range.
    unsigned state = 2166136261u ^ static_cast<unsigned>(seed * 16777619);
    const double phase = seed * 0.7;
    for (int y = 0; y < HEIGHT; ++y) {
        // The cast is valid because Format_RGB32 stores one 32-bit QRgb per pixel.
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < WIDTH; ++x) {
            // Unsigned arithmetic wraps by definition, so the sequence is the same on each run.
            state = state * 1664525u + 1013904223u;
            // Uses the top byte because the low bits of such a generator repeat quickly. The
            // result lies in -6 to 6: a byte of 200 leaves 5, giving -1. All three channels share
            // it, so grain alters brightness more than hue.
            const int grain = static_cast<int>((state >> 24) % 13) - 6;
            const double fx = static_cast<double>(x) / WIDTH, fy = static_cast<double>(y) / HEIGHT;
            const double texture = 18.0 * std::sin(x * 0.21 + std::sin(y * 0.05 + phase) * 3.0) * std::cos(y * 0.17);
            const int r = static_cast<int>(110 + 90 * std::sin(fx * 3.1 + phase) + texture) + grain;
            const int g = static_cast<int>(100 + 70 * std::cos(fy * 2.3 + fx + phase) + texture * 0.8) + grain;
            const int b = static_cast<int>(120 + 60 * std::sin((fx - fy) * 2.0 + phase) - texture * 0.5) + grain;
            // Clamping matters at the dark end: red can fall to 110 - 90 - 18 - 6 = -4.
            line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Later ellipses are larger, from radii of 40 by 30 up to 139 by 107, and partly transparent,
    // so they overlap into mixed colours with sharp edges.
    for (int i = 0; i < 12; ++i) {
        state = state * 1664525u + 1013904223u;
        painter.setPen(QPen(QColor::fromHsv(static_cast<int>(state % 360), 160, 200), 1 + i % 4));
        painter.setBrush(QColor::fromHsv(static_cast<int>((state >> 8) % 360), 120, 90 + i * 10, 200));
        const int cx = static_cast<int>((state >> 4) % WIDTH), cy = static_cast<int>((state >> 12) % HEIGHT);
        painter.drawEllipse(QPoint(cx, cy), 40 + i * 9, 30 + i * 7);
    }
    return image;
}

// png[i] and bmp[i] hold the same picture. The QTemporaryDir member owns inputs and outputs and
// deletes them when the fixture is destroyed at exit.
struct Fixture {
    QTemporaryDir dir;
    QStringList png, bmp;
    Fixture()
    {
        for (int i = 0; i < PHOTOS; ++i) {
            const QImage photo = make_photo(i);
            png << dir.filePath(QString("foto_%1.png").arg(i));
            bmp << dir.filePath(QString("foto_%1.bmp").arg(i));
            photo.save(png.last());
            photo.convertToFormat(QImage::Format_RGB888).save(bmp.last());
        }
        QDir().mkpath(dir.filePath("out"));
    }
    QString out(const QString &name) const { return dir.filePath("out/" + name); }
};

// Each benchmark calls this before measure(), which keeps the drawing and saving of the images out
// of the timed loop.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

struct Outcome {
    double seconds = 0; // mean per iteration
    qint64 bytes = 0;
};
std::map<std::string, Outcome> outcomes;

// work does one full pass over the photos and returns the total output size. Time is averaged over
// the iterations, while bytes keeps only the last pass: passes of 2.0, 2.2 and 1.8 s record 2.0 s
// and one pass's size.
template <typename Work> void measure(benchmark::State &state, const char *name, Work work)
{
    double total_seconds = 0;
    qint64 bytes = 0;
    int iterations = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bytes = work();
        total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++iterations;
    }
    // The lower bound of 1 avoids dividing by zero if the loop never ran.
    outcomes[name] = {total_seconds / std::max(1, iterations), bytes};
    state.counters["bytes"] = static_cast<double>(bytes);
}

// Runs one tool process to its end, waiting at most two minutes. A failure is printed and counts
// as 0 bytes; otherwise the size comes from the file on disk, since the tool reports nothing back.
qint64 run_tool(const QString &program, const QStringList &args, const QString &output)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
        return 0;
    }
    return QFileInfo(output).size();
}

void BM_OursWebp(benchmark::State &state)
{
    auto &f = fixture();
    measure(state, "ours_webp", [&] {
        qint64 bytes = 0;
        for (int i = 0; i < PHOTOS; ++i)
            bytes += ImageOptimizer::_optimize_one(f.png[i], 80, "webp", 0, f.out(QString("o%1.webp").arg(i))).new_size;
        return bytes;
    });
}

void BM_Cwebp(benchmark::State &state)
{
    auto &f = fixture();
    const QString cwebp = QStandardPaths::findExecutable("cwebp");
    // Skipping before measure() leaves no "cwebp" entry in outcomes, so print_ratio() prints no
    // line for WebP.
    if (cwebp.isEmpty()) {
        state.SkipWithError("cwebp not installed (Debian package webp)");
        return;
    }
    measure(state, "cwebp", [&] {
        qint64 bytes = 0;
        for (int i = 0; i < PHOTOS; ++i) {
            const QString out = f.out(QString("c%1.webp").arg(i));
            bytes += run_tool(cwebp, {"-quiet", "-q", "80", "-m", "6", f.png[i], "-o", out}, out);
        }
        return bytes;
    });
}

// Both JPEG sides read the BMP copies, so neither pays for PNG decoding.
void BM_OursJpeg(benchmark::State &state)
{
    auto &f = fixture();
    measure(state, "ours_jpeg", [&] {
        qint64 bytes = 0;
        for (int i = 0; i < PHOTOS; ++i)
            bytes += ImageOptimizer::_optimize_one(f.bmp[i], 82, "jpeg", 0, f.out(QString("o%1.jpg").arg(i))).new_size;
        return bytes;
    });
}

void BM_Cjpeg(benchmark::State &state)
{
    auto &f = fixture();
    const QString cjpeg = QStandardPaths::findExecutable("cjpeg");
    if (cjpeg.isEmpty()) {
        state.SkipWithError("cjpeg not installed (Debian package libjpeg-turbo-progs)");
        return;
    }
    measure(state, "cjpeg", [&] {
        qint64 bytes = 0;
        for (int i = 0; i < PHOTOS; ++i) {
            const QString out = f.out(QString("c%1.jpg").arg(i));
            bytes += run_tool(cjpeg, {"-quality", "82", "-progressive", "-optimize", "-outfile", out, f.bmp[i]}, out);
        }
        return bytes;
    });
}

BENCHMARK(BM_OursWebp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Cwebp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OursJpeg)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Cjpeg)->Unit(benchmark::kMillisecond)->Iterations(3);

void print_ratio(const char *label, const char *ours, const char *theirs)
{
    // count() comes first because operator[] would insert an empty Outcome for a missing name. The
    // zero check guards the size division.
    if (!outcomes.count(ours) || !outcomes.count(theirs) || outcomes[theirs].bytes == 0)
        return;
    const Outcome &a = outcomes[ours], &b = outcomes[theirs];
    const double size_ratio = static_cast<double>(a.bytes) / static_cast<double>(b.bytes);
    const double time_ratio = a.seconds / b.seconds;
    // Both targets must hold: a size ratio of 0.95 with a time ratio of 1.3 prints MISSED.
    std::printf("%s: size ours/theirs = %.4f (%lld / %lld bytes, target <= 1), time ours/theirs = %.3f "
                "(%.0f / %.0f ms, target <= 1.2) -> %s\n",
                label, size_ratio, static_cast<long long>(a.bytes), static_cast<long long>(b.bytes), time_ratio,
                a.seconds * 1000, b.seconds * 1000, size_ratio <= 1.0 && time_ratio <= 1.2 ? "OK" : "MISSED");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Takes the library's own flags out of argv. If a filter leaves out one side of a pair, that
    // pair's ratio line is not printed.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratio("WebP q80 m6 vs cwebp", "ours_webp", "cwebp");
    print_ratio("JPEG q82 progressive vs cjpeg", "ours_jpeg", "cjpeg");
    return 0;
}
