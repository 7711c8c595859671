// kortavo-host: the video-hosting server the desktop tool uploads to.
#include "host_server.h"
#include "host_store.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *USAGE =
    "Uso:\n"
    "  kortavo-host serve [--data PASTA] [--listen ENDEREÇO] [--port PORTA] [--public-url URL] [--ffprobe PROGRAMA]\n"
    "  kortavo-host token create NOME [--data PASTA]\n"
    "  kortavo-host token revoke NOME [--data PASTA]\n"
    "  kortavo-host token list [--data PASTA]\n"
    "\n"
    "serve        atende a API de vídeos (por padrão em 127.0.0.1:8080, atrás do nginx)\n"
    "token create cria uma conta e mostra o token dela uma única vez\n"
    "token revoke apaga a conta (o token deixa de valer)\n"
    "\n"
    "--data       pasta dos dados (padrão /var/lib/kortavo-host): o banco SQLite e videos/\n"
    "--public-url endereço público usado nos links (ex.: https://videos.exemplo.com.br)\n";

// Returns the exit status, so a caller can report and leave in a single return statement.
int fail(const std::string &message)
{
    std::fprintf(stderr, "kortavo-host: %s\n", message.c_str());
    return 1;
}

} // namespace

// Options and command words may come in any order: the loop sorts them into a map and a list, and
// only then do the words choose the command.
int main(int argc, char **argv)
{
    std::vector<std::string> positional;
    // The keys double as the list of accepted options, and the values are the defaults that stay
    // when an option is not given.
    std::map<std::string, std::string> options{{"--data", "/var/lib/kortavo-host"},
                                               {"--listen", "127.0.0.1"},
                                               {"--port", "8080"},
                                               {"--public-url", ""},
                                               {"--ffprobe", "ffprobe"}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        // The search is anchored at position 0, so only a leading "--" marks an option; "-x"
        // counts as a command word.
        if (arg.rfind("--", 0) == 0) {
            if (!options.contains(arg))
                return fail("opção desconhecida: " + arg + "\n\n" + USAGE);
            if (i + 1 >= argc)
                return fail("falta o valor de " + arg);
            // The next argument is taken as it stands, even when it begins with "--", and the
            // index moves past it. With "--port 9000 serve" the loop goes on at "serve". A
            // repeated option keeps its last value.
            options[arg] = argv[++i];
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    const std::filesystem::path data = options["--data"];

    try {
        if (positional[0] == "token") {
            if (positional.size() < 2)
                return fail("diga create, revoke ou list.\n\n" + std::string(USAGE));
            // SQLite creates a missing database file but not its folder, so the folder has to
            // exist before the store opens.
            std::filesystem::create_directories(data);
            host::Store store(host::HostServer::database_file(data));
            const std::string &action = positional[1];
            if (action == "list" && positional.size() == 2) {
                for (const auto &name : store.account_names())
                    std::printf("%s\n", name.c_str());
                return 0;
            }
            // The remaining actions need exactly one name, so "token create" alone stops here,
            // before the action itself is looked at.
            if (positional.size() != 3 || positional[2].empty())
                return fail("diga o nome da conta.\n\n" + std::string(USAGE));
            if (action == "create") {
                const std::string token = store.create_account(positional[2]);
                // Only the token goes to stdout and the advice goes to stderr, so a script can
                // capture the token by itself.
                std::printf("%s\n", token.c_str());
                std::fprintf(stderr, "Conta %s criada. Guarde o token acima: ele não é mostrado de novo.\n",
                             positional[2].c_str());
                return 0;
            }
            if (action == "revoke") {
                if (!store.revoke_account(positional[2]))
                    return fail("não existe conta chamada " + positional[2]);
                std::fprintf(stderr, "Conta %s apagada.\n", positional[2].c_str());
                return 0;
            }
            return fail("ação desconhecida: " + action);
        }
        if (positional[0] != "serve" || positional.size() != 1)
            return fail(std::string("comando desconhecido.\n\n") + USAGE);

        int port = 0;
        try {
            port = std::stoi(options["--port"]);
        } catch (const std::exception &) {
            // Text that is no number, or one too big for an int, makes stoi throw; -1 sends both
            // to the range check below, which reports the value as typed.
            port = -1;
        }
        if (port < 0 || port > 65535)
            return fail("porta inválida: " + options["--port"]);

        // SIGINT and SIGTERM are taken by a thread of their own, which stops
        // the server cleanly (an upload in progress loses only its piece).
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        // New threads inherit this mask, so it is set before the server and the waiter exist. An
        // unblocked SIGTERM could otherwise end the process by its default action instead of
        // reaching sigwait.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        // Writing to a connection the client has closed would otherwise kill the process; ignored,
        // the signal becomes an ordinary write error.
        std::signal(SIGPIPE, SIG_IGN);

        host::ServerOptions server_options{data, options["--public-url"], options["--ffprobe"]};
        host::HostServer server(server_options);
        // Binding comes before the waiter thread starts, so a failure can return with no thread
        // left to join. The messages below print the port returned here, not the option's text.
        const int bound = server.bind(options["--listen"], port);
        if (bound < 0)
            return fail("não consegui ouvir em " + options["--listen"] + ":" + options["--port"]);
        if (server_options.public_url.empty()) {
            std::fprintf(stderr, "kortavo-host: sem --public-url, os links apontam para http://%s:%d\n",
                         options["--listen"].c_str(), bound);
        }
        std::fprintf(stderr, "kortavo-host: ouvindo em %s:%d (dados em %s)\n", options["--listen"].c_str(), bound,
                     data.c_str());
        std::fflush(stderr);
        // The thread borrows the signal set and the server by reference, so it has to be joined
        // before either goes out of scope.
        std::thread waiter([&] {
            int signal = 0;
            sigwait(&signals, &signal);
            server.stop();
        });
        const bool ok = server.run();
        // When run() ends without a signal, the waiter is still blocked in sigwait and the join
        // would hang; this SIGTERM, aimed at that thread, wakes it.
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        return ok ? 0 : fail("o servidor parou com erro");
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
