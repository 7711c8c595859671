/*
 * Rereads and rewrites the whole JSON array for each added entry, so the disk file is the only
 * copy of the list and nothing is cached between calls. The public functions that touch the list
 * take store_mutex first; _load and _save do no locking of their own. A file that yields no array
 * counts as an empty list.
 */
#include "tools/history.h"

#include "tools/json_file.h"
#include "tools/paths.h"

#include <QDateTime>
#include <QFileInfo>

#include <cstdio>
#include <mutex>

namespace history {

namespace {

using Json = json_file::Json;

// Held from load to save, so that two adds on different threads cannot both start from the same
// list and lose an entry.
std::mutex store_mutex;

Json _load()
{
    auto value = json_file::read(file());
    if (!value || !value->is_array())
        return Json::array();
    return *value;
}

void _save(const Json &entries)
{
    json_file::write_atomic(file(), entries, 1, /*ensure_ascii=*/false);
}

QString member(const Json &entry, const char *name)
{
    auto it = entry.find(name);
    if (it == entry.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

std::filesystem::path file()
{
    return paths::config_dir() / "history.json";
}

void add(const QString &tool, const QString &path, const QString &label)
{
    try {
        std::lock_guard lock(store_mutex);
        Json entries = _load();
        Json entry = Json::object();
        entry["tool"] = tool.toStdString();
        entry["path"] = path.toStdString();
        entry["label"] = (label.isEmpty() ? QFileInfo(path).fileName() : label).toStdString();
        entry["date"] = QDateTime::currentDateTime().toString("dd/MM/yyyy HH:mm").toStdString();
        entries.insert(entries.begin(), std::move(entry));
        // With 200 entries stored, the insert makes 201 and the erase drops index 200, the oldest.
        if (entries.size() > static_cast<size_t>(MAX_ENTRIES))
            entries.erase(entries.begin() + MAX_ENTRIES, entries.end());
        _save(entries);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "history: entry not saved: %s\n", e.what());
    }
}

QVector<Entry> get_all()
{
    std::lock_guard lock(store_mutex);
    QVector<Entry> result;
    for (const Json &e : _load()) {
        if (!e.is_object())
            continue;
        result.push_back({member(e, "tool"), member(e, "path"), member(e, "label"), member(e, "date")});
    }
    return result;
}

void clear()
{
    std::lock_guard lock(store_mutex);
    _save(Json::array());
}

} // namespace history
