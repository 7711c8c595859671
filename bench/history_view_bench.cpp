// The history screen with a full history (200 entries, the cap).
//
//   BM_HistoryRefresh: one visit's rebuild from history.json, through layout and
//   a full paint of the screen (target: well under 50 ms, no visible pause).
//   BM_HistoryScrollStep: one wheel-sized scroll step and its repaint
//   (target: < 8 ms, so scrolling keeps up with a 60 Hz display).
#include "tools/history.h"
#include "ui/history_list.h"
#include "ui/history_view.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QScrollBar>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

namespace {

void fill_history()
{
    const QString file = QDir::homePath() + "/video.mp4";
    std::ofstream(file.toStdString()) << "x";
    for (int i = 0; i < history::MAX_ENTRIES; ++i)
        history::add(i % 3 ? "Editor de Vídeo" : "Vídeo → Áudio", i % 4 ? file : file + ".apagado",
                     "Arquivo gerado número " + QString::number(i));
}

void BM_HistoryRefresh(benchmark::State &state)
{
    fill_history();
    HistoryView view;
    view.resize(900, 620);
    view.show();
    for (auto _ : state) {
        view.refresh();
        benchmark::DoNotOptimize(view.grab());
    }
}
BENCHMARK(BM_HistoryRefresh)->Unit(benchmark::kMillisecond);

void BM_HistoryScrollStep(benchmark::State &state)
{
    fill_history();
    HistoryView view;
    view.resize(900, 620);
    view.show();
    QScrollBar *bar = view.list->verticalScrollBar();
    int step = 0;
    for (auto _ : state) {
        bar->setValue((step++ * 72) % (bar->maximum() + 1));
        benchmark::DoNotOptimize(view.list->viewport()->grab());
    }
}
BENCHMARK(BM_HistoryScrollStep)->Unit(benchmark::kMillisecond);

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
