#pragma once

#include <QFile>
#include <QString>

#include <memory>
#include <optional>

// Writes a transcript to a text file piece by piece while it is produced,
// flushing every line, so nothing already transcribed is lost if the program
// closes or crashes. Never throws: a file that cannot be made or written
// simply leaves no backup.
class TranscriptBackup {
public:
    explicit TranscriptBackup(const QString &source = {}, const QString &tool = "Transcrição");
    ~TranscriptBackup();
    TranscriptBackup(const TranscriptBackup &) = delete;
    TranscriptBackup &operator=(const TranscriptBackup &) = delete;

    void write(const QString &text);
    // Ends the file; the full text is added when less than 200 bytes were
    // written so far.
    void close(const QString &full_text = {});

    // The file's path, or nothing when no file could be made.
    std::optional<QString> file_path() const { return path_; }
    bool active() const { return file_ != nullptr; }

    static QString backup_dir();
    static QString _safe(const QString &name);

private:
    void put(const QString &text);

    std::unique_ptr<QFile> file_;
    std::optional<QString> path_;
};
