/*
 * Converts one audio or video file to an audio format from the command line. run_convert checks
 * the options and the file before any work starts, then hands them to a Converter, whose callbacks
 * leave a path or an error behind for the code after wait() to turn into output and an exit
 * status. Notices go to stderr and the final path alone to stdout, so a script can capture it.
 */
#include "cli/command.h"

#include "tools/converter.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <mutex>
#include <optional>

namespace {

// Joins the keys of the converter's own table, so the error text lists whatever formats that table
// holds.
QString format_keys()
{
    QStringList keys;
    for (const auto &f : converter::FORMATS)
        keys << f.key;
    return keys.join(", ");
}

int run_convert(const QStringList &args)
{
    QString file, fmt = "MP3", quality = "192 kbps";
    double gain = 1.0;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // Tested once here, so the branches below can read args[++i] without a bounds check of
        // their own.
        const bool takes_value = a == "--format" || a == "--quality" || a == "--gain";
        if (takes_value && i + 1 >= args.size()) {
            cli::print_err("Erro: " + a + " precisa de um valor.\n");
            return 1;
        }
        if (a == "--format") {
            fmt = args[++i].toUpper();
            if (!converter::find_format(fmt)) {
                cli::print_err("Erro: formato desconhecido \"" + args[i] + "\" (use " + format_keys() + ").\n");
                return 1;
            }
        } else if (a == "--quality") {
            quality = args[++i].trimmed();
            // "192", "192k" and "192 kbps" all mean the same rate.
            QString digits = quality;
            // Only a unit at the very end is cut, with the spaces before it: "192 kbps" and "192K"
            // both leave "192", while "192 mb" stays whole and fails toInt.
            digits.remove(QRegularExpression(R"(\s*(kbps|k)$)", QRegularExpression::CaseInsensitiveOption));
            bool ok = false;
            const int kbps = digits.toInt(&ok);
            if (!ok || kbps < 8 || kbps > 512) {
                cli::print_err("Erro: --quality espera uma taxa como \"192 kbps\" (recebeu \"" + args[i] + "\").\n");
                return 1;
            }
            // Rebuilt from the number, so the converter gets one spelling: "192k" becomes "192
            // kbps".
            quality = QString("%1 kbps").arg(kbps);
        } else if (a == "--gain") {
            bool ok = false;
            gain = args[++i].toDouble(&ok);
            if (!ok || gain < 1.0 || gain > 4.0) {
                cli::print_err("Erro: --gain espera um número de 1.0 a 4.0 (recebeu \"" + args[i] + "\").\n");
                return 1;
            }
        } else if (a.startsWith("--")) {
            cli::print_err("Erro: opção não reconhecida: " + a + "\n");
            return 1;
        } else if (file.isEmpty()) {
            file = a;
        } else {
            cli::print_err("Erro: informe um arquivo só (recebeu também \"" + a + "\").\n");
            return 1;
        }
    }
    if (file.isEmpty()) {
        cli::print_err("Erro: informe o vídeo ou áudio a converter.\n");
        return 1;
    }
    if (!QFileInfo::exists(file) || QFileInfo(file).isDir()) {
        cli::print_err("Erro: arquivo não encontrado: " + file + "\n");
        return 1;
    }

    Converter converter;
    // Declared after converter, so the scope ends before the object its callback refers to is
    // destroyed.
    cli::InterruptScope ctrl_c([&] { converter.cancel(); });
    // The callbacks write done and error under this mutex; the reads further down take no lock
    // because they come after wait().
    std::mutex mutex;
    std::optional<QString> done, error;
    converter.convert(
        QFileInfo(file).absoluteFilePath(), fmt, quality, gain, [](const QString &m) { cli::print_err(m + "\n"); },
        [&](const QString &path) {
            std::lock_guard lock(mutex);
            done = path;
        },
        [&](const QString &message) {
            std::lock_guard lock(mutex);
            error = message;
        });
    converter.wait();
    if (error) {
        cli::print_err("Erro: " + *error + "\n");
        return 1;
    }
    cli::print_err("✓ Salvo: " + QFileInfo(*done).fileName() + "\n");
    cli::print_out(*done + "\n");
    return 0;
}

const cli::Registration convert{{
    "convert",
    "extrai o áudio de um vídeo ou converte um áudio (MP3, WAV, OGG, FLAC, M4A)",
    "Uso: kortavo-cli convert ARQUIVO [--format MP3] [--quality \"192 kbps\"] [--gain 1.0]\n\n"
    "Grava o áudio ao lado do original com a nova extensão (NOME_convertido quando\n"
    "seria o próprio arquivo) e mostra o caminho gravado. O progresso sai no stderr.\n\n"
    "Opções:\n"
    "  --format F     MP3 (padrão), WAV, OGG, FLAC ou M4A\n"
    "  --quality Q    taxa de bits: \"128 kbps\", \"192 kbps\" (padrão), \"320 kbps\";\n"
    "                 ignorada em WAV e FLAC\n"
    "  --gain G       volume de 1.0 (normal) a 4.0 (4× mais alto)\n",
    run_convert,
}};

} // namespace
