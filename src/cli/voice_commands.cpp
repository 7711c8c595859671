/*
 * Lists saved cloned voices, adds new ones and makes them speak a text. run_voice picks run_add or
 * run_say by its first argument, while run_voices is a command of its own that just reads the
 * list. Adding and speaking both start a VoiceCloner whose callbacks fill a promise with an
 * Outcome, and the command blocks on the future before it prints a path or an error. Results go to
 * stdout and messages to stderr, so the output can be piped.
 */
#include "cli/command.h"

#include "tools/error_text.h"
#include "tools/voice_clone.h"

#include <QFileInfo>

#include <future>

namespace {

struct Outcome {
    bool ok = false;
    QString value; // the file's path, or the error text
    // Filled only by a successful add; the other paths leave it empty.
    QString name;  // the voice's name as saved
};

// The component test needs the raw message, so it comes before friendly_error rewrites the text. A
// message that names a component is replaced whole by the install hint.
void print_error(const QString &message)
{
    if (error_text::component_id(message))
        cli::print_err("Erro: a clonagem de voz precisa do componente \"clonar-voz\" (~2800 MB). "
                       "Instale com: kortavo-cli components install clonar-voz\n");
    else
        cli::print_err("Erro: " + error_text::friendly_error(message) + "\n");
}

int run_voices(const QStringList &args)
{
    if (!args.isEmpty()) {
        cli::print_err("Erro: opção não reconhecida: " + args.first() + "\n");
        return 1;
    }
    const QList<voice_clone::Voice> voices = voice_clone::list_voices();
    // Having no voices is not an error: the hint goes to stderr, stdout stays empty and the exit
    // code is 0.
    if (voices.isEmpty()) {
        cli::print_err("Nenhuma voz ainda — adicione com: kortavo-cli voice add NOME ARQUIVO\n");
        return 0;
    }
    for (const voice_clone::Voice &v : voices)
        cli::print_out(v.name + "\t" + v.created + "\t" + v.path + "\n");
    return 0;
}

int run_add(const QStringList &args)
{
    // Exactly two arguments are needed, so a name with spaces has to be quoted: voice add Minha
    // Voz a.wav has three and only shows the usage.
    if (args.size() != 2 || args[0].startsWith("--") || args[1].startsWith("--")) {
        cli::print_err("Uso: kortavo-cli voice add NOME ARQUIVO\n");
        return 1;
    }
    const QString name = args[0].trimmed();
    if (name.isEmpty()) {
        cli::print_err("Erro: Dê um nome pra voz primeiro.\n");
        return 1;
    }
    if (!QFileInfo(args[1]).isFile()) {
        cli::print_err("Erro: arquivo não encontrado: " + args[1] + "\n");
        return 1;
    }
    cli::print_err("Processando amostra...\n");
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    VoiceCloner cloner;
    // Refers to cloner, so it is declared after it and goes away first.
    cli::InterruptScope ctrl_c([&] { cloner.cancel(); });
    VoiceCloner::AddCallbacks cb;
    // Takes the name from the saved voice, so the final message shows what was stored and not what
    // was typed.
    cb.on_done = [&promise](const voice_clone::Voice &v) { promise.set_value({true, v.path, v.name}); };
    cb.on_error = [&promise](const QString &error) { promise.set_value({false, error, {}}); };
    cloner.add_voice(name, QFileInfo(args[1]).absoluteFilePath(), false, std::move(cb));
    // Blocks until one of the two callbacks has set the promise. Each run must set it once only,
    // as a second set_value throws.
    const Outcome o = future.get();
    // The callbacks refer to the local promise, so the cloner has to finish before this function
    // returns.
    cloner.wait();
    if (!o.ok) {
        print_error(o.value);
        return 1;
    }
    cli::print_out(o.value + "\n");
    cli::print_err("✓ Voz '" + o.name + "' salva!\n");
    return 0;
}

int run_say(const QStringList &args)
{
    QStringList words;
    QString folder = QString::fromStdString(voice_clone::OUTPUT_DIR().string());
    QString extension = ".wav";
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == "-o" || a == "--out") {
            if (i + 1 >= args.size()) {
                cli::print_err("Erro: " + a + " precisa de um valor.\n");
                return 1;
            }
            // The value is a folder and not a file name, unlike -o in the video commands; it is
            // made absolute before generate gets it.
            folder = args[++i];
        } else if (a == "--mp3") {
            extension = ".mp3";
        } else if (a.startsWith("-") && a.size() > 1) {
            // Words that begin with a dash are refused wherever they stand in the text, except a
            // lone "-", which is spoken text.
            cli::print_err("Erro: opção não reconhecida: " + a + "\n");
            return 1;
        } else {
            words << a;
        }
    }
    // Also protects takeFirst() below, which must not be called on an empty list.
    if (words.isEmpty()) {
        cli::print_err("Uso: kortavo-cli voice say NOME TEXTO... [--mp3] [-o PASTA]\n");
        return 1;
    }
    // The first word is the voice and the rest is the text: voice say NOME Bom dia --mp3 collects
    // NOME, Bom and dia, which leaves "Bom dia" to speak.
    const QString voice = words.takeFirst();
    const QString text = words.join(' ').trimmed();
    if (text.isEmpty()) {
        cli::print_err("Erro: Escreva o texto que a voz vai falar.\n");
        return 1;
    }

    std::promise<Outcome> promise;
    auto future = promise.get_future();
    VoiceCloner cloner;
    cli::InterruptScope ctrl_c([&] { cloner.cancel(); });
    VoiceCloner::GenerateCallbacks cb;
    cb.on_status = [](const QString &s) { cli::print_err(s + "\n"); };
    cb.on_done = [&promise](const QString &path) { promise.set_value({true, path, {}}); };
    cb.on_error = [&promise](const QString &error) { promise.set_value({false, error, {}}); };
    // The extension picks the format, and the callbacks are moved in, so cb is not used again.
    cloner.generate(text, voice, extension, QFileInfo(folder).absoluteFilePath(), std::move(cb));
    const Outcome o = future.get();
    cloner.wait();
    if (!o.ok) {
        print_error(o.value);
        return 1;
    }
    cli::print_out(o.value + "\n");
    cli::print_err("✓ Pronto: " + QFileInfo(o.value).fileName() + "\n");
    return 0;
}

int run_voice(const QStringList &args)
{
    // value(0) gives an empty string when there are no arguments, where args[0] would be out of
    // range. That case then falls through to the usage text.
    const QString sub = args.value(0);
    if (sub == "add")
        return run_add(args.mid(1));
    if (sub == "say")
        return run_say(args.mid(1));
    cli::print_err("Uso: kortavo-cli voice add NOME ARQUIVO | voice say NOME TEXTO... [--mp3] [-o PASTA]\n");
    return 1;
}

const cli::Registration voices_registration({
    "voices",
    "lista as vozes clonadas salvas",
    "Uso: kortavo-cli voices\n\n"
    "Uma linha por voz: nome, data em que foi adicionada e o WAV de referência, separados por tabulação.\n",
    run_voices,
});

// One registration covers both subcommands, so the help text here has to change along with run_add
// and run_say.
const cli::Registration voice_registration({
    "voice",
    "adiciona uma voz clonada ou faz uma voz salva falar um texto",
    "Uso: kortavo-cli voice add NOME ARQUIVO\n"
    "     kortavo-cli voice say NOME TEXTO... [--mp3] [-o PASTA]\n\n"
    "  add    salva a voz de um áudio de 15–30 s da pessoa falando (sem música nem ruído);\n"
    "         usa os primeiros 30 s. Um nome que já existe troca a amostra da voz.\n"
    "  say    gera a fala com a voz salva (WAV; com --mp3, MP3 a 160 kbit/s) na pasta\n"
    "         Documentos/Kortavo/Vozes Clonadas, ou em -o PASTA\n\n"
    "Precisa do componente \"clonar-voz\" (kortavo-cli components install clonar-voz) para falar.\n"
    "O caminho do arquivo gravado sai no stdout; o andamento, no stderr.\n",
    run_voice,
});

} // namespace
