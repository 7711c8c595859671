#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>

// Audio and video files made in the test by the real FFmpeg and espeak-ng,
// plus the measurements the tests read back from FFmpeg.
namespace media_fixtures {

// Runs `ffmpeg -y -v error <args> <out>`, creating the output's folder.
// Fails the current test (and returns false) when FFmpeg does.
bool ffmpeg(const QStringList &args, const std::filesystem::path &out);

// A sine tone (440 Hz by default, FFmpeg's default amplitude 1/8).
bool tone(const std::filesystem::path &out, double seconds, int frequency = 440);

// Brazilian Portuguese speech by espeak-ng (22,050 Hz mono WAV).
bool speech(const std::filesystem::path &out, const QString &text);

// An H.264 video without an audio track: a test picture.
bool silent_video(const std::filesystem::path &out, double seconds, int width = 160, int height = 90);

// A gray H.264 video whose brightness grows with time: the luma is 16 + 2 × t
// (t in seconds), so a frame tells at which time it was taken.
bool clock_video(const std::filesystem::path &out, double seconds, int width = 64, int height = 48, int fps = 25);

// An H.264 video with an AAC sine track.
bool video_with_tone(const std::filesystem::path &out, double seconds);

// FFmpeg's input report of a file (the stderr of `ffmpeg -i file`).
QString report(const std::filesystem::path &file);

// Mean volume in dB from FFmpeg's volumedetect filter.
std::optional<double> mean_volume(const std::filesystem::path &file);

// The ids of the running processes whose command line contains `needle`, on
// the whole machine: give a whole path inside the test's home, so that tests
// running side by side (with files of the same name) do not see each other's.
QStringList processes_with(const QString &needle);


// The entries of a folder (names), empty when it does not exist.
QStringList entries(const std::filesystem::path &dir);

// Points TMPDIR at a folder for the life of the object (the FFmpeg tools keep
// their work folder there), restoring the previous value afterwards.
class ScopedTmpDir {
public:
    explicit ScopedTmpDir(const std::filesystem::path &dir);
    ~ScopedTmpDir();
    ScopedTmpDir(const ScopedTmpDir &) = delete;
    ScopedTmpDir &operator=(const ScopedTmpDir &) = delete;
    std::filesystem::path work_dir() const { return dir_ / "velunor_tools"; }

private:
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

} // namespace media_fixtures
