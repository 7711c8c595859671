#include "tools/json_file.h"

#include "tools/error.h"

#include <cerrno>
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
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

namespace {

std::string system_error_text(const std::string &what, const std::filesystem::path &file)
{
    return what + " " + file.string() + ": " + std::strerror(errno);
}

} // namespace

void write_atomic(const std::filesystem::path &file, const Json &value, int indent, bool ensure_ascii)
{
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
        throw KortavoError("Não foi possível criar a pasta " + file.parent_path().string() + ": " + ec.message());

    const std::string text = value.dump(indent, ' ', ensure_ascii, Json::error_handler_t::replace);

    std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        throw KortavoError(system_error_text("Não foi possível gravar", file));
    // mkstemp makes the file 0600; keep the usual permissions of a settings file.
    fchmod(fd, 0644);

    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const std::string err = system_error_text("Não foi possível gravar", file);
            ::close(fd);
            ::unlink(tmpl.c_str());
            throw KortavoError(err);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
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
