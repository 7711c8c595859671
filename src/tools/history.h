#pragma once

#include <QString>
#include <QVector>

#include <filesystem>

// The list of files the tools have generated, newest first, kept in
// history.json and shown by the history screen.
namespace history {

inline constexpr int MAX_ENTRIES = 200;

struct Entry {
    QString tool;
    QString path;
    QString label;
    QString date; // "dd/MM/yyyy HH:mm", local time
};

std::filesystem::path file(); // FILE

// Prepends an entry; the label defaults to the file name of `path`. Keeps the
// 200 newest. Never throws: a failure only loses this entry.
void add(const QString &tool, const QString &path, const QString &label = {});

// Entries in file order (newest first); empty when the file is missing or bad.
QVector<Entry> get_all();

// Empties the history. Throws KortavoError on a failed write.
void clear();

} // namespace history
