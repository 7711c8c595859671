/*
 * Records an X11 screen with an FFmpeg child and, if wanted, the computer's sound in a second job.
 * Without that sound the child writes the final file itself; with it, picture and sound go to
 * temporary files that stop() joins, falling back to the video alone. start() launches the child
 * before the sound, and stop() ends them in the same order. Each job shares ownership of its
 * Capture or Loopback state, so that state outlives a stop() or cancel() that has let go of it.
 * mutex_ guards which recording is the current one, while atomics and Done objects carry signals
 * between threads.
 */
#include "tools/screen_recorder.h"

#include "platform/screen_session.h"
#include "platform/system_stats.h"
#include "tools/audio_io.h"
#include "tools/config.h"
#include "tools/converter.h"
#include "tools/error.h"
#include "tools/process_runner.h"
#include "tools/settings_keys.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace screen_recorder {

// Must stay sorted by pixel count: estimate_minutes() takes the first entry large enough, and the
// last one for anything larger.
const std::vector<std::pair<std::int64_t, std::int64_t>> BYTES_PER_MIN_BY_PIXELS = {
    {921600, 7340032},    // 1280 × 720: 7 MiB
    {2073600, 10485760},  // 1920 × 1080: 10 MiB
    {3686400, 18874368},  // 2560 × 1440: 18 MiB
    {8294400, 36700160},  // 3840 × 2160: 35 MiB
};

const char *const ALREADY_RECORDING = "Já está gravando.";
const char *const WAYLAND_REFUSAL =
    "A gravação de tela só funciona numa sessão X11. Nesta sessão Wayland o gravador veria só janelas soltas e "
    "tela preta — saia e entre de novo escolhendo a sessão \"Xorg\" (ou \"X11\") na tela de login.";
const char *const NO_DISPLAY = "Nenhuma tela gráfica (X11) encontrada para gravar.";

std::pair<std::int64_t, std::int64_t> disk_space(const QString &path)
{
    // The folder may not exist yet (Videos/Kortavo before the first
    // recording): its nearest existing parent is on the same disk.
    fs::path p = fs::path(path.toStdString());
    std::error_code ec;
    while (!p.empty() && !fs::exists(p, ec)) {
        const fs::path parent = p.parent_path();
        // The root is its own parent, so without this test the loop would not end there.
        if (parent == p)
            break;
        p = parent;
    }
    // A relative path with no existing part ends up empty. Zeros stand for an unknown size, which
    // estimate_minutes() turns into 0 minutes.
    if (p.empty())
        return {0, 0};
    const auto usage = platform::stats::disk_usage(p.string());
    if (!usage)
        return {0, 0};
    return {static_cast<std::int64_t>(usage->free), static_cast<std::int64_t>(usage->total)};
}

double estimate_minutes(std::int64_t free_bytes, int width, int height, int fps)
{
    const std::int64_t pixels = std::int64_t(width) * height;
    std::int64_t per_minute = BYTES_PER_MIN_BY_PIXELS.back().second;
    // 1366 × 768 is 1,049,088 pixels, more than the first entry's 921,600, so it is counted at the
    // 10 MiB of the second.
    for (const auto &[limit, bytes] : BYTES_PER_MIN_BY_PIXELS) {
        if (limit >= pixels) {
            per_minute = bytes;
            break;
        }
    }
    // The table holds for 30 frames a second, and the factor stays between 0.5 and 2. At 1920 ×
    // 1080 and 60 frames a minute takes 20 MiB, so 1 GiB free lasts 51.2 minutes.
    const double rate = per_minute * std::clamp(fps / 30.0, 0.5, 2.0);
    if (free_bytes <= 0 || rate <= 0)
        return 0.0;
    return double(free_bytes) / rate;
}

QString ffmpeg_exe()
{
    return converter::require_ffmpeg();
}

std::vector<std::pair<QString, QString>> list_audio_devices()
{
    std::vector<std::pair<QString, QString>> names;
    for (const audio_io::Device &d : audio_io::list_devices().microphones)
        names.emplace_back(d.name, d.id);
    return names;
}

QString session_refusal()
{
    // An empty text means that recording may start; start() throws any other text as its error.
    switch (platform::screen_session::kind()) {
    case platform::screen_session::Kind::X11:
        return {};
    case platform::screen_session::Kind::Wayland:
        return QString::fromUtf8(WAYLAND_REFUSAL);
    case platform::screen_session::Kind::None:
        break;
    }
    return QString::fromUtf8(NO_DISPLAY);
}

QString output_dir()
{
    return config::get(settings::SCREEN_REC_DIR, config::default_screen_rec_dir());
}

QString output_path(const QString &dir, const QDateTime &when)
{
    return QDir(dir).filePath("gravacao_" + when.toString("yyyyMMdd_HHmmss") + ".mp4");
}

QString clock_text(int seconds)
{
    // A negative time shows as zero. 3725 seconds give "01:02:05".
    seconds = std::max(0, seconds);
    return QString("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QChar('0'))
        .arg(seconds / 60 % 60, 2, 10, QChar('0'))
        .arg(seconds % 60, 2, 10, QChar('0'));
}

Region even_region(const Region &r)
{
    // The integer division rounds down, so 801 × 601 becomes 800 × 600 with the top left corner
    // unmoved. 4:2:0 video shares its colour between blocks of 2 × 2 pixels, which needs even
    // sides.
    return {r.x, r.y, r.width / 2 * 2, r.height / 2 * 2};
}

QStringList _capture_args(const StartOptions &o, const QString &display, const QString &output)
{
    // Informational messages with their level: the line FFmpeg prints as it
    // starts grabbing marks the picture's first frame, and the error lines
    // are told apart from the rest for the user. No progress lines.
    QStringList a = {"-y", "-hide_banner", "-loglevel", "level+info", "-nostats"};
    // FFmpeg applies options to the input or output that follows them, so each group must stay
    // ahead of its own "-i", and the encoder settings ahead of the output path.
    a << "-f" << "x11grab" << "-framerate" << QString::number(o.fps) << "-thread_queue_size" << "1024"
      << "-draw_mouse" << (o.show_cursor ? "1" : "0");
    if (o.region) {
        const Region r = even_region(*o.region);
        a << "-video_size" << QString("%1x%2").arg(r.width).arg(r.height);
        // The offset is part of the input's name: display ":0" with a region at 100, 50 gives
        // ":0+100,50".
        a << "-i" << QString("%1+%2,%3").arg(display).arg(r.x).arg(r.y);
    } else {
        a << "-i" << display;
    }
    if (!o.mic_device.isEmpty())
        a << "-f" << "pulse" << "-thread_queue_size" << "1024" << "-i" << o.mic_device;
    // The ultrafast preset spends little processor time per frame, so that encoding keeps up with
    // the screen, at the price of a larger file. yuv420p is the pixel format that common players
    // can show.
    a << "-c:v" << "libx264" << "-preset" << "ultrafast" << "-crf" << "23" << "-pix_fmt" << "yuv420p";
    // A whole screen of odd size (1366 × 767 happens) cannot be encoded in
    // 4:2:0; a region was already made even.
    if (!o.region)
        a << "-vf" << "crop=trunc(iw/2)*2:trunc(ih/2)*2";
    if (!o.mic_device.isEmpty()) {
        // PulseAudio delivers in bursts; resampling against the clock keeps
        // the sound as long as the picture.
        a << "-af" << "aresample=async=1" << "-c:a" << "aac" << "-b:a" << "160k";
    }
    // faststart moves the index to the front of the file in a second pass once recording ends, so
    // FFmpeg still has work to do after the quit command.
    a << "-movflags" << "+faststart" << output;
    return a;
}

QStringList _mux_args(const QString &video, const QString &wav, bool with_mic, const QString &output, double wav_lead)
{
    // Input 0 is the recorded video, with the microphone's track if there is one, and input 1 the
    // WAV file; the maps and filters below count on this order.
    QStringList a = {"-y", "-hide_banner", "-loglevel", "error", "-i", video};
    // Sound captured before the first frame is cut, so both start together.
    if (wav_lead > 0.001)
        a << "-ss" << QString::number(wav_lead, 'f', 3);
    // An "-ss" added above stands before this input, so it skips the start of the sound and leaves
    // the picture alone: a lead of 0.25 cuts the first 0.250 seconds.
    a << "-i" << wav;
    // The sound is padded with silence at its end, so "-shortest" only ever
    // trims the sound to the picture: a capture of the computer's sound that
    // ended early (a stalled output) never cuts the video to its length.
    if (with_mic) {
        // normalize=0 keeps amix from lowering both sounds, so their sum can pass full scale; the
        // limiter then holds it at 0.95. With duration=longest, one sound ending early does not
        // end the other.
        a << "-filter_complex"
          << "[0:a]volume=1.0[mic];[1:a]volume=1.0[sys];[mic][sys]amix=inputs=2:duration=longest:dropout_transition=3:"
             "normalize=0,alimiter=limit=0.95,apad[aout]"
          << "-map" << "0:v" << "-map" << "[aout]";
    } else {
        a << "-map" << "0:v" << "-map" << "1:a" << "-af" << "apad";
    }
    // The picture is copied, which is quick and loses nothing; only the sound is encoded. Since
    // apad goes on without end, "-shortest" is also what lets the mux finish.
    a << "-c:v" << "copy" << "-c:a" << "aac" << "-b:a" << "192k" << "-shortest" << "-movflags" << "+faststart" << output;
    return a;
}

} // namespace screen_recorder

using namespace screen_recorder;
using Clock = std::chrono::steady_clock;

namespace {

// FFmpeg's own quit command on its stdin: it finishes the MP4 properly.
const std::string FFMPEG_QUIT = "q";
// Used for the finish request and again in the time stop() waits for the child, so that the wait
// covers the grace.
constexpr auto TERMINATE_GRACE = std::chrono::seconds(3);
// After this time stop() goes on without the sound and keeps the video alone.
constexpr auto LOOPBACK_JOIN = std::chrono::seconds(5);
// Three minutes; after that the unmuxed video is kept.
constexpr int MUX_TIMEOUT_MS = 180000;
// The monitor's first data can take about two seconds; a longer silence of
// the server ends the capture of the computer's sound (the video goes on).
constexpr auto LOOPBACK_STALL = std::chrono::seconds(10);

// Signals the end of a job to whoever waits for it.
struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    // It is never reset: a wait that begins after set() returns at once, and one Done serves a
    // single event.
    bool done = false;

    void set()
    {
        {
            const std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
    bool wait_for(std::chrono::milliseconds d)
    {
        std::unique_lock lock(mutex);
        // The condition guards against spurious wake-ups. The result is false when the time ran
        // out with the flag still unset.
        return cv.wait_for(lock, d, [this] { return done; });
    }
};

bool non_empty_file(const QString &path)
{
    // A file that was created but never filled counts as no recording.
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.size() > 0;
}

void remove_file(const QString &path)
{
    // Temporary paths are empty when no computer sound was asked for.
    if (!path.isEmpty())
        QFile::remove(path);
}

} // namespace

// The state of one FFmpeg run, shared by its job, start(), stop() and the sound thread.
// start_error and result are plain members: the job writes them before it signals `ended`, and the
// signal's mutex makes them visible to whoever waited for it.
struct ScreenRecorder::Capture {
    process_runner::Finish finish;
    std::atomic<bool> cancel{false};
    std::atomic<bool> running{false};
    // Zero means not yet, for this time and for the next one.
    std::atomic<Clock::rep> started{0}; // the process
    std::atomic<Clock::rep> picture{0}; // its first frame
    Done launched; // started, or failed to
    std::mutex errors_mutex;
    QStringList errors; // FFmpeg's error lines, without their level

    // When the first frame was grabbed: the process start when FFmpeg did
    // not say (yet).
    Clock::time_point picture_start() const
    {
        // Read once, so that the test and the value used agree even if the first frame is reported
        // in between.
        const Clock::rep p = picture.load();
        return Clock::time_point(Clock::duration(p != 0 ? p : started.load()));
    }
    Done ended;
    QString start_error;
    process_runner::Result result;
};

struct ScreenRecorder::Loopback {
    QString path;
    QString source;
    std::shared_ptr<Capture> capture;
    std::atomic<bool> stop{false};
    // Set by the capture thread, read after it ended.
    std::optional<Clock::time_point> first_sample; // when the first sound was heard
    // Silence was written ahead of the first sound, so the two files already start together and
    // stop() has no lead to cut.
    bool padded = false;
    Done ended;
    QString error;
};

ScreenRecorder::ScreenRecorder() = default;

ScreenRecorder::~ScreenRecorder()
{
    // Tells the child and the sound capture to end before the wait. The jobs for sound and for
    // stopping use this object, so they must be over before it goes away.
    cancel();
    runner_.cancel();
    runner_.wait();
}

bool ScreenRecorder::is_recording() const
{
    const std::lock_guard lock(mutex_);
    // A child that ended by itself leaves capture_ in place: this turns false, yet stop() can
    // still collect the file.
    return capture_ && capture_->running.load();
}

double ScreenRecorder::elapsed() const
{
    const std::lock_guard lock(mutex_);
    if (!capture_ || capture_->started.load() == 0)
        return 0.0;
    // Counts from the process start until the first frame is reported and from that frame
    // afterwards, so the value can step back slightly at that moment.
    const auto since = Clock::now() - capture_->picture_start();
    return std::chrono::duration<double>(since).count();
}

void ScreenRecorder::start(const StartOptions &options)
{
    // Held until start() returns, so no second start can slip in between the check and the launch.
    // Calls to is_recording() or elapsed() wait meanwhile.
    const std::lock_guard lock(mutex_);
    if (capture_ && capture_->running.load())
        throw KortavoError(ALREADY_RECORDING);
    if (const QString refusal = session_refusal(); !refusal.isEmpty())
        throw KortavoError(refusal);
    const QString exe = ffmpeg_exe();
    const QString out_dir = QFileInfo(options.out_path).absolutePath();
    if (!QDir().mkpath(out_dir))
        throw KortavoError("Não consegui criar a pasta " + out_dir + ".");

    out_path_ = QFileInfo(options.out_path).absoluteFilePath();
    has_mic_ = !options.mic_device.isEmpty();
    system_audio_ = options.system_audio;
    temp_video_.clear();
    temp_wav_.clear();
    if (system_audio_) {
        // The random part keeps the temporary files of different recordings apart.
        const QString base = converter::_work_dir() + "/screen_" + converter::_uuid_hex().left(8);
        temp_video_ = base + ".mp4";
        temp_wav_ = base + ".wav";
    }
    const QStringList args = _capture_args(options, QString::fromStdString(platform::screen_session::x11_display()),
                                           system_audio_ ? temp_video_ : out_path_);

    auto capture = std::make_shared<Capture>();
    runner_.start([capture, exe, args](const CancelToken &token) {
        // A cancel through the runner and one through cancel() end in the same flag, which
        // process_runner watches while the child runs.
        const auto on_cancel = token.on_cancel([capture] { capture->cancel = true; });
        process_runner::Options o;
        o.program = exe;
        o.args = args;
        o.cancel = &capture->cancel;
        o.finish = &capture->finish;
        o.finish_input = FFMPEG_QUIT;
        o.on_stderr_line = [capture](const QString &line) {
            // Only the first such line sets the time, so a repeat cannot move the picture's start.
            if (capture->picture.load() == 0 && line.contains("Press [q] to stop")) {
                capture->picture = Clock::now().time_since_epoch().count();
                return;
            }
            // The level is cut out wherever it stands: "[x11grab @ 0x1] [error] Cannot open" is
            // kept as "[x11grab @ 0x1] Cannot open".
            for (const char *level : {"[error] ", "[fatal] ", "[panic] "}) {
                if (line.contains(level)) {
                    const std::lock_guard lock(capture->errors_mutex);
                    capture->errors << QString(line).remove(QString::fromLatin1(level)).trimmed();
                }
            }
        };
        o.on_started = [capture] {
            // The order matters: start() goes on as soon as `launched` is set, and by then the
            // time and the running flag have to be in place.
            capture->started = Clock::now().time_since_epoch().count();
            capture->running = true;
            capture->launched.set();
        };
        try {
            capture->result = process_runner::run(o);
        } catch (const KortavoError &e) {
            capture->start_error = e.text();
        }
        capture->running = false;
        // When the program could not be started, the code keeps its initial -1, so that case is
        // logged here too.
        if (capture->result.exit_code != 0)
            std::fprintf(stderr, "screen_recorder: ffmpeg exited with %d: %s\n", capture->result.exit_code,
                         capture->result.stderr_tail.right(1000).toUtf8().constData());
        // A child that never started did not reach on_started; without this signal start() would
        // sit out its full wait.
        capture->launched.set();
        capture->ended.set();
    });
    capture->launched.wait_for(std::chrono::seconds(30));
    // Thrown before capture_ is replaced, so a failed start does not become the current recording,
    // and no sound job is launched for it.
    if (!capture->start_error.isEmpty())
        throw KortavoError(capture->start_error);
    capture_ = capture;
    loopback_.reset();

    if (system_audio_) {
        auto loopback = std::make_shared<Loopback>();
        loopback->path = temp_wav_;
        loopback->source = system_source_;
        // Gives the sound thread the time of the first frame, which it needs to line up its first
        // block.
        loopback->capture = capture;
        loopback_ = loopback;
        runner_.start([this, loopback](const CancelToken &) { run_loopback(loopback); });
    }
}

void ScreenRecorder::run_loopback(const std::shared_ptr<Loopback> &lb)
{
    // Declared outside the try block so that the error handler can still close the file.
    audio_io::WavStream wav;
    try {
        wav.open(lb->path.toStdString(), SAMPLE_RATE, LOOPBACK_CHANNELS);
        audio_io::CaptureOptions o;
        o.device = lb->source;
        o.rate = SAMPLE_RATE;
        o.channels = LOOPBACK_CHANNELS;
        o.block_frames = LOOPBACK_BLOCK;
        o.stall_timeout = LOOPBACK_STALL;
        o.keep_going = [lb] { return !lb->stop.load(); };
        bool first = true;
        audio_io::capture_loopback(o, [&](audio_io::Block &&block) {
            // The samples of the channels are interleaved, so one frame takes LOOPBACK_CHANNELS of
            // them.
            const std::size_t frames = block.size() / LOOPBACK_CHANNELS;
            if (first) {
                first = false;
                // The monitor can start delivering a second or two after the
                // picture: the sound is moved to where it belongs, so it
                // stays in sync and the end of the video is not cut. Sound
                // heard before the first frame is cut in the mux instead.
                const auto heard = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(double(frames) / SAMPLE_RATE));
                lb->first_sample = heard;
                // With no frame reported yet, nothing is padded; first_sample lets stop() work out
                // how much sound came too early.
                if (lb->capture->picture.load() != 0) {
                    const double gap = std::chrono::duration<double>(heard - lb->capture->picture_start()).count();
                    if (gap > 0) {
                        // A gap of 1.5 seconds becomes 1.5 * SAMPLE_RATE frames of silence ahead
                        // of the first block.
                        wav.write_silence(static_cast<std::size_t>(gap * SAMPLE_RATE));
                        lb->padded = true;
                    }
                }
            }
            wav.write(block.data(), frames);
            return true;
        });
        wav.close();
    } catch (const std::exception &e) {
        lb->error = job::error_message(e);
        std::fprintf(stderr, "screen_recorder: system audio: %s\n", e.what());
        // Tries to keep what was captured before the error. A second failure is ignored, as the
        // first one is already stored for the user.
        try {
            wav.close();
        } catch (const std::exception &) {
        }
    }
    // Signalled last, after the file is closed and the members are set, because stop() reads both
    // once this wait is over.
    lb->ended.set();
}

QString ScreenRecorder::stop(std::chrono::milliseconds timeout, const Progress &on_progress)
{
    const auto progress = [&](const QString &text) {
        if (on_progress)
            on_progress(text);
    };
    std::shared_ptr<Capture> capture;
    std::shared_ptr<Loopback> loopback;
    QString out, temp_video, temp_wav;
    bool with_mic = false;
    {
        // Copies what it needs and lets the lock go, so is_recording() and elapsed() still answer
        // during the long waits below.
        const std::lock_guard lock(mutex_);
        capture = capture_;
        loopback = loopback_;
        out = out_path_;
        temp_video = temp_video_;
        temp_wav = temp_wav_;
        with_mic = has_mic_;
    }
    // With no current recording there is nothing to end, and the last output path is returned.
    if (!capture)
        return out;

    // A child that has already ended needs no request, but its file is still checked and joined
    // below.
    if (capture->running.load()) {
        progress("Finalizando gravação de vídeo...");
        capture->finish.request(timeout, TERMINATE_GRACE);
    }
    // FFmpeg's own time, then the terminate grace, then a kill and its reaping.
    if (!capture->ended.wait_for(timeout + TERMINATE_GRACE + std::chrono::seconds(5)))
        std::fprintf(stderr, "screen_recorder: the capture did not end in time\n");

    bool audio_abandoned = false;
    if (loopback) {
        progress("Parando captura de áudio do PC...");
        // Stopped after the picture, so the sound normally reaches the video's end; the mux trims
        // what is left over.
        loopback->stop = true;
        if (!loopback->ended.wait_for(LOOPBACK_JOIN)) {
            // The sound thread may still be writing its file, so from here on the WAV is neither
            // muxed nor removed.
            audio_abandoned = true;
            progress("⚠️ Áudio do PC travou — salvando só o vídeo...");
        }
    }

    const auto clear = [&] {
        const std::lock_guard lock(mutex_);
        // A start() or cancel() may have changed the current recording during the waits, and a
        // newer one must not be dropped here.
        if (capture_ == capture) {
            capture_.reset();
            loopback_.reset();
        }
    };
    const QString video = loopback ? temp_video : out;
    // The file decides, not the exit code: a video that was written is kept even if FFmpeg ended
    // with an error.
    if (!non_empty_file(video)) {
        clear();
        if (!audio_abandoned)
            remove_file(temp_wav);
        remove_file(temp_video);
        QString detail;
        {
            const std::lock_guard lock(capture->errors_mutex);
            detail = capture->errors.join('\n');
        }
        // FFmpeg's own error lines come first; the raw end of stderr serves when there are none.
        // Of a long text the last 300 characters are kept.
        if (detail.isEmpty())
            detail = capture->result.stderr_tail.trimmed();
        if (detail.size() > 300)
            detail = "..." + detail.right(300);
        QString message = "A gravação falhou: nenhum vídeo foi gerado.";
        if (!detail.isEmpty())
            message += " Detalhe: " + detail;
        throw KortavoError(message);
    }

    if (loopback) {
        bool muxed = false;
        if (!audio_abandoned) {
            if (!loopback->error.isEmpty())
                progress("⚠️ Áudio do PC: " + loopback->error);
            progress("Juntando vídeo + áudio (mux)...");
            double lead = 0;
            // Sound first heard at 10.0 seconds and a first frame at 10.4 give a lead of 0.4
            // seconds to cut. A picture that began earlier gives 0.
            if (!loopback->padded && loopback->first_sample)
                lead = std::max(0.0, std::chrono::duration<double>(capture->picture_start() - *loopback->first_sample).count());
            muxed = mux_final(temp_video, temp_wav, with_mic, out, lead, on_progress);
        }
        if (!muxed) {
            try {
                // Without a mux the temporary video, microphone track included, becomes the final
                // file.
                converter::_move_replace(temp_video, out);
            } catch (const KortavoError &e) {
                // The temporary video stays where it is and the message names its path, so the
                // recording is not lost when the move fails.
                clear();
                throw KortavoError(e.text() + " A gravação ficou em " + temp_video + ".");
            }
        }
    }
    clear();
    return out;
}

bool ScreenRecorder::mux_final(const QString &video, const QString &wav, bool with_mic, const QString &out,
                               double wav_lead, const Progress &on_progress)
{
    const auto progress = [&](const QString &text) {
        if (on_progress)
            on_progress(text);
    };
    bool ok = false;
    try {
        process_runner::Options o;
        o.program = ffmpeg_exe();
        o.args = _mux_args(video, wav, with_mic, out, wav_lead);
        o.timeout_ms = MUX_TIMEOUT_MS;
        const auto r = process_runner::run(o);
        if (r.timed_out) {
            progress("Mux demorou demais — salvando só vídeo.");
        } else if (r.cancelled) {
            progress("Erro no mux: Operação cancelada.");
        } else if (r.exit_code == 0 && non_empty_file(out)) {
            // A zero exit code alone is not enough; the output must also hold data, because the
            // source video is deleted on success.
            ok = true;
        } else {
            progress("Falha no mux — salvando só vídeo. Detalhe: " + r.stderr_tail.right(200));
        }
    } catch (const std::exception &e) {
        progress("Erro no mux: " + job::error_message(e));
    }
    // The WAV goes in either case, but the video only after a successful mux: otherwise stop()
    // still has to move it into place.
    remove_file(wav);
    if (ok)
        remove_file(video);
    return ok;
}

void ScreenRecorder::stop_async(Progress on_progress, std::function<void(const QString &)> on_done,
                                std::function<void(const QString &)> on_error)
{
    runner_.start(
        [this, on_progress, on_done, on_error](const CancelToken &) {
            QString path;
            try {
                // Only KortavoError is caught here; other exceptions leave the job, whose error
                // handler is the same on_error.
                path = stop(std::chrono::seconds(8), on_progress);
            } catch (const KortavoError &e) {
                if (on_error)
                    on_error(e.text());
                return;
            }
            if (on_done)
                on_done(path);
        },
        on_error);
}

void ScreenRecorder::cancel()
{
    // Raises the flags and drops the recording without waiting: the jobs hold their own references
    // and end by themselves. A later stop() finds no capture and returns at once.
    const std::lock_guard lock(mutex_);
    if (capture_)
        capture_->cancel = true;
    if (loopback_)
        loopback_->stop = true;
    capture_.reset();
    loopback_.reset();
}
