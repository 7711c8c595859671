/*
 * Turns text from the command line, a file or stdin into a spoken WAV through TTSService. run_tts
 * settles the options, the text and the API key first, and starts the service only when they hold.
 * The service answers through callbacks that fill a promise, and run_tts blocks on its future, so
 * the command ends with a plain exit code. The registration at the end ties the name tts to
 * run_tts.
 */
#include "cli/command.h"

#include "tools/config.h"
#include "tools/error_text.h"
#include "tools/settings_keys.h"
#include "tools/tts.h"

#include <QFile>
#include <QFileInfo>

#include <future>

namespace {

struct Outcome {
    bool ok = false;
    QString value; // the file's path, or the error text
};

// The prebuilt voice name whatever its letter case; empty for an unknown one.
QString find_voice(const QString &name)
{
    // Returns the table's entry rather than the argument, so a name typed in capitals goes on to
    // the service in the table's spelling.
    for (const QString &v : tts::VOICE_NAMES)
        if (v.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

// Reads up to the end of input and decodes it as UTF-8. A failed open gives an empty string, which
// run_tts then reports as missing text.
QString read_stdin()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(in.readAll());
}

int run_tts(const QStringList &args)
{
    QStringList words;
    QString file, out_dir = config::get(settings::TTS_OUTPUT_DIR, config::default_tts_output_dir());
    QString voice = find_voice(config::get(settings::TTS_VOICE, settings::TTS_VOICE_DEFAULT));
    // A saved voice that is not in the table falls back to the default, whereas an unknown --voice
    // ends the command.
    if (voice.isEmpty())
        voice = settings::TTS_VOICE_DEFAULT;
    bool from_stdin = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool takes_value = a == "--voice" || a == "--out" || a == "--file";
        // Checked before the branches below advance i, so args[++i] stays in range.
        if (takes_value && i + 1 >= args.size()) {
            cli::print_err("Erro: " + a + " precisa de um valor.\n");
            return 1;
        }
        if (a == "--list-voices") {
            for (const tts::Voice &v : tts::VOICES)
                cli::print_out(QString::fromUtf8(v.name) + "\t" + QString::fromUtf8(v.description) + "\n");
            return 0;
        } else if (a == "--voice") {
            voice = find_voice(args[++i]);
            if (voice.isEmpty()) {
                cli::print_err("Erro: voz desconhecida: " + args[i] + " (veja --list-voices).\n");
                return 1;
            }
        } else if (a == "--out") {
            out_dir = args[++i];
        } else if (a == "--file") {
            file = args[++i];
        } else if (a == "-") {
            from_stdin = true;
        } else if (a.startsWith("--")) {
            cli::print_err("Erro: opção não reconhecida: " + a + "\n");
            return 1;
        } else {
            words << a;
        }
    }
    // Counts the text sources in use: words plus --file gives 1 + 1 + 0 = 2 and is refused. No
    // source at all gives 0, passes here and is caught by the empty-text test further down.
    if (int(!words.isEmpty()) + int(!file.isEmpty()) + int(from_stdin) > 1) {
        cli::print_err("Erro: informe o texto de uma só forma: na linha de comando, com --file ou com -.\n");
        return 1;
    }
    QString text = words.join(' ');
    if (!file.isEmpty()) {
        QFile f(file);
        if (!QFileInfo(file).isFile() || !f.open(QIODevice::ReadOnly)) {
            cli::print_err("Erro: arquivo não encontrado: " + file + "\n");
            return 1;
        }
        text = QString::fromUtf8(f.readAll());
    } else if (from_stdin) {
        text = read_stdin();
    }
    text = text.trimmed();
    if (text.isEmpty()) {
        cli::print_err("Erro: Digite o texto primeiro.\n");
        return 1;
    }
    const QString key = config::get(settings::GEMINI_API_KEY).trimmed();
    if (key.isEmpty()) {
        cli::print_err("Erro: API key do Gemini não configurada (Configurações do Kortavo).\n");
        return 1;
    }

    std::promise<Outcome> promise;
    auto future = promise.get_future();
    TTSService service;
    // The lambda refers to service, so the scope is declared after it and destroyed before it.
    cli::InterruptScope ctrl_c([&] { service.cancel(); });
    // One of the last two callbacks has to run, and only once: with neither, future.get() would
    // block for good, and a second set_value throws.
    service.synthesize(
        text, voice, key, out_dir, [](const QString &p) { cli::print_err(p + "\n"); },
        [&promise](const QString &path) { promise.set_value({true, path}); },
        [&promise](const QString &error) { promise.set_value({false, error}); });
    const Outcome o = future.get();
    // The callbacks hold promise by reference, so the service is waited for before the locals go
    // away.
    service.wait();
    if (!o.ok) {
        cli::print_err("Erro: " + error_text::friendly_error(o.value) + "\n");
        return 1;
    }
    cli::print_out(o.value + "\n");
    cli::print_err("✓ Salvo: " + QFileInfo(o.value).fileName() + "\n");
    return 0;
}

const cli::Registration registration({
    "tts",
    "gera narração em WAV com as vozes do Gemini",
    "Uso: kortavo-cli tts TEXTO... | --file ARQUIVO.txt | - [--voice Kore] [--out PASTA]\n"
    "     kortavo-cli tts --list-voices\n\n"
    "  TEXTO        o texto a falar (pode começar com uma instrução, como \"Diga animadamente:\")\n"
    "  --file       lê o texto de um arquivo UTF-8; - lê do stdin\n"
    "  --voice      uma das 30 vozes (padrão: a última usada no Kortavo)\n"
    "  --out        pasta do WAV (padrão: a pasta de Áudios TTS das configurações)\n"
    "  --list-voices  lista as vozes com a descrição\n\n"
    "Usa a API key do Gemini das configurações. O caminho do WAV sai no stdout; o andamento, no stderr.\n",
    run_tts,
});

} // namespace
