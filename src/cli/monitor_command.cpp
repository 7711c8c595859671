/*
 * Prints a single system reading as JSON on stdout, refusing a call without --once or with other
 * arguments, and reports errors on stderr with status 1.
 */
#include "cli/command.h"

#include "tools/system_monitor.h"

#include <chrono>

namespace {

int run_monitor(const QStringList &args)
{
    // Tested before the other arguments, so a call with only an unknown word is told about --once
    // first.
    if (!args.contains("--once")) {
        cli::print_err("Erro: use kortavo-cli monitor --once (uma leitura em JSON).\n");
        return 1;
    }
    for (const QString &a : args) {
        if (a != "--once") {
            cli::print_err("Erro: argumento não reconhecido: " + a + "\n");
            return 1;
        }
    }
    SystemMonitor monitor;
    try {
        // Rates are differences between two readings: all of them over the
        // same second, as the screen's first sample.
        const auto snap = monitor.sample_once(std::chrono::seconds(1));
        // The conversion to JSON is inside the try as well, so its failure also ends with status 1
        // and nothing on stdout.
        cli::print_out(QString::fromStdString(system_monitor::to_json(snap)) + "\n");
    } catch (const std::exception &e) {
        cli::print_err("Erro: " + QString::fromUtf8(e.what()) + "\n");
        return 1;
    }
    return 0;
}

// The field names are typed by hand, so a change to what to_json writes has to be repeated in this
// text.
const cli::Registration monitor{{
    "monitor",
    "uma leitura de CPU, memória, disco, rede e programas (JSON)",
    "Uso: kortavo-cli monitor --once\n\n"
    "Mede por 1 segundo e imprime uma leitura em JSON, com os campos\n"
    "cpu_total, cpu_per_core, cpu_freq, ram_percent, ram_used, ram_total,\n"
    "swap_percent, disks, disk_read_s, disk_write_s, net_up_s, net_down_s,\n"
    "top_cpu, top_ram, cpu_history e ram_history.\n",
    run_monitor,
}};

} // namespace
