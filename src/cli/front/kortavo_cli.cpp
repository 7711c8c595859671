// kortavo-cli itself: answers --help and --version from text built in, and
// hands every command, arguments untouched, to kortavo-cli-comandos beside
// it. It uses only the C library: the commands' program loads Qt and its
// libraries (ICU among them), which took four times as long as the rest of
// printing the help.
#include "cli_front_text.h"
#include "exec_failure.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

bool is(const char *argument, const char *word)
{
    return std::strcmp(argument, word) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || is(argv[1], "--help") || is(argv[1], "-h") || is(argv[1], "ajuda")) {
        std::fputs(kortavo_cli_front::HELP, stdout);
        return 0;
    }
    if (is(argv[1], "--version")) {
        std::fputs(kortavo_cli_front::VERSION, stdout);
        return 0;
    }

    // The commands' program sits in this program's own folder.
    char program[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    const char *slash = length > 0 ? static_cast<const char *>(::memrchr(program, '/', static_cast<size_t>(length))) : nullptr;
    static const char NAME[] = "/kortavo-cli-comandos";
    if (!slash || static_cast<size_t>(slash - program) + sizeof NAME > sizeof program) {
        std::fputs("Erro: não foi possível achar a pasta do kortavo-cli.\n", stderr);
        return 1;
    }
    std::memcpy(program + (slash - program), NAME, sizeof NAME);
    argv[0] = program;
    ::execv(program, argv);
    const int err = errno;
    std::fprintf(stderr, "Erro: não foi possível iniciar %s: %s.\n", program, cli::exec_failure(err).text);
    return 1;
}
