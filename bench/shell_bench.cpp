// Start-up and hot paths of the application shell.
//
//   BM_BareWindow / BM_MainWindow: construction of a 1180x720 window until its
//   first paint is done. The main window should stay within 1.5x the bare one.
//   BM_ConfigGet: one settings read on a realistic file (target: < 100 us).
//   BM_SearchKeystroke: one change of the sidebar search (target: < 1 ms).
//   BM_HomeRepaint: one repaint of the whole home screen, what each step of
//   scrolling it costs.
//   BM_OpenSettings: a click on Settings in a window that has not opened it
//   yet, until the screen is painted; BM_SettingsRepaint: one repaint of it.
#include "app/app.h"
#include "tools/config.h"
#include "tools/settings_keys.h"
#include "ui/home.h"
#include "ui/sidebar.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

void paint_now(QWidget &w)
{
    w.show();
    // grab() forces layout and a full paint of the window, as the first expose would.
    benchmark::DoNotOptimize(w.grab());
}

void BM_BareWindow(benchmark::State &state)
{
    for (auto _ : state) {
        QWidget w;
        w.resize(1180, 720);
        paint_now(w);
    }
}
BENCHMARK(BM_BareWindow)->Unit(benchmark::kMillisecond);

void BM_MainWindow(benchmark::State &state)
{
    for (auto _ : state) {
        App w;
        paint_now(w);
    }
}
BENCHMARK(BM_MainWindow)->Unit(benchmark::kMillisecond);

void BM_ConfigGet(benchmark::State &state)
{
    // A file as a configured user has it: keys, folders, flags.
    config::set_value(settings::THEME, "dark");
    config::set_value(settings::GEMINI_API_KEY, "AIzaSy-bench-key-0123456789abcdef");
    config::set_value(settings::OPENAI_API_KEY, "sk-bench-0123456789abcdef");
    config::set_value(settings::TRANSCRIBE_PROVIDER_LABEL, settings::PROVIDER_LABEL_DEFAULT);
    config::set_value(settings::TTS_OUTPUT_DIR, config::default_tts_output_dir());
    config::set_value(settings::YOUTUBE_OUTPUT_DIR, config::default_youtube_output_dir());
    config::set_bool(settings::WELCOME_SHOWN, true);
    const bool credential = state.range(0) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(config::get(credential ? settings::GEMINI_API_KEY : settings::THEME));
}
BENCHMARK(BM_ConfigGet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SearchKeystroke(benchmark::State &state)
{
    Sidebar bar(nullptr, {});
    bar.show();
    const QStringList queries = {"a", "au", "aud", "audi", "audio", ""};
    int i = 0;
    for (auto _ : state)
        bar.search_field()->setText(queries[i++ % queries.size()]);
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMicrosecond);

void BM_HomeRepaint(benchmark::State &state)
{
    HomeView home(nullptr, {});
    home.resize(960, 690);
    paint_now(home);
    for (auto _ : state)
        benchmark::DoNotOptimize(home.grab());
}
BENCHMARK(BM_HomeRepaint)->Unit(benchmark::kMillisecond);

void BM_OpenSettings(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto window = std::make_unique<App>();
        paint_now(*window);
        state.ResumeTiming();
        window->navigate("settings");
        benchmark::DoNotOptimize(window->grab());
        state.PauseTiming();
        window.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenSettings)->Unit(benchmark::kMillisecond);

void BM_SettingsRepaint(benchmark::State &state)
{
    App window;
    paint_now(window);
    window.navigate("settings");
    benchmark::DoNotOptimize(window.grab());
    for (auto _ : state)
        benchmark::DoNotOptimize(window.grab());
}
BENCHMARK(BM_SettingsRepaint)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    theme::apply("dark");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
