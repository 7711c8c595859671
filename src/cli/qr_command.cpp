/*
 * Turns a text or a Wi-Fi network into a QR Code picture and prints where it was saved. The
 * arguments are read in one pass, then a payload is built from exactly one of the two sources,
 * drawn and saved. Errors go to the error stream and end with status 1, while the path alone goes
 * to standard output, so a script can capture it.
 */
#include "cli/command.h"

#include "tools/error.h"
#include "tools/qr_code.h"

#include <QDateTime>

namespace {

#ifndef KORTAVO_CLI_LIGHT

int run_qr(const QStringList &args)
{
    QString text, ssid, password, security = "WPA", output;
    bool wifi = false, text_given = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // Options with a value are recognised before the branches, so each args[++i] below is
        // known to have an element to read.
        const bool takes_value = a == "--wifi" || a == "--password" || a == "--security" || a == "-o" || a == "--output";
        if (takes_value && i + 1 >= args.size()) {
            cli::print_err("Erro: " + a + " precisa de um valor.\n");
            return 1;
        }
        if (a == "--wifi") {
            wifi = true;
            ssid = args[++i];
        } else if (a == "--password") {
            password = args[++i];
        } else if (a == "--security") {
            const QString v = args[++i];
            // The match ignores case but the table's own spelling is kept, so wpa is stored the
            // way WIFI_SECURITY writes it.
            const auto it = std::find_if(qr_code::WIFI_SECURITY.begin(), qr_code::WIFI_SECURITY.end(),
                                         [&](const auto &s) { return s.code.compare(v, Qt::CaseInsensitive) == 0; });
            if (it == qr_code::WIFI_SECURITY.end()) {
                cli::print_err("Erro: --security aceita WPA, WEP ou nopass.\n");
                return 1;
            }
            security = it->code;
        } else if (a == "-o" || a == "--output") {
            output = args[++i];
        } else if (a.startsWith("--")) {
            cli::print_err("Erro: opção não reconhecida: " + a + "\n");
            return 1;
        } else if (!text_given) {
            // A separate flag records that a text came, so an empty first argument still counts
            // and a second one is refused.
            text = a;
            text_given = true;
        } else {
            cli::print_err("Erro: passe o texto entre aspas, como um único argumento.\n");
            return 1;
        }
    }
    QString payload;
    if (wifi) {
        if (text_given) {
            cli::print_err("Erro: use um texto ou --wifi, não os dois.\n");
            return 1;
        }
        // Trimming serves the emptiness test alone; the name is passed on as typed, outer spaces
        // included.
        if (ssid.trimmed().isEmpty()) {
            cli::print_err("Erro: Digite o nome da rede.\n");
            return 1;
        }
        payload = qr_code::wifi_payload(ssid, password, security);
    } else {
        payload = qr_code::text_payload(text);
        if (payload.isEmpty()) {
            cli::print_err("Erro: Digite um link ou texto.\n");
            return 1;
        }
    }
    // Eight date digits, an underscore and six time digits make up the default name, which is
    // relative to the current folder.
    if (output.isEmpty())
        output = "qrcode_" + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".png";
    try {
        qr_code::save_png(qr_code::make_image(payload), output);
    } catch (const KortavoError &e) {
        cli::print_err("Erro: " + e.text() + "\n");
        return 1;
    }
    cli::print_out(output + "\n");
    return 0;
}

#endif // KORTAVO_CLI_LIGHT

const cli::Registration qr{{
    "qr",
    "gera um QR Code (link, texto ou Wi-Fi) em PNG 1024 × 1024",
    "Uso: kortavo-cli qr TEXTO [-o SAIDA.png]\n"
    "     kortavo-cli qr --wifi REDE [--password SENHA] [--security WPA|WEP|nopass] [-o SAIDA.png]\n\n"
    "O texto perde só os espaços do começo e do fim. No Wi-Fi, a senha vai como digitada\n"
    "e os caracteres \\ ; , : \" do nome e da senha são escapados como os celulares esperam.\n"
    "Sem -o, grava qrcode_AAAAMMDD_HHMMSS.png na pasta atual. Imprime o caminho gravado.\n",
    KORTAVO_CLI_PICTURES(run_qr),
}};

} // namespace
