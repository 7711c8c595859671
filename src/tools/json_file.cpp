/*
 * Loads whole JSON files and replaces them in one step. Loading turns a failed open or parse into
 * an empty optional, while saving throws KortavoError with a Portuguese reason derived from the
 * system error code. Saving serialises first, fills a temporary sibling and renames it last, so
 * the old target stays in place until the new bytes have been flushed.
 */
#include "tools/json_file.h"

#include "tools/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>

namespace json_file {

std::optional<Json> read(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    Json value = Json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
    // An empty file ends here too: with exceptions off, the parser returns a discarded value for
    // the empty string. The text "null" is valid JSON and returns a Json null, which is not the
    // same as nullopt.
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

namespace {

// The reason in Portuguese for the user; the system's own words go to the log.
std::string reason_of(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return "sem permissão para gravar nessa pasta";
    case EROFS:
        return "a pasta é somente leitura";
    case ENOSPC:
    case EDQUOT:
        return "sem espaço no disco";
    case ENOENT:
    case ENOTDIR:
        return "a pasta não existe";
    case EISDIR:
        return "já existe uma pasta com esse nome";
    default:
        return "erro do sistema " + std::to_string(err);
    }
}

std::string system_error_text(const std::string &what, const std::filesystem::path &file)
{
    // Saved before fprintf, which may itself change errno.
    const int err = errno;
    std::fprintf(stderr, "%s: %s\n", file.c_str(), std::strerror(err));
    return what + " " + file.string() + ": " + reason_of(err) + ".";
}

} // namespace

void write_atomic(const std::filesystem::path &file, const Json &value, int indent, bool ensure_ascii)
{
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", file.parent_path().c_str(), ec.message().c_str());
        throw KortavoError("Não foi possível criar a pasta " + file.parent_path().string() + ": " + reason_of(ec.value())
                           + ".");
    }

    // Invalid UTF-8 becomes U+FFFD; the default handler would throw.
    const std::string text = value.dump(indent, ' ', ensure_ascii, Json::error_handler_t::replace);

    // The sibling path keeps the rename inside one folder, since rename cannot cross file systems.
    // mkstemp overwrites the six X in place: cfg/a.json might go through cfg/.a.json.k3Pq9Z.
    std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        throw KortavoError(system_error_text("Não foi possível gravar", file));
    // mkstemp makes the file 0600; keep the usual permissions of a settings file.
    fchmod(fd, 0644);

    const char *data = text.data();
    size_t left = text.size();
    // write may accept only part of the data: after 4096 of 10000 bytes, the next call starts at
    // offset 4096 with 5904 left.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Built before close and unlink, which could overwrite errno.
            const std::string err = system_error_text("Não foi possível gravar", file);
            ::close(fd);
            ::unlink(tmpl.c_str());
            throw KortavoError(err);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // Flushed before the rename, so the target name never points at unwritten data. Two separate
    // statements, so the descriptor is closed even when fsync fails.
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        const std::string err = system_error_text("Não foi possível gravar", file);
        ::unlink(tmpl.c_str());
        throw KortavoError(err);
    }
    if (std::rename(tmpl.c_str(), file.c_str()) != 0) {
        const std::string err = system_error_text("Não foi possível gravar", file);
        ::unlink(tmpl.c_str());
        throw KortavoError(err);
    }
}

} // namespace json_file
