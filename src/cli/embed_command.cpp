/*
 * Stores the address and token of a video server, then uploads, lists and deletes videos there
 * from the command line. run_embed, reached through the static registration at the end, picks a
 * handler by the first word and passes it the remaining arguments. Upload, list and delete do
 * their server work inside run_job, which turns exceptions into a text that the handler reports
 * through fail. Results go to stdout, while progress and errors go to stderr, so a script can read
 * the output through a pipe.
 */
#include "cli/command.h"

#include "tools/config.h"
#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/http.h"
#include "tools/job_runner.h"
#include "tools/settings_keys.h"
#include "tools/video_embed.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

namespace {

// Has to stay above the registration at the end: objects in one file are initialised from top to
// bottom, and the registration reads this text at that time.
const QString EMBED_USAGE =
    "Uso:\n"
    "  kortavo-cli embed login URL             guarda o servidor e o token (lido da entrada)\n"
    "  kortavo-cli embed upload VÍDEO [--title T] [--web]\n"
    "  kortavo-cli embed list\n"
    "  kortavo-cli embed delete SLUG\n\n"
    "Hospeda vídeos no seu servidor kortavo-host e dá o código pra colar em\n"
    "qualquer site.\n\n"
    "upload   envia o vídeo (até 500 MB) e mostra, uma por linha, a página, o\n"
    "         link direto do MP4 e o código embed (iframe); o progresso sai no stderr\n"
    "  --title T  título do vídeo (opcional)\n"
    "  --web      converte antes pra um MP4 H.264/AAC que toca em qualquer navegador\n"
    "list     um vídeo por linha: slug, título, tamanho, data e página, separados por tab\n"
    "delete   exclui o vídeo do servidor (o embed para de funcionar nos sites)\n"
    "login    grava o endereço do servidor (ex.: https://videos.exemplo.com.br) e o\n"
    "         token da conta, lido da entrada padrão para não ficar no histórico do shell\n";

// Returns 1 so that a handler can report an error and leave with the exit status in one statement.
int fail(const QString &message)
{
    cli::print_err("Erro: " + message + "\n");
    return 1;
}

// Runs `work` as a job, so that Ctrl+C reaches FFmpeg and the transfer.
// Returns the failure's text, empty on success.
QString run_job(const std::function<void()> &work)
{
    // Written by the job and read only after wait() has returned, so the two never overlap.
    QString error;
    JobRunner runner;
    // Declared after runner and so destroyed first: its watcher calls runner.cancel() and must
    // have ended before runner goes away.
    cli::InterruptScope ctrl_c([&] { runner.cancel(); });
    runner.start([&](const CancelToken &) {
        try {
            work();
        } catch (const KortavoError &e) {
            error = e.text();
        } catch (const std::exception &e) {
            // The raw what() stays visible on stderr, while the text returned to the caller comes
            // from job::error_message.
            std::fprintf(stderr, "[embed] %s\n", e.what());
            error = job::error_message(e);
        }
    });
    runner.wait();
    return error;
}

// Checks the address before asking for the token, so a bad URL is refused before anything is
// pasted. Nothing is stored until both values have been accepted.
int run_login(const QStringList &args)
{
    if (args.size() != 1)
        return fail("diga o endereço do servidor.\n\n" + EMBED_USAGE);
    const QString url = args[0].trimmed();
    try {
        http::check_url(url.toStdString());
    } catch (const KortavoError &e) {
        return fail(e.text());
    }
    cli::print_err("Cole o token da conta e tecle Enter:\n");
    QTextStream in(stdin);
    // At the end of input readLine gives a null string, so a closed or empty stdin ends in the
    // same error as a blank line.
    const QString token = in.readLine().trimmed();
    if (token.isEmpty())
        return fail("nenhum token recebido.");
    try {
        config::set_value(settings::EMBED_SERVER_URL, url);
        config::set_value(settings::EMBED_TOKEN, token);
    } catch (const KortavoError &e) {
        return fail(e.text());
    }
    cli::print_err("✓ Servidor de vídeos configurado.\n");
    return 0;
}

int run_upload(const QStringList &args)
{
    QString path;
    QStringList rest;
    // The first word that is no option and does not follow --title is the path; the rest goes to
    // parse_options. With "--title Aula a.mp4 --web", Aula follows --title and stays in rest,
    // a.mp4 becomes the path, and rest ends as --title Aula --web. A second loose word also lands
    // in rest, where parse_options rejects it unless it is the value of --title.
    for (const QString &a : args) {
        if (path.isEmpty() && !a.startsWith("--") && (rest.isEmpty() || rest.back() != "--title"))
            path = a;
        else
            rest << a;
    }
    QMap<QString, QString> options;
    if (!cli::parse_options(rest, {"--title"}, {"--web"}, options))
        return 1;
    if (path.isEmpty())
        return fail("diga o vídeo a enviar.\n\n" + EMBED_USAGE);
    // isFile() is false for a folder as well as for a missing path.
    if (!QFileInfo(path).isFile())
        return fail("arquivo não encontrado: " + path);
    const QString title = options.value("--title").trimmed();

    nlohmann::json result;
    // Path of the converted copy. It stays empty without --web or when the conversion throws, so
    // the cleanup below can never remove the user's own video by way of it.
    QString web;
    const QString error = run_job([&] {
        QString sent = path;
        if (options.contains("--web")) {
            web = video_embed::optimize_for_web(path, [](const QString &m) { cli::print_err(m + "\n"); });
            sent = web;
        }
        cli::print_err("Enviando pro servidor...\n");
        // Starts at -1 so that 0% is printed too. After that a line appears only when the whole
        // percentage changes: 0.421 and 0.428 both become 42 and print once.
        int shown = -1;
        result = video_embed::upload(sent, title, [&](double fraction) {
            const int percent = static_cast<int>(fraction * 100);
            if (percent != shown) {
                shown = percent;
                cli::print_err(QString("Enviando: %1%\n").arg(percent));
            }
        });
    });
    // Done before the error check, so the converted copy also goes away when the upload fails or
    // is cancelled.
    if (!web.isEmpty())
        QFile::remove(web);
    if (!error.isEmpty())
        return fail(error);
    cli::print_err("✓ Vídeo no ar!\n");
    // A key absent from the answer prints as an empty line, so page, file and embed code keep
    // their places for a script that counts lines.
    for (const char *key : {"page", "file", "embed"})
        cli::print_out(QString::fromStdString(result.value(key, "")) + "\n");
    return 0;
}

int run_list(const QStringList &args)
{
    if (!args.isEmpty())
        return fail("list não recebe argumentos.");
    std::vector<video_embed::HostedVideo> videos;
    const QString error = run_job([&] { videos = video_embed::list_videos(); });
    if (!error.isEmpty())
        return fail("Não consegui listar: " + error_text::friendly_error(error));
    // An empty list is not an error: the note goes to stderr, stdout stays empty and the status is
    // 0.
    if (videos.empty())
        cli::print_err("Nenhum vídeo hospedado ainda.\n");
    // A video without a known size shows 0 MB, and ten characters are the length of a YYYY-MM-DD
    // date. All five strings go into one arg() call, so a title containing %1 is not taken for a
    // placeholder.
    for (const auto &v : videos)
        cli::print_out(QString("%1\t%2\t%3 MB\t%4\t%5\n")
                           .arg(v.slug, v.title, QString::number(v.size.value_or(0) / 1048576), v.created_at.left(10),
                                v.page));
    return 0;
}

// Deletes without asking for confirmation, so a blank slug is refused before the server is
// contacted. The slug is echoed on stdout only after success.
int run_delete(const QStringList &args)
{
    if (args.size() != 1 || args[0].trimmed().isEmpty())
        return fail("diga o slug do vídeo (veja kortavo-cli embed list).");
    const QString error = run_job([&] { video_embed::delete_video(args[0].trimmed()); });
    if (!error.isEmpty())
        return fail(error);
    cli::print_err("✓ Vídeo excluído do servidor.\n");
    cli::print_out(args[0].trimmed() + "\n");
    return 0;
}

int run_embed(const QStringList &args)
{
    // A call without an action is a mistake, so the usage goes to stderr with status 1; help that
    // was asked for goes to stdout with status 0.
    if (args.isEmpty() || args[0] == "--help" || args[0] == "-h") {
        (args.isEmpty() ? cli::print_err : cli::print_out)(EMBED_USAGE);
        return args.isEmpty() ? 1 : 0;
    }
    const QString action = args[0];
    const QStringList rest = args.mid(1);
    if (action == "upload")
        return run_upload(rest);
    if (action == "list")
        return run_list(rest);
    if (action == "delete")
        return run_delete(rest);
    if (action == "login")
        return run_login(rest);
    return fail("ação desconhecida: " + action + "\n\n" + EMBED_USAGE);
}

// Constructing this object before main runs adds the command to the registry, which is how main
// finds it by name.
const cli::Registration embed{{
    "embed",
    "hospeda vídeos no seu servidor kortavo-host e dá o código embed",
    EMBED_USAGE,
    run_embed,
}};

} // namespace
