/*
 * Lists the local AI components with their state and size, or installs one by id. The listing is
 * the result and goes to stdout, while installer lines and errors go to stderr, so the list can be
 * piped on its own. The static Registration at the end puts run_components in the command table
 * during static initialization.
 */
#include "cli/command.h"

#include "tools/components.h"

namespace {

int run_components(const QStringList &args)
{
    if (args.isEmpty() || args.first() == "listar" || args.first() == "list") {
        for (const auto &c : components::COMPONENTS()) {
            const bool installed = components::is_installed(c.id);
            cli::print_out(c.id.leftJustified(18) + (installed ? "instalado     " : "não instalado ") + " ~"
                           + QString::number(c.download_mb) + " MB  " + c.title + "\n");
        }
        return 0;
    }
    if (args.first() == "install" || args.first() == "instalar") {
        if (args.size() < 2) {
            cli::print_err("Informe o componente: kortavo-cli components install ID\n");
            return 1;
        }
        // A failed install arrives as an exception; catching it here turns it into a message and
        // exit status 1 instead of ending the process.
        try {
            components::install(args.at(1), [](const QString &line) { cli::print_err(line + "\n"); });
            return 0;
        } catch (const std::exception &e) {
            cli::print_err("Erro: " + QString::fromUtf8(e.what()) + "\n");
            return 1;
        }
    }
    cli::print_err("Uso: kortavo-cli components [install ID]\n");
    return 1;
}

const cli::Registration registration({
    "components",
    "lista os componentes de IA locais ou instala um deles",
    "Uso: kortavo-cli components              lista os componentes e se estão instalados\n"
    "     kortavo-cli components install ID   baixa e instala um componente\n\n"
    "IDs: transcricao-local, remover-fundo, clonar-voz\n"
    "O andamento da instalação sai no stderr.\n",
    run_components,
});

} // namespace
