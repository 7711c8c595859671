/*
 * Builds a video from photos and, as a second command, asks an online AI for a narration script.
 * Both commands split their arguments with the same helper into an option map and a positional
 * list, then validate the values before any long work begins. The video is built in a cancellable
 * job that leaves its result or its error text in local variables, read once the job has ended.
 * The script is requested on the calling thread, and its exceptions are turned into messages.
 * Results go to standard output, while progress and errors go to the error stream.
 */
#include "cli/command.h"

#include "tools/ai_chat.h"
#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/job_runner.h"
#include "tools/roteiro.h"
#include "tools/slideshow.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMap>

#include <cstdio>

namespace {

#ifndef KORTAVO_CLI_LIGHT

// Returns the exit status 1 so that a command can report and leave in one statement; split_args
// ignores it and returns false.
int fail(const QString &message)
{
    cli::print_err("Erro: " + message + "\n");
    return 1;
}

// Splits "--name value" options and flags from the positional arguments;
// false (with the error printed) on a bad one.
bool split_args(const QStringList &args, const QStringList &with_value, const QStringList &flags,
                QMap<QString, QString> &options, QStringList &positional)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // The value is taken whatever it looks like, even if it begins with a dash, and an option
        // given twice keeps its last value.
        if (with_value.contains(a)) {
            if (i + 1 >= args.size()) {
                fail(a + " precisa de um valor.");
                return false;
            }
            options[a] = args[++i];
        } else if (flags.contains(a)) {
            // The "1" is a placeholder: flags are tested with contains(), not by value.
            options[a] = "1";
        } else if (a == "--") {
            // Whatever follows "--" is positional, which lets a file such as -foto.jpg be named.
            positional += args.mid(i + 1);
            break;
        } else if (a.startsWith("-") && a.size() > 1) {
            fail("opção não reconhecida: " + a);
            return false;
        } else {
            // A lone "-" ends up here too, since the dash test above asks for more than one
            // character.
            positional << a;
        }
    }
    return true;
}

// Builds the list from the TRANSITIONS table, with the name padded to 11 columns so the labels
// line up; the cut is shown as corte, the word the option accepts for it.
QString transition_list()
{
    QString text;
    for (const auto &t : slideshow::TRANSITIONS)
        text += "                      " + QString(t.name == slideshow::CUT ? "corte" : t.name).leftJustified(11)
                + t.label + "\n";
    return text;
}

int run_slideshow(const QStringList &args)
{
    QMap<QString, QString> o;
    QStringList items;
    if (!split_args(args, {"--seconds", "--transition", "--format", "--music", "--narration", "-o"},
                    {"--sem-zoom", "--ajustar"}, o, items))
        return 1;
    if (items.isEmpty())
        return fail(slideshow::NO_ITEMS);
    // An option that was not given has an empty value, which the isEmpty() test skips, so photos,
    // music and narration share one check before any work starts.
    for (const QString &f : items + QStringList{o.value("--music"), o.value("--narration")})
        if (!f.isEmpty() && !QFileInfo(f).isFile())
            return fail("arquivo não encontrado: " + f);

    slideshow::Options options;
    if (o.contains("--seconds")) {
        bool ok = false;
        // A decimal comma is accepted: "2,5" becomes "2.5" and gives 2.5 seconds.
        options.per_image = o["--seconds"].replace(',', '.').toDouble(&ok);
        if (!ok || options.per_image < 0.5 || options.per_image > 60)
            return fail("--seconds espera os segundos de cada foto, de 0.5 a 60 (por exemplo 2.5).");
    }
    if (o.contains("--transition")) {
        const QString chosen = o["--transition"].toLower();
        // corte is translated here because it is this command's word for CUT; transition_name()
        // signals an unknown name with an empty string.
        options.transition = chosen == "corte" ? QString(slideshow::CUT) : slideshow::transition_name(chosen);
        if (options.transition.isEmpty())
            return fail("transição desconhecida: " + o["--transition"] + "\nUse uma destas:\n" + transition_list());
    }
    const QMap<QString, QPair<int, int>> formats = {{"9:16", {1080, 1920}}, {"16:9", {1920, 1080}}, {"1:1", {1080, 1080}}};
    const QString format = o.value("--format", "9:16");
    if (!formats.contains(format))
        return fail("formato desconhecido: " + format + " (use 9:16, 16:9 ou 1:1).");
    options.width = formats[format].first;
    options.height = formats[format].second;
    options.music = o.value("--music");
    options.narration = o.value("--narration");
    options.ken_burns = !o.contains("--sem-zoom");
    if (o.contains("--ajustar")) {
        if (options.narration.isEmpty())
            return fail("--ajustar precisa de uma narração (--narration).");
        // Runs after the transition is settled, because the fit depends on whether it is a cut. A
        // measured length replaces a --seconds value, while a result of 0 or less leaves per_image
        // as it was.
        const double seconds = slideshow::audio_duration(options.narration);
        if (seconds > 0) {
            options.per_image = slideshow::fit_per_image(seconds, static_cast<int>(items.size()), options.trans_dur,
                                                         options.transition == slideshow::CUT);
            cli::print_err(QString("Cada foto: %1 s (narração de %2 s)\n")
                               .arg(QString::number(options.per_image, 'f', 2), QString::number(seconds, 'f', 1)));
        }
    }
    options.on_progress = [](const QString &m) { cli::print_err(m + "\n"); };
    // Without -o the video lands beside the first item, so the photo order also decides the
    // folder.
    const QString output =
        o.contains("-o") ? o["-o"]
                         : QFileInfo(items[0]).absolutePath() + "/video_fotos_"
                               + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".mp4";
    // The build runs as a job so that Ctrl+C cancels it: FFmpeg is stopped
    // and the work folder removed instead of being left behind.
    QString done, error;
    JobRunner runner;
    cli::InterruptScope ctrl_c([&] { runner.cancel(); });
    // Both catch blocks store a text instead of letting the exception leave the job, and done and
    // error are read after wait() returns, so they need no lock.
    runner.start([&](const CancelToken &) {
        try {
            done = slideshow::build_slideshow(items, output, options);
        } catch (const KortavoError &e) {
            error = e.text();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[slideshow] %s\n", e.what());
            error = job::error_message(e);
        }
    });
    runner.wait();
    if (!error.isEmpty())
        return fail(error_text::friendly_error(error));
    cli::print_err("✓ Vídeo pronto: " + QFileInfo(done).fileName() + "\n");
    cli::print_out(done + "\n");
    return 0;
}

// An entry of `list` by its number (from 1) or its text in any case.
QString pick(const QStringList &list, const QString &given)
{
    // A number is treated as a position and never as text: in a list of 7, "2" gives the second
    // entry, while "0" and "8" give an empty string, which callers take as not found.
    bool numeric = false;
    const int n = given.toInt(&numeric);
    if (numeric)
        return n >= 1 && n <= list.size() ? list[n - 1] : QString();
    for (const QString &entry : list)
        if (entry.compare(given.trimmed(), Qt::CaseInsensitive) == 0)
            return entry;
    return {};
}

// Counts from 1, to agree with the positions pick() accepts.
QString numbered(const QStringList &list)
{
    QString text;
    for (int i = 0; i < list.size(); ++i)
        text += QString("                    %1. %2\n").arg(i + 1).arg(list[i]);
    return text;
}

int run_script(const QStringList &args)
{
    QMap<QString, QString> o;
    QStringList words;
    if (!split_args(args, {"--tipo", "--tom", "--fatos", "--cenas", "--provider"}, {"--so-narracao"}, o, words))
        return 1;
    // The words are joined with spaces, so the idea can be typed without quotes.
    const QString about = words.join(' ').trimmed();
    const QString facts = o.value("--fatos").trimmed();
    if (about.isEmpty() && facts.isEmpty())
        return fail("Conte ao menos sobre quem é o vídeo.");
    // The defaults go through pick() like typed values, so "1" means whichever entry stands first
    // in the table.
    const QString kind = pick(roteiro::KINDS, o.value("--tipo", "1"));
    if (kind.isEmpty())
        return fail("tipo de vídeo desconhecido: " + o["--tipo"] + "\nUse um destes:\n" + numbered(roteiro::KINDS));
    const QString tone = pick(roteiro::TONES, o.value("--tom", "1"));
    if (tone.isEmpty())
        return fail("tom desconhecido: " + o["--tom"] + "\nUse um destes:\n" + numbered(roteiro::TONES));
    bool ok = false;
    // A missing option becomes the default as text, so one conversion and one range check serve
    // both cases.
    const int scenes = o.value("--cenas", QString::number(roteiro::DEFAULT_SCENES)).toInt(&ok);
    if (!ok || scenes < 1 || scenes > 30)
        return fail("--cenas espera um número de 1 a 30.");
    const QString provider = o.value("--provider", "gemini").toLower();
    if (provider != "gemini" && provider != "openai" && provider != "claude")
        return fail("provedor desconhecido: " + provider + " (use gemini, openai ou claude).");

    const ai_chat::Keys keys = ai_chat::keys_from_settings();
    try {
        const QString script = roteiro::write_script(kind, about, facts, tone, scenes, provider, keys,
                                                     [](const QString &line) { cli::print_err(line + "\n"); });
        cli::print_out((o.contains("--so-narracao") ? roteiro::narration_only(script) : script) + "\n");
        return 0;
    } catch (const std::exception &e) {
        // The raw text is kept because apikey_provider() has to examine it, not the friendly
        // wording.
        const QString raw = QString::fromUtf8(e.what());
        QString message = error_text::friendly_error(raw);
        if (error_text::apikey_provider(raw))
            message += "\nSalve a chave no aplicativo, em ⚙️ Configurações.";
        return fail(message);
    }
}

#endif // KORTAVO_CLI_LIGHT

// The transition list in this help is written out by hand, unlike transition_list(), so a change
// to TRANSITIONS has to be repeated here. KORTAVO_CLI_PICTURES has to leave its argument out when
// KORTAVO_CLI_LIGHT is defined, as run_slideshow does not exist then.
const cli::Registration slideshow_command{{
    "slideshow",
    "junta fotos num vídeo com transições, zoom e música (MP4)",
    "Uso: kortavo-cli slideshow FOTO... [opções]\n\n"
    "Monta um vídeo com as fotos (e vídeos curtos) na ordem dada: cada foto preenche\n"
    "o quadro com um zoom suave, e as fotos se ligam por uma transição. Mostra o\n"
    "caminho gravado; o progresso sai no stderr.\n\n"
    "Opções:\n"
    "  --seconds S         segundos de cada foto (padrão 2.5)\n"
    "  --transition NOME   transição entre as fotos (padrão fade):\n"
    "                      fade       Fade (suave)\n"
    "                      dissolve   Dissolver\n"
    "                      slideleft  Deslizar p/ esquerda\n"
    "                      slideright Deslizar p/ direita\n"
    "                      slideup    Deslizar p/ cima\n"
    "                      circleopen Abrir círculo\n"
    "                      wiperight  Cortina\n"
    "                      smoothleft Zoom suave\n"
    "                      rotate     Girar\n"
    "                      corte      Sem transição (corte seco)\n"
    "  --format F          9:16 (Reels/Stories, padrão), 16:9 (YouTube) ou 1:1\n"
    "  --music ÁUDIO       música de fundo (some aos poucos no fim)\n"
    "  --narration ÁUDIO   narração (com música, a música fica baixinha)\n"
    "  --ajustar           estica o tempo das fotos até o fim da narração\n"
    "  --sem-zoom          fotos paradas, sem o zoom suave\n"
    "  -o SAÍDA            arquivo gerado (padrão: video_fotos_AAAAMMDD_HHMMSS.mp4\n"
    "                      ao lado da primeira foto)\n",
    KORTAVO_CLI_PICTURES(run_slideshow),
}};

// The numbers must follow the order of KINDS and TONES, because pick() goes by position, and the
// default of 8 scenes has to match DEFAULT_SCENES.
const cli::Registration script_command{{
    "script",
    "escreve com IA o roteiro narrado de um vídeo de fotos",
    "Uso: kortavo-cli script IDEIA... [opções]\n\n"
    "Pede a uma IA online o roteiro de narração (cenas, fotos sugeridas e texto) de\n"
    "um vídeo de fotos sobre IDEIA (quem é, a ocasião) e imprime o roteiro.\n\n"
    "Opções:\n"
    "  --tipo T          tipo de vídeo, pelo número ou pelo nome (padrão 1):\n"
    "                    1. Homenagem / história de vida\n"
    "                    2. Aniversário\n"
    "                    3. Casamento / noivado\n"
    "                    4. Nascimento / chá de bebê\n"
    "                    5. Retrospectiva (ano / formatura)\n"
    "                    6. Memorial / in memoriam\n"
    "                    7. Declaração / pedido\n"
    "  --tom T           tom, pelo número ou pelo nome (padrão 1):\n"
    "                    1. Emocionante\n"
    "                    2. Alegre e leve\n"
    "                    3. Cristão / com fé\n"
    "                    4. Formal e elegante\n"
    "                    5. Divertido\n"
    "  --fatos TEXTO     fatos e detalhes importantes (família, datas, momentos)\n"
    "  --cenas N         número de cenas (padrão 8)\n"
    "  --provider P      gemini (padrão), openai (ChatGPT) ou claude\n"
    "  --so-narracao     imprime só o texto a ser narrado\n\n"
    "As chaves vêm das configurações do aplicativo (⚙️ Configurações).\n",
    KORTAVO_CLI_PICTURES(run_script),
}};

} // namespace
