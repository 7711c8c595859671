/*
 * Summarises a document or reads the text out of a picture, both through Gemini. The two run
 * functions follow the same path: parse checks the arguments and the file, gemini_key supplies the
 * stored key, the tool works with its progress on stderr, and the text goes to stdout. Standard
 * exceptions from the tools end in failure, which gives both commands one form of error. Only the
 * ocr function is left out of the light build, as it loads a picture.
 */
#include "cli/command.h"

#include "tools/config.h"
#include "tools/error.h"
#include "tools/gemini_client.h"
#include "tools/ocr.h"
#include "tools/pdf_summary.h"
#include "tools/settings_keys.h"

#include <QFileInfo>

#include <array>
#include <exception>

namespace {

// Must stay above the registrations that copy it: statics in one file are initialised in the order
// they are defined.
const QString SUMMARIZE_USAGE =
    "Uso: kortavo-cli summarize [--style executivo|topicos|detalhado] ARQUIVO\n\n"
    "Resume um PDF ou arquivo de texto com o Gemini e imprime o resumo.\n\n"
    "Opções:\n"
    "  --style S   executivo (curto), topicos (padrão) ou detalhado\n\n"
    "A chave do Gemini vem das configurações do aplicativo (⚙️ Configurações).\n"
    "O andamento sai na saída de erro; o resumo, na saída padrão.\n";

const QString OCR_USAGE = "Uso: kortavo-cli ocr IMAGEM\n\n"
                          "Extrai o texto de uma imagem (print, foto, documento escaneado) com o Gemini.\n\n"
                          "A chave do Gemini vem das configurações do aplicativo (⚙️ Configurações).\n"
                          "O andamento sai na saída de erro; o texto, na saída padrão.\n";

// Ties the word typed after --style to the label handed to pdf_summary::summarize, the same kind
// of value as its DEFAULT_STYLE.
struct StyleName {
    const char *name;
    const char *label;
};
const std::array<StyleName, 3> STYLE_NAMES = {{
    {"executivo", "⚡ Resumo executivo (curto)"},
    {"topicos", "📋 Tópicos principais"},
    {"detalhado", "📖 Resumo detalhado"},
}};

int fail(const QString &message)
{
    cli::print_err("Erro: " + message + "\n");
    return 1;
}

void progress(const QString &line)
{
    cli::print_err(line + "\n");
}

// The stored Gemini key, stripped (empty when none).
QString gemini_key()
{
    return config::get(settings::GEMINI_API_KEY).trimmed();
}

const QString NO_KEY = "Configure a API key em ⚙️ Configurações.";

// Passes the exception text through friendly_error before printing it. Mistakes in the arguments
// don't come this way; they go straight to fail.
int failure(const std::exception &e)
{
    return fail(gemini_client::friendly_error(QString::fromUtf8(e.what())));
}

// One input file and optional "--name value" options; an error text when the
// arguments do not fit.
QString parse(const QStringList &args, const QStringList &options, QString *file, QMap<QString, QString> *values)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // A known option in last place has no value, so it skips this branch and is caught by the
        // "--" test below, which is why one message covers both cases.
        if (options.contains(a) && i + 1 < args.size()) {
            (*values)[a] = args[++i];
        } else if (a.startsWith("--")) {
            return "opção não reconhecida ou sem valor: " + a;
        } else if (file->isEmpty()) {
            *file = a;
        } else {
            return "informe um único arquivo.";
        }
    }
    if (file->isEmpty())
        return "informe o arquivo.";
    if (!QFileInfo(*file).isFile())
        return "arquivo não encontrado: " + *file;
    // Empty text means success, and by this point *file names an existing file, not a folder.
    return {};
}

int run_summarize(const QStringList &args)
{
    QString file;
    QMap<QString, QString> values;
    const QString problem = parse(args, {"--style"}, &file, &values);
    if (!problem.isEmpty())
        return fail(problem + "\n\n" + SUMMARIZE_USAGE);
    QString label = pdf_summary::DEFAULT_STYLE;
    if (values.contains("--style")) {
        const QString wanted = values["--style"].toLower();
        // Cleared so that a word missing from the table leaves it empty; otherwise a mistyped
        // style would quietly run with the default.
        label.clear();
        for (const StyleName &s : STYLE_NAMES)
            if (wanted == s.name)
                label = s.label;
        if (label.isEmpty())
            return fail("estilo desconhecido: " + wanted + " (use executivo, topicos ou detalhado).");
    }
    // Looked up after the arguments are checked, so a usage mistake is reported even when no key
    // is stored.
    const QString key = gemini_key();
    if (key.isEmpty())
        return fail(NO_KEY);
    try {
        cli::print_out(pdf_summary::summarize(key, file, label, progress) + "\n");
        return 0;
    } catch (const std::exception &e) {
        return failure(e);
    }
}

#ifndef KORTAVO_CLI_LIGHT
int run_ocr(const QStringList &args)
{
    QString file;
    QMap<QString, QString> values;
    const QString problem = parse(args, {}, &file, &values);
    if (!problem.isEmpty())
        return fail(problem + "\n\n" + OCR_USAGE);
    const QString key = gemini_key();
    if (key.isEmpty())
        return fail(NO_KEY);
    try {
        // load_image is called inside the try as well, so an exception from reading the picture is
        // reported like one from the request.
        cli::print_out(ocr::extract(key, ocr::load_image(file), progress) + "\n");
        return 0;
    } catch (const std::exception &e) {
        return failure(e);
    }
}
#endif // KORTAVO_CLI_LIGHT

const cli::Registration summarize{{
    "summarize",
    "resume um PDF ou arquivo de texto com o Gemini",
    SUMMARIZE_USAGE,
    run_summarize,
}};

const cli::Registration ocr_command{{
    "ocr",
    "extrai o texto de uma imagem com o Gemini",
    OCR_USAGE,
    KORTAVO_CLI_PICTURES(run_ocr),
}};

} // namespace
