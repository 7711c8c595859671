/*
 * Makes a video from an idea in stages: a storyboard, a still per scene and, with --kling, a clip
 * per still and the final join. run_video_gen checks the options first, then drives one
 * VideoGenerator, starting a stage and waiting for it before reading what its callbacks stored.
 * The image and clip stages share batch_callbacks, which gathers results by scene number in a
 * BatchResult. A scene that fails drops out of the later stages but does not stop the others from
 * going on, and the exit code is then 1.
 */
#include "cli/command.h"

#include "tools/config.h"
#include "tools/error_text.h"
#include "tools/settings_keys.h"
#include "tools/video_gen.h"
#include "tools/video_generator.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMap>

#include <map>
#include <mutex>
#include <optional>

namespace {

// Kept as a constant because both the empty-idea error and the registration show it. It sits
// outside the conditional block since the registration needs it in a light build, and above the
// registration so that it is initialised first.
const QString VIDEO_GEN_USAGE =
    "Uso: kortavo-cli video-gen IDEIA [--scenes N] [--provider gemini|openai|claude] [--images gemini|openai]\n"
    "                           [--style TEXTO] [--kling]\n\n"
    "Transforma uma ideia em vídeo: a IA escreve o roteiro, desenha uma imagem por cena e,\n"
    "com --kling, anima cada imagem no Kling e junta os clipes num único MP4.\n\n"
    "Opções:\n"
    "  --scenes N       número de cenas pedido à IA (1 a 10; padrão 3)\n"
    "  --provider P     IA do roteiro: gemini (padrão), openai (ChatGPT) ou claude\n"
    "  --images P       IA das imagens: gemini (Nano Banana, padrão) ou openai (ChatGPT/DALL·E)\n"
    "  --style TEXTO    estilo visual desejado (cinematográfico, anime, 3D...)\n"
    "  --kling          anima as imagens no Kling e junta os clipes (pago por geração)\n\n"
    "Os arquivos vão para Documentos/Kortavo/Vídeos IA: cena_N.png, cena_N.mp4 e video_final_DATA.mp4.\n"
    "O andamento sai na saída de erro; os caminhos dos arquivos, um por linha, na saída padrão.\n"
    "Sai com 1 quando alguma etapa ou cena falhou (os arquivos feitos ficam e são listados).\n"
    "As chaves vêm das configurações do aplicativo (⚙️ Configurações).\n";

#ifndef KORTAVO_CLI_LIGHT

// The engines' messages are the user's text already; only the action markers go.
int fail(const QString &message)
{
    // Returns 1 in the end so that callers can write return fail(...) and leave with the failure
    // code.
    const QString clean = error_text::clean_error(message);
    cli::print_err("Erro: " + clean + "\n");
    // Looks at the raw message, since the markers have been taken out of clean.
    if (error_text::apikey_provider(message))
        cli::print_err("Salve a chave no aplicativo, em ⚙️ Configurações.\n");
    return 1;
}

QString out_path(const QString &name)
{
    return QString::fromStdString((video_gen::output_dir() / name.toStdString()).string());
}

// The shared state of one scene batch, filled on the worker thread.
struct BatchResult {
    // Guards the fields below while the worker runs. The command reads them without the lock,
    // which is sound only after engine.wait().
    std::mutex mutex;
    // Being ordered by scene number, it lists files in scene order even if they finish in another,
    // and the join relies on that order too.
    std::map<int, QString> made; // scene number → file
    // A failure of the whole batch; a failure of one scene only sets any_failed.
    std::optional<QString> error;
    bool any_failed = false;
};

// The callbacks keep a reference to result, so it has to outlive the batch. done_text is captured
// by copy because the callers pass a temporary that is gone once the call's full expression ends.
VideoGenerator::SceneCallbacks batch_callbacks(BatchResult &result, const QString &done_text)
{
    VideoGenerator::SceneCallbacks cb;
    cb.on_scene_progress = [](VideoGenerator::JobId, int n, const QString &line) {
        cli::print_err(QString("Cena %1: %2\n").arg(n).arg(line));
    };
    cb.on_scene_done = [&result, done_text](VideoGenerator::JobId, int n, const QString &path) {
        std::lock_guard lock(result.mutex);
        result.made[n] = path;
        cli::print_err(QString("Cena %1: %2\n").arg(n).arg(done_text));
    };
    cb.on_scene_error = [&result](VideoGenerator::JobId, int n, const QString &message) {
        std::lock_guard lock(result.mutex);
        // Only the fact is stored for the exit code; the message itself is printed right here.
        result.any_failed = true;
        cli::print_err(QString("Cena %1: Erro: %2\n").arg(n).arg(error_text::clean_error(message)));
    };
    cb.on_error = [&result](VideoGenerator::JobId, const QString &message) {
        std::lock_guard lock(result.mutex);
        result.error = message;
    };
    return cb;
}

int run_video_gen(const QStringList &args)
{
    QMap<QString, QString> options;
    QStringList words;
    if (!cli::parse_words_and_options(args, {"--scenes", "--provider", "--images", "--style"}, {"--kling"}, words,
                                      options))
        return 1;
    const QString idea = words.join(' ').trimmed();
    if (idea.isEmpty())
        return fail("escreva a ideia do vídeo.\n\n" + VIDEO_GEN_USAGE);
    bool ok = true;
    // toInt clears ok for text that is not a whole number, so "3.5" and "abc" are refused along
    // with 0 and 11.
    const int n_scenes = options.value("--scenes", "3").toInt(&ok);
    if (!ok || n_scenes < 1 || n_scenes > 10)
        return fail("--scenes precisa de um número de 1 a 10.");
    const QString provider = options.value("--provider", "gemini").toLower();
    if (provider != "gemini" && provider != "openai" && provider != "claude")
        return fail("IA do roteiro desconhecida: " + provider + " (use gemini, openai ou claude).");
    const QString image_provider = options.value("--images", "gemini").toLower();
    if (image_provider != "gemini" && image_provider != "openai")
        return fail("IA das imagens desconhecida: " + image_provider + " (use gemini ou openai).");
    const bool kling = options.contains("--kling");
    const QString access_key = config::get(settings::KLING_ACCESS_KEY).trimmed();
    const QString secret_key = config::get(settings::KLING_SECRET_KEY).trimmed();
    // Tested before any generation starts, so that missing Kling keys do not surface only after
    // the storyboard and images have been made.
    if (kling && (access_key.isEmpty() || secret_key.isEmpty()))
        return fail("Configure as chaves do Kling (Access + Secret) nas Configurações.");

    // The Claude key is filed under "anthropic", although the option's value is "claude". Keys are
    // passed on even when empty; this function does not check them.
    const video_gen::Keys keys = {
        {"gemini", config::get(settings::GEMINI_API_KEY)},
        {"openai", config::get(settings::OPENAI_API_KEY)},
        {"anthropic", config::get(settings::ANTHROPIC_API_KEY)},
    };
    // One engine serves all the stages, so the single interrupt scope below can cancel whichever
    // is running.
    VideoGenerator engine;
    cli::InterruptScope ctrl_c([&] { engine.cancel(); });

    // 1. The storyboard.
    std::mutex mutex;
    std::vector<video_gen::Scene> scenes;
    std::optional<QString> error;
    VideoGenerator::StoryboardCallbacks sb;
    sb.on_progress = [](VideoGenerator::JobId, const QString &line) { cli::print_err(line + "\n"); };
    sb.on_done = [&](VideoGenerator::JobId, const std::vector<video_gen::Scene> &s) {
        std::lock_guard lock(mutex);
        scenes = s;
    };
    sb.on_error = [&](VideoGenerator::JobId, const QString &message) {
        std::lock_guard lock(mutex);
        error = message;
    };
    engine.storyboard({idea, n_scenes, options.value("--style").trimmed(), provider, keys}, sb);
    engine.wait();
    // Leaving here on an error also means that error is still empty when the join reuses it
    // further down.
    if (error)
        return fail(*error);
    cli::print_err(QString("Roteiro pronto: %1 cena(s).\n").arg(scenes.size()));
    for (size_t i = 0; i < scenes.size(); ++i)
        cli::print_err(QString("  Cena %1: %2\n").arg(i + 1).arg(scenes[i].titulo));

    // 2. One still per scene.
    VideoGenerator::ImagesRequest images;
    images.provider = image_provider;
    images.keys = keys;
    for (size_t i = 0; i < scenes.size(); ++i) {
        // Scene numbers start at 1 while the vector starts at 0; they name the files and key the
        // results.
        const int n = static_cast<int>(i) + 1;
        // The third field stays empty, as there is no still yet; the clips request puts the
        // still's path there.
        images.scenes.push_back({n, scenes[i].image_prompt, {}, out_path(QString("cena_%1.png").arg(n))});
    }
    BatchResult stills;
    engine.images(std::move(images), batch_callbacks(stills, "✓ imagem pronta"));
    engine.wait();
    // Asked before the results are looked at, so an interrupted run ends with the cancel message
    // whatever the batch reported.
    if (ctrl_c.presses())
        return fail("Operação cancelada.");
    for (const auto &[n, path] : stills.made)
        cli::print_out(path + "\n");
    cli::print_err(QString("%1/%2 imagens geradas.\n").arg(stills.made.size()).arg(scenes.size()));
    // Comes after the listing, so the images finished before a batch error still reach stdout.
    if (stills.error)
        return fail(*stills.error);
    if (stills.made.empty())
        return 1;
    // Without --kling the stills are the result, and one failed scene is enough for exit code 1.
    if (!kling)
        return stills.any_failed ? 1 : 0;

    // 3. A clip per still, then the join.
    VideoGenerator::ClipsRequest clips;
    clips.access_key = access_key;
    clips.secret_key = secret_key;
    // Walks the stills that were made, not the scenes, so a scene without an image gets no clip.
    // If scene 2 of 3 failed, n is 1 and then 3, and the motion prompts come from scenes[0] and
    // scenes[2].
    for (const auto &[n, path] : stills.made) {
        const QString motion = scenes[static_cast<size_t>(n) - 1].motion_prompt;
        clips.scenes.push_back({n, motion, path, out_path(QString("cena_%1.mp4").arg(n))});
    }
    // A separate result, so the stills' any_failed survives for the final exit code.
    BatchResult made_clips;
    engine.clips(std::move(clips), batch_callbacks(made_clips, "✓ vídeo pronto"));
    engine.wait();
    if (ctrl_c.presses())
        return fail("Operação cancelada.");
    for (const auto &[n, path] : made_clips.made)
        cli::print_out(path + "\n");
    cli::print_err(QString("%1 clipe(s) gerado(s).\n").arg(made_clips.made.size()));
    if (made_clips.error)
        return fail(*made_clips.error);
    if (made_clips.made.empty())
        return 1;

    // Copied from the map in ascending scene number, which gives the order of the final video.
    QStringList clip_paths;
    for (const auto &[n, path] : made_clips.made)
        clip_paths << path;
    const QString final_path =
        out_path("video_final_" + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".mp4");
    std::optional<QString> joined;
    VideoGenerator::JoinCallbacks jc;
    jc.on_progress = [](VideoGenerator::JobId, const QString &line) { cli::print_err(line + "\n"); };
    jc.on_done = [&](VideoGenerator::JobId, const QString &path) {
        std::lock_guard lock(mutex);
        joined = path;
    };
    jc.on_error = [&](VideoGenerator::JobId, const QString &message) {
        std::lock_guard lock(mutex);
        error = message;
    };
    engine.join(clip_paths, final_path, jc);
    engine.wait();
    if (error)
        return fail(*error);
    cli::print_err("✓ Vídeo final pronto: " + QFileInfo(*joined).fileName() + "\n");
    // A single clip's path has already been printed in the list above, and the joined path is
    // added only when there are two or more.
    if (clip_paths.size() > 1)
        cli::print_out(*joined + "\n");
    // Groups as (a || b) ? 1 : 0. A final video that lacks a scene therefore still ends with 1.
    return stills.any_failed || made_clips.any_failed ? 1 : 0;
}

#endif // KORTAVO_CLI_LIGHT

const cli::Registration video_gen_command{{
    "video-gen",
    "gera um vídeo com IA a partir de uma ideia (roteiro, imagens e clipes do Kling)",
    VIDEO_GEN_USAGE,
    KORTAVO_CLI_PICTURES(run_video_gen),
}};

} // namespace
