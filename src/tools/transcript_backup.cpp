/*
 * Keeps a running copy of a transcript on disk. The constructor opens a time-stamped file and
 * writes its header, write() adds lines, and close() adds the end mark. file_ is the switch for it
 * all: while it is null, after a failed start or a close, the later calls do nothing.
 */
#include "tools/transcript_backup.h"

#include "tools/config.h"
#include "tools/settings_keys.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace {

const QString RULE = "#" + QString(50, '-');

QString now_text()
{
    return QDateTime::currentDateTime().toString("dd/MM/yyyy HH:mm:ss");
}

} // namespace

QString TranscriptBackup::backup_dir()
{
    const QString configured = config::get(settings::TRANSCRIPT_BACKUP_DIR).trimmed();
    return configured.isEmpty() ? config::default_transcript_backup_dir() : configured;
}

// Each character outside the kept set becomes an underscore, so "parte 1/2: fim" gives "parte 1_2_
// fim"; blank names get the default.
QString TranscriptBackup::_safe(const QString &name)
{
    if (name.isEmpty())
        return "transcricao";
    QString out;
    out.reserve(name.size());
    for (const QChar ch : name) {
        const bool keep = ch.isLetterOrNumber() || ch == '_' || ch == '-' || ch == '.' || ch == ' ';
        out.append(keep ? ch : QChar('_'));
    }
    out = out.trimmed().left(50);
    return out.isEmpty() ? QStringLiteral("transcricao") : out;
}

TranscriptBackup::TranscriptBackup(const QString &source, const QString &tool)
{
    const QString dir = backup_dir();
    if (!QDir().mkpath(dir))
        return;
    const QString base = _safe(source.isEmpty() ? tool : QFileInfo(source).completeBaseName());
    const QString path = QDir(dir).filePath(QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + "_" + base + ".txt");
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QString header = "# " + tool + " — backup automático\n# Início: " + now_text() + "\n";
    if (!source.isEmpty())
        header += "# Origem: " + source + "\n";
    header += RULE + "\n\n";
    if (file->write(header.toUtf8()) < 0 || !file->flush())
        return;
    // Handed over only once the header is written, so an early return above leaves both file_ and
    // path_ unset.
    file_ = std::move(file);
    path_ = path;
}

TranscriptBackup::~TranscriptBackup()
{
    if (file_)
        file_->close();
}

void TranscriptBackup::put(const QString &text)
{
    if (!file_)
        return;
    file_->write(text.toUtf8());
    file_->flush();
}

void TranscriptBackup::write(const QString &text)
{
    if (!file_ || text.isEmpty())
        return;
    QString line = text;
    while (!line.isEmpty() && line.back().isSpace())
        line.chop(1);
    put(line + "\n");
}

void TranscriptBackup::close(const QString &full_text)
{
    if (!file_)
        return;
    // size() counts the header too, so the text is repeated only in a very short file.
    if (!full_text.isEmpty() && file_->size() < 200)
        put(full_text.trimmed() + "\n");
    put("\n" + RULE + "\n# Fim: " + now_text() + "\n");
    file_->close();
    // A second close() then does nothing, while path_ stays readable.
    file_.reset();
}
