/*
 * Turns a long video into short clips from the command line. run_cuts fills an AutoCuts::Options
 * from the arguments, rejects values and combinations that don't fit, then starts the engine and
 * blocks in wait(). Callbacks print each clip's path as it arrives and record the outcome, which
 * decides the exit status. The run function is compiled only in the full program; the light one
 * registers the same name and help but passes the call on to its sibling.
 */
#include "cli/command.h"

#include "tools/auto_cuts.h"
#include "tools/config.h"
#include "tools/settings_keys.h"

#include <QFileInfo>

#include <mutex>
#include <optional>

namespace {

#ifndef KORTAVO_CLI_LIGHT

int run_cuts(const QStringList &args)
{
    QString file;
    AutoCuts::Options o;
    bool local = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // The options named here consume the next argument. A new option with a value must be
        // added to this test, or its branch would read past the end of args when it comes last.
        const bool takes_value = a == "--count" || a == "--min" || a == "--max" || a == "--caption-size"
                                 || a == "--model" || a == "--output-dir";
        if (takes_value && i + 1 >= args.size()) {
            cli::print_err("Erro: " + a + " precisa de um valor.\n");
            return 1;
        }
        // Reads the next argument as a whole number from low to high and stores it in target only
        // if it fits. It advances i, while `a` stays bound to the option's own name, so the
        // message can show both: "--count 12" reports --count, the range 1 to 10 and the "12".
        auto whole = [&](int low, int high, int &target) {
            bool ok = false;
            const int v = args[++i].toInt(&ok);
            if (!ok || v < low || v > high) {
                cli::print_err("Erro: " + a + " espera um número inteiro de " + QString::number(low) + " a "
                               + QString::number(high) + " (recebeu \"" + args[i] + "\").\n");
                return false;
            }
            target = v;
            return true;
        };
        if (a == "--count") {
            if (!whole(1, 10, o.n_cuts))
                return 1;
        } else if (a == "--min") {
            if (!whole(5, 3600, o.min_dur))
                return 1;
        } else if (a == "--max") {
            // The lower bound is one above that of --min, so the shortest pair accepted is 5 and
            // 6.
            if (!whole(6, 3600, o.max_dur))
                return 1;
        } else if (a == "--vertical") {
            o.vertical = true;
        } else if (a == "--local") {
            local = true;
        } else if (a == "--gemini") {
            o.provider = auto_cuts::PROVIDER_GEMINI;
        } else if (a == "--no-captions") {
            o.subtitles = false;
        } else if (a == "--caption-size") {
            // Lowercased first, so "Grande" is accepted; --model is compared as typed, so "Small"
            // is refused.
            o.subtitle_size = args[++i].toLower();
            if (!QStringList{"pequeno", "médio", "grande"}.contains(o.subtitle_size)) {
                cli::print_err("Erro: --caption-size espera pequeno, médio ou grande (recebeu \"" + args[i] + "\").\n");
                return 1;
            }
        } else if (a == "--model") {
            o.whisper_model = args[++i];
            if (!QStringList{"tiny", "base", "small", "medium", "large"}.contains(o.whisper_model)) {
                cli::print_err("Erro: modelo desconhecido \"" + o.whisper_model
                               + "\" (use tiny, base, small, medium ou large).\n");
                return 1;
            }
        } else if (a == "--output-dir") {
            // Made absolute here, so the engine gets a path that doesn't depend on the current
            // folder.
            o.output_dir = QFileInfo(args[++i]).absoluteFilePath();
        } else if (a.startsWith("--")) {
            cli::print_err("Erro: opção não reconhecida: " + a + "\n");
            return 1;
        } else if (file.isEmpty()) {
            file = a;
        } else {
            cli::print_err("Erro: informe um vídeo só (recebeu também \"" + a + "\").\n");
            return 1;
        }
    }
    if (file.isEmpty()) {
        cli::print_err("Erro: informe o vídeo a cortar.\n");
        return 1;
    }
    if (!QFileInfo(file).isFile()) {
        cli::print_err("Erro: arquivo não encontrado: " + file + "\n");
        return 1;
    }
    // Checked after the loop because the two options may come in either order and either may keep
    // its default: with the documented maximum of 90, "--min 90" alone is rejected.
    if (o.min_dur >= o.max_dur) {
        cli::print_err("Erro: --min precisa ser menor que --max.\n");
        return 1;
    }
    // Tested on the finished options, so the clash is found whichever flag came first.
    if (local && o.provider == auto_cuts::PROVIDER_GEMINI) {
        cli::print_err("Erro: --local e --gemini não combinam.\n");
        return 1;
    }
    // --local: no key, so the moments are chosen without AI as well.
    if (!local)
        o.api_key = config::get(settings::GEMINI_API_KEY).trimmed();

    AutoCuts cuts;
    // Declared after cuts, so the scope ends before the object its callback refers to is
    // destroyed.
    cli::InterruptScope ctrl_c([&] { cuts.cancel(); });
    // Guards error, paths and done, which the callbacks share with this function; after wait()
    // they are read without it.
    std::mutex mutex;
    std::optional<QString> error;
    QStringList paths;
    bool done = false;
    AutoCuts::Callbacks cb;
    cb.on_progress = [](const QString &m) { cli::print_err(m + "\n"); };
    cb.on_clip_done = [&](const auto_cuts::Clip &clip, int, int) {
        std::lock_guard lock(mutex);
        paths << clip.path;
        // Each clip as soon as it exists, so a later failure keeps them listed.
        cli::print_out(clip.path + "\n");
    };
    cb.on_done = [&](const QVector<auto_cuts::Clip> &, const QString &dir) {
        std::lock_guard lock(mutex);
        done = true;
        cli::print_err("✓ " + QString::number(paths.size()) + " cortes prontos! Pasta: " + dir + "\n");
    };
    cb.on_error = [&](const QString &message) {
        std::lock_guard lock(mutex);
        error = message;
    };
    cuts.process(QFileInfo(file).absoluteFilePath(), o, cb);
    cuts.wait();
    // A run succeeds only if on_done was called and no error was stored. If neither callback ran,
    // the fallback text stands in for the missing message.
    if (error || !done) {
        cli::print_err("Erro: " + error.value_or("o trabalho terminou sem resultado.") + "\n");
        return 1;
    }
    return 0;
}

#endif // KORTAVO_CLI_LIGHT

// In the light build run_cuts doesn't exist; the macro drops its name and puts
// run_in_media_program in its place, so this entry still compiles and its help stays available.
const cli::Registration cuts{{
    "cuts",
    "encontra os melhores momentos de um vídeo longo e gera cortes legendados",
    "Uso: kortavo-cli cuts VIDEO [--count N] [--vertical] [--local] [opções]\n\n"
    "Transcreve o vídeo, escolhe os melhores trechos (Gemini, com a API key das\n"
    "configurações, ou a seleção local sem IA) e grava cada corte com legendas em\n"
    "\"Cortes - NOME\" ao lado do vídeo. Mostra o caminho de cada corte assim que fica\n"
    "pronto; o andamento sai no stderr.\n\n"
    "Opções:\n"
    "  --count N           quantos cortes, de 1 a 10 (padrão 3)\n"
    "  --min S, --max S    duração de cada corte em segundos (padrão 30 a 90)\n"
    "  --vertical          formato vertical 9:16 (TikTok/Reels)\n"
    "  --local             escolhe os trechos sem IA (não usa a API key)\n"
    "  --gemini            transcreve com o Gemini em vez do Whisper local\n"
    "  --no-captions       sem legendas\n"
    "  --caption-size T    pequeno, médio (padrão) ou grande\n"
    "  --model M           modelo do Whisper: tiny, base, small (padrão), medium ou large\n"
    "  --output-dir D      grava os cortes em outra pasta\n",
    KORTAVO_CLI_PICTURES(run_cuts),
}};

} // namespace
