/*
 * Holds the table that turns a view id into a call building the matching screen. Filling the table
 * creates no widget: each entry is a lambda that runs `new` when a caller invokes it with the main
 * window. The screens come in two kinds: some constructors take just the window, others also take
 * a callback through which the screen asks the window to show another id. The table is built once,
 * on first use, and is read-only afterwards.
 */
#include "app/view_factories.h"

#include "app/app.h"
#include "ui/audio_to_text_view.h"
#include "ui/auto_cuts_view.h"
#include "ui/bg_remover_view.h"
#include "ui/character_creator_view.h"
#include "ui/diagnostics_view.h"
#include "ui/disk_analyzer_view.h"
#include "ui/history_view.h"
#include "ui/image_compressor_view.h"
#include "ui/image_recolor_view.h"
#include "ui/live_analyzer_view.h"
#include "ui/meeting_view.h"
#include "ui/ocr_view.h"
#include "ui/pdf_summary_view.h"
#include "ui/qrcode_view.h"
#include "ui/recorder_view.h"
#include "ui/screen_recorder_view.h"
#include "ui/settings_view.h"
#include "ui/slideshow_view.h"
#include "ui/subtitler_view.h"
#include "ui/system_monitor_view.h"
#include "ui/tts_view.h"
#include "ui/video_embed_view.h"
#include "ui/video_editor_view.h"
#include "ui/video_gen_view.h"
#include "ui/video_to_audio_view.h"
#include "ui/voice_clone_view.h"
#include "ui/youtube_view.h"

// Hands out a reference to one shared table, so callers need not copy it. An id that was not
// inserted has no factory: QMap::value() would then give an empty std::function, and calling that
// throws, so look the id up before calling.
const ViewFactories &VIEW_FACTORIES()
{
    // The lambda is called on the spot so that the map can be filled and still be const. A
    // function-local static is initialised at the first call, under the language's own lock, which
    // keeps it independent of the start-up order of other globals.
    static const ViewFactories factories = [] {
        ViewFactories f;
        // The key is the contract with callers of navigate(), not the class name. Keys must be
        // distinct, since QMap::insert replaces the value of a key already there.
        f.insert("settings", [](App *w) { return new SettingsView(w); });
        f.insert("history", [](App *w) { return new HistoryView(w); });
        f.insert("system_monitor", [](App *w) { return new SystemMonitorView(w); });
        // The inner lambda outlives this call, so it copies the pointer w instead of referring to
        // the parameter. It can be used as long as the window exists.
        f.insert("disk_analyzer", [](App *w) { return new DiskAnalyzerView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("image_compressor", [](App *w) { return new ImageCompressorView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("image_recolor", [](App *w) { return new ImageRecolorView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("qrcode", [](App *w) { return new QRCodeView(w); });
        f.insert("video_to_audio", [](App *w) { return new VideoToAudioView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("video_editor", [](App *w) { return new VideoEditorView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("bg_remover", [](App *w) { return new BgRemoverView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("tts", [](App *w) { return new TTSView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("audio_to_text", [](App *w) { return new AudioToTextView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("pdf_summary", [](App *w) { return new PDFSummaryView(w); });
        f.insert("ocr", [](App *w) { return new OCRView(w); });
        f.insert("recorder", [](App *w) { return new RecorderView(w); });
        f.insert("auto_cuts", [](App *w) { return new AutoCutsView(w); });
        f.insert("subtitler", [](App *w) { return new SubtitlerView(w); });
        f.insert("meeting", [](App *w) { return new MeetingView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("voice_clone", [](App *w) { return new VoiceCloneView(w); });
        f.insert("slideshow", [](App *w) { return new SlideshowView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("live_analyzer", [](App *w) { return new LiveAnalyzerView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("youtube", [](App *w) { return new YouTubeView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("screen_recorder", [](App *w) { return new ScreenRecorderView(w, [w](const QString &id) { w->navigate(id); }); });
        f.insert("video_gen", [](App *w) { return new VideoGenView(w); });
        f.insert("character", [](App *w) { return new CharacterCreatorView(w); });
        f.insert("video_embed", [](App *w) { return new VideoEmbedView(w); });
        f.insert("diagnostics", [](App *w) { return new DiagnosticsView(w, [w](const QString &id) { w->navigate(id); }); });
        return f;
    }();
    return factories;
}
