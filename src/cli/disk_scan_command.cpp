/*
 * Measures what fills a folder and prints the largest files and folders. run_disk_scan waits for
 * the walk while a counter is written to stderr, then builds the whole listing as one string for
 * stdout. With --report the same result is also exported to a file. That comes after the printing,
 * so a failed export returns 1 but the listing is already out.
 */
#include "cli/command.h"

#include "tools/disk_report.h"
#include "tools/disk_scan.h"
#include "tools/error.h"

#include <QThread>

#include <chrono>
#include <unistd.h>

namespace {

int run_disk_scan(const QStringList &args)
{
    QString root, report;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--report") {
            if (i + 1 >= args.size()) {
                cli::print_err("Erro: --report precisa de um arquivo de saída.\n");
                return 1;
            }
            report = args[++i];
        } else if (root.isEmpty() && !args[i].startsWith("--")) {
            // Only the first plain word is taken as the folder; a second one lands in the error
            // below.
            root = args[i];
        } else {
            cli::print_err("Erro: argumento não reconhecido: " + args[i] + "\n");
            return 1;
        }
    }
    if (root.isEmpty()) {
        cli::print_err("Erro: diga qual pasta escanear (kortavo-cli disk-scan PASTA).\n");
        return 1;
    }

    // Descriptor 2 is stderr. On a terminal each update returns to the start of the line and
    // erases it, so one line is redrawn; in a pipe or file each update becomes a line of its own.
    const bool tty = ::isatty(2);
    auto progress = [tty](std::uint64_t files, std::uint64_t folders, const QString &current) {
        cli::print_err(QString("%1%2 arquivos  •  %3 pastas  %4%5")
                           .arg(tty ? "\r\x1b[K" : "")
                           .arg(files)
                           .arg(folders)
                           .arg(current, tty ? "" : "\n"));
    };
    disk_analyzer::ScanResult result;
    // Nothing here sets this flag, so the walk is not stopped through it and goes on until it
    // finishes or throws.
    std::atomic<bool> never{false};
    try {
        // Paths go to the walk as the system's bytes, as typed.
        disk_analyzer::_scan_sync(root.toLocal8Bit().toStdString(), disk_analyzer::DEFAULT_TOP_FILES,
                                  disk_analyzer::DEFAULT_TOP_FOLDERS, never, progress, result);
    } catch (const std::exception &e) {
        cli::print_err(QString(tty ? "\r\x1b[K" : "") + "Erro: " + QString::fromUtf8(e.what()) + "\n");
        return 1;
    }
    // Erases the last counter, so the report doesn't start on a half-filled line.
    if (tty)
        cli::print_err("\r\x1b[K");

    using disk_analyzer::display_path;
    using disk_analyzer::format_size;
    // The bare byte count comes first, so a script can read one line and skip the formatted text.
    QString out = QString::number(result.total_size) + "\n";
    out += QString("Total: %1  •  %2 arquivos  •  %3 pastas  •  %4s\n")
               .arg(format_size(double(result.total_size)))
               .arg(result.total_files_count)
               .arg(result.total_folders_count)
               .arg(result.scan_duration, 0, 'f', 1);
    // Numbering restarts at 1 for each list. The column widths are minimums: a longer size pushes
    // its row to the right and is not cut.
    auto list = [&out](const QString &title, const std::vector<disk_analyzer::Item> &items) {
        out += "\n" + title + "\n";
        int pos = 1;
        for (const auto &it : items)
            out += QString::number(pos++).rightJustified(4) + ". " + format_size(double(it.size)).rightJustified(12)
                   + "  " + QString::number(it.size).rightJustified(14) + "  " + display_path(it.path) + "\n";
    };
    list("Maiores arquivos:", result.top_files);
    list("Maiores pastas:", result.top_folders);
    cli::print_out(out);

    if (!report.isEmpty()) {
        try {
            const QString path = disk_analyzer::export_results(result, report);
            cli::print_err("✓ Relatório salvo: " + path + "\n");
        } catch (const std::exception &e) {
            cli::print_err("Erro: " + QString::fromUtf8(e.what()) + "\n");
            return 1;
        }
    }
    return 0;
}

const cli::Registration disk_scan{{
    "disk-scan",
    "mostra o que ocupa espaço numa pasta ou disco",
    "Uso: kortavo-cli disk-scan PASTA [--report ARQUIVO]\n\n"
    "Percorre a pasta (sem sair do disco dela e sem seguir links) e mostra:\n"
    "  primeira linha: o total em bytes exatos;\n"
    "  depois: os 50 maiores arquivos e as 30 maiores pastas.\n\n"
    "Opções:\n"
    "  --report ARQUIVO   grava também o relatório em texto nesse arquivo\n"
    "O andamento aparece na saída de erro.\n",
    run_disk_scan,
}};

} // namespace
