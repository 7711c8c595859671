/*
 * Removes the background from a batch of images, by colour with --logo or with the photo mode
 * otherwise. The arguments become a file list, a mode and a tolerance, which are handed to one
 * job. Its callbacks report into local variables, and the command waits for the job before it
 * reads them. Written paths go to standard output; progress, errors and the closing count go to
 * the error stream.
 */
#include "cli/command.h"

#include "tools/bg_remover.h"
#include "tools/error_text.h"

namespace {

#ifndef KORTAVO_CLI_LIGHT

int run_remove_bg(const QStringList &args)
{
    QStringList files;
    bool logo = false;
    int tolerance = 30;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == "--logo") {
            logo = true;
        } else if (a == "--tolerance") {
            bool ok = false;
            // With no value after the option, ok stays false, so a missing, non-numeric or
            // out-of-range tolerance ends in the same error.
            const int t = i + 1 < args.size() ? args[++i].toInt(&ok) : 0;
            if (!ok || t < bg_remover::MIN_TOLERANCE || t > bg_remover::MAX_TOLERANCE) {
                cli::print_err(QString("Erro: --tolerance precisa de um número de %1 a %2.\n")
                                   .arg(bg_remover::MIN_TOLERANCE)
                                   .arg(bg_remover::MAX_TOLERANCE));
                return 1;
            }
            tolerance = t;
        } else if (a.startsWith("-")) {
            cli::print_err("Erro: opção não reconhecida: " + a + "\n");
            return 1;
        } else {
            files << a;
        }
    }
    if (files.isEmpty()) {
        cli::print_err("Erro: diga as imagens. Veja kortavo-cli remove-bg --help.\n");
        return 1;
    }

    // Failure is the starting assumption: just on_done sets 0, so a job that ends without calling
    // it gives exit status 1.
    int status = 1;
    QStringList written;
    BgRemover remover;
    // Declared after remover and so destroyed before it, which keeps the captured reference valid
    // for as long as the scope lives.
    cli::InterruptScope ctrl_c([&] { remover.cancel(); });
    BgRemover::Callbacks cb;
    cb.on_status = [](const QString &text) { cli::print_err(text + "\n"); };
    cb.on_done = [&](const QStringList &outputs, const QImage &) {
        written = outputs;
        status = 0;
    };
    cb.on_error = [](const QString &message) {
        if (error_text::component_id(message))
            cli::print_err("Erro: o modo foto precisa do componente \"remover-fundo\" (~300 MB). "
                           "Instale com: kortavo-cli components install remover-fundo\n");
        else
            cli::print_err("Erro: " + error_text::friendly_error(message) + "\n");
    };
    remover.process(files, logo ? BgRemover::Mode::Logo : BgRemover::Mode::Photo, tolerance, std::move(cb));
    // The callbacks hold references to written and status, so nothing may read them or leave the
    // function before the job has ended.
    remover.wait();
    if (status != 0)
        return status;
    for (const QString &f : written)
        cli::print_out(f + "\n");
    cli::print_err(QString("✓ %1 imagem(ns) processada(s)!\n").arg(written.size()));
    return 0;
}

#endif // KORTAVO_CLI_LIGHT

const cli::Registration remove_bg{{
    "remove-bg",
    "remove o fundo de imagens (foto com IA ou logo/desenho)",
    "Uso: kortavo-cli remove-bg ARQUIVOS... [--logo] [--tolerance T]\n\n"
    "Grava cada imagem ao lado da original como NOME_sem_fundo.png (PNG transparente);\n"
    "nomes repetidos no mesmo lote ganham _2, _3...\n\n"
    "Opções:\n"
    "  --logo          remove a cor lisa do fundo que toca as bordas, preservando textos e\n"
    "                  áreas internas da mesma cor (sem componente). Sem --logo, recorta com\n"
    "                  IA (modelo u2net do componente \"remover-fundo\")\n"
    "  --tolerance T   10 a 80, padrão 30: quanto uma cor pode diferir do fundo (só com --logo)\n"
    "Saída: o caminho de cada arquivo gravado. Andamento na saída de erro.\n",
    KORTAVO_CLI_PICTURES(run_remove_bg),
}};

} // namespace
