// The slideshow builder on camera-sized photos: four 4000×3000 JPEGs, 2.5 s
// each with a 0.7 s fade, into a 7.9-second 1080×1920 video at 30 frames a
// second. The slow zoom (Ken Burns) is timed against the same slideshow
// without zoom, and against the plain way of feeding FFmpeg (the full-size
// photo decoded and shrunk again on every frame). The frames of each faster
// variant are compared with that plain rendering by SSIM (1.0 = identical),
// so a speed-up that changes the picture shows up as a low score.
#include "tools/converter.h"
#include "tools/process_runner.h"
#include "tools/slideshow.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QString>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

const fs::path &media_dir()
{
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / "kortavo-bench-slideshow";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Four detailed 4000×3000 photos, made once and kept between runs.
QStringList photos()
{
    QStringList list;
    for (int i = 1; i <= 4; ++i) {
        const fs::path file = media_dir() / ("foto_" + std::to_string(i) + ".jpg");
        if (!fs::exists(file)) {
            process_runner::Options o;
            o.program = "ffmpeg";
            o.args = {"-y", "-v", "error", "-f", "lavfi", "-i",
                      QString("testsrc2=size=4000x3000:rate=1,hue=h=%1*80").arg(i), "-frames:v", "1", "-q:v", "2",
                      q(file)};
            if (process_runner::run(o).exit_code != 0)
                std::fprintf(stderr, "could not make %s\n", file.c_str());
        }
        list << q(file);
    }
    return list;
}

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

fs::path output(const std::string &name)
{
    return media_dir() / (name + ".mp4");
}

// The plain way: the camera photos themselves go to FFmpeg, which decodes
// and shrinks each of them again for every frame.
bool run_full_size(bool ken_burns, slideshow::Motion motion, const fs::path &out)
{
    std::vector<slideshow::Segment> segments;
    for (const QString &p : photos())
        segments.push_back({false, p, 2.5, ken_burns});
    slideshow::Options o;
    process_runner::Options p;
    p.program = converter::require_ffmpeg();
    p.args = slideshow::_build_args(segments, {}, {}, q(out), o, 0.7, false, motion);
    return process_runner::run(p).exit_code == 0;
}

// SSIM of two videos of the same size and length ("All" of FFmpeg's ssim filter).
double ssim(const fs::path &a, const fs::path &b)
{
    process_runner::Options o;
    o.program = converter::require_ffmpeg();
    o.args = {"-hide_banner", "-i", q(a), "-i", q(b), "-lavfi", "ssim", "-f", "null", "-"};
    const auto r = process_runner::run(o);
    const auto m = QRegularExpression(R"(All:([0-9.]+))").match(r.stderr_tail);
    return m.hasMatch() ? m.captured(1).toDouble() : 0.0;
}

std::map<std::string, double> &seconds_of()
{
    static std::map<std::string, double> table;
    return table;
}

const fs::path &reference()
{
    static const fs::path ref = [] {
        const fs::path out = output("referencia_zoompan_tamanho_cheio");
        if (!fs::exists(out))
            run_full_size(true, slideshow::Motion::Zoompan, out);
        return out;
    }();
    return ref;
}

void report(benchmark::State &state, const std::string &name, double seconds, const fs::path &out, bool zoom)
{
    seconds_of()[name] = seconds;
    state.counters["x_real_time"] = 7.9 / seconds;
    if (zoom)
        state.counters["ssim_vs_plain_zoom"] = ssim(out, reference());
}

void BM_SlideshowNoZoom(benchmark::State &state)
{
    const QStringList items = photos();
    const fs::path out = output("sem_zoom");
    double seconds = 0;
    for (auto _ : state) {
        slideshow::Options o;
        o.ken_burns = false;
        const auto t0 = std::chrono::steady_clock::now();
        try {
            slideshow::build_slideshow(items, q(out), o);
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
        seconds = since(t0);
        state.SetIterationTime(seconds);
    }
    report(state, "no_zoom", seconds, out, false);
}
BENCHMARK(BM_SlideshowNoZoom)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_SlideshowKenBurns(benchmark::State &state)
{
    const QStringList items = photos();
    const fs::path out = output("ken_burns");
    double seconds = 0;
    for (auto _ : state) {
        slideshow::Options o;
        const auto t0 = std::chrono::steady_clock::now();
        try {
            slideshow::build_slideshow(items, q(out), o);
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
        seconds = since(t0);
        state.SetIterationTime(seconds);
    }
    report(state, "ken_burns", seconds, out, true);
    if (seconds_of().count("no_zoom"))
        state.counters["x_no_zoom"] = seconds / seconds_of()["no_zoom"];
}
BENCHMARK(BM_SlideshowKenBurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The plain feeding, with and without zoom, and the other way of drawing the
// zoom on it.
void plain(benchmark::State &state, bool zoom, slideshow::Motion motion, const std::string &name)
{
    photos();
    const fs::path out = output(name);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!run_full_size(zoom, motion, out)) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        seconds = since(t0);
        state.SetIterationTime(seconds);
    }
    report(state, name, seconds, out, zoom && name != "plain_zoompan");
    if (seconds_of().count("no_zoom"))
        state.counters["x_no_zoom"] = seconds / seconds_of()["no_zoom"];
}

void BM_PlainNoZoom(benchmark::State &state)
{
    plain(state, false, slideshow::Motion::Zoompan, "plain_no_zoom");
}
BENCHMARK(BM_PlainNoZoom)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_PlainZoompan(benchmark::State &state)
{
    plain(state, true, slideshow::Motion::Zoompan, "plain_zoompan");
}
BENCHMARK(BM_PlainZoompan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_PlainScaleCrop(benchmark::State &state)
{
    plain(state, true, slideshow::Motion::ScaleCrop, "plain_scale_crop");
}
BENCHMARK(BM_PlainScaleCrop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv); // the image readers are plugins
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto &t = seconds_of();
    if (t.count("ken_burns") && t.count("no_zoom"))
        std::printf("Ken Burns / no zoom: %.2fx (goal: at most 2x)\n", t["ken_burns"] / t["no_zoom"]);
    if (t.count("plain_zoompan") && t.count("ken_burns"))
        std::printf("plain zoompan / ours: %.2fx faster\n", t["plain_zoompan"] / t["ken_burns"]);
    return 0;
}
