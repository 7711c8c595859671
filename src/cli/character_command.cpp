/*
 * Implements the characters command: listing saved characters, printing the images of one, picking
 * sharp frames from a video, and creating or deleting a character. run_characters looks at the
 * first word and passes control to a subcommand or handles the case itself. It also holds the one
 * try block, so the subcommands let exceptions travel up to it. Image paths and listings go to
 * standard output, while progress and errors go to standard error. The working code is compiled
 * only without KORTAVO_CLI_LIGHT; the help text and the registration remain in both builds.
 */
#include "cli/command.h"

#include "tools/character_creator.h"
#include "tools/character_store.h"
#include "tools/config.h"
#include "tools/error_text.h"
#include "tools/settings_keys.h"

#include <QFileInfo>
#include <QMap>

namespace {

const QString CHARACTERS_USAGE =
    "Uso: kortavo-cli characters [NOME]\n"
    "     kortavo-cli characters frames VIDEO [--count N]\n"
    "     kortavo-cli characters create NOME (--video VIDEO | FOTO...) [--angles LISTA] [--expressions LISTA]\n"
    "     kortavo-cli characters delete NOME\n\n"
    "Os personagens do Criador de Personagem.\n"
    "  (sem argumentos)  lista os personagens salvos (nome da pasta e número de imagens)\n"
    "  NOME              imprime os caminhos das imagens desse personagem, as referências primeiro\n"
    "  frames VIDEO      escolhe os frames mais nítidos e bem espalhados do vídeo (padrão 6)\n"
    "                    e imprime os caminhos, o mais nítido primeiro\n"
    "  create NOME       cria (ou refaz) o personagem a partir dos frames de --video ou de até 6 fotos,\n"
    "                    gerando as poses com o Nano Banana (chave Gemini); imprime as imagens geradas\n"
    "  delete NOME       apaga o personagem e todas as imagens dele\n\n"
    "Opções de create:\n"
    "  --angles LISTA       ângulos separados por vírgula: frente, 3/4 esquerda, 3/4 direita, perfil\n"
    "                       (padrão: todos; vazio: nenhum)\n"
    "  --expressions LISTA  expressões separadas por vírgula: sorrindo, sério, surpreso, falando\n"
    "                       (padrão: todas; vazio: nenhuma)\n\n"
    "O andamento sai na saída de erro. A chave Gemini vem das configurações do aplicativo.\n";

#ifndef KORTAVO_CLI_LIGHT

// Takes the raw message, because apikey_provider() inspects the text before clean_error() has
// changed it. A message about a key gets a second line saying where to store it.
int fail(const QString &message)
{
    cli::print_err("Erro: " + error_text::clean_error(message) + "\n");
    if (error_text::apikey_provider(message))
        cli::print_err("Salve a chave no aplicativo, em ⚙️ Configurações.\n");
    return 1;
}

void progress(const QString &line)
{
    cli::print_err(line + "\n");
}

// Keeps three cases apart: option absent (nullopt, meaning the default set), present but empty (an
// empty list, meaning none), and a list of labels. For example "frente, perfil," gives "frente"
// and "perfil": spaces are trimmed and blank parts dropped.
std::optional<QStringList> list_option(const QMap<QString, QString> &options, const QString &name)
{
    if (!options.contains(name))
        return std::nullopt;
    QStringList labels;
    for (const QString &label : options.value(name).split(',', Qt::SkipEmptyParts))
        if (!label.trimmed().isEmpty())
            labels << label.trimmed();
    return labels;
}

// Returns the first label that is not in the table, or an empty string when all are known or the
// option is absent. The empty result is unambiguous because list_option() drops blank labels. The
// comparison is exact, so "Frente" does not match "frente".
template <typename Table>
QString unknown_label(const std::optional<QStringList> &labels, const Table &table)
{
    if (!labels)
        return {};
    for (const QString &label : *labels) {
        bool found = false;
        for (const auto &pose : table)
            found = found || label == QString::fromUtf8(pose.label);
        if (!found)
            return label;
    }
    return {};
}

int run_frames(const QStringList &args)
{
    QStringList words;
    QMap<QString, QString> options;
    if (!cli::parse_words_and_options(args, {"--count"}, {}, words, options))
        return 1;
    if (words.size() != 1)
        return fail("use kortavo-cli characters frames VIDEO [--count N].");
    bool ok = true;
    // The default goes through the same conversion as a typed value, so one range check covers
    // both.
    const int count = options.value("--count", QString::number(character_creator::DEFAULT_FRAMES)).toInt(&ok);
    if (!ok || count < 1 || count > 24)
        return fail("--count precisa de um número de 1 a 24.");
    if (!QFileInfo(words.first()).isFile())
        return fail("arquivo não encontrado: " + words.first());
    // Paths are printed in the order they are returned, which the help promises to be sharpest
    // first.
    for (const QString &path :
         character_creator::extract_best_frames(words.first(), count, character_creator::DEFAULT_SAMPLES, progress))
        cli::print_out(path + "\n");
    return 0;
}

// Everything that can be checked locally is checked before the frames are extracted and the
// generation starts. The order matters: the name is taken off the word list first, so what remains
// are the photos.
int run_create(const QStringList &args)
{
    QStringList words;
    QMap<QString, QString> options;
    if (!cli::parse_words_and_options(args, {"--video", "--angles", "--expressions"}, {}, words, options))
        return 1;
    if (words.isEmpty() || words.first().trimmed().isEmpty())
        return fail("Dê um nome ao personagem.");
    const QString name = words.takeFirst();
    const auto angles = list_option(options, "--angles");
    const auto expressions = list_option(options, "--expressions");
    if (const QString bad = unknown_label(angles, character_creator::ANGLES); !bad.isEmpty())
        return fail("ângulo desconhecido: " + bad);
    if (const QString bad = unknown_label(expressions, character_creator::EXPRESSIONS); !bad.isEmpty())
        return fail("expressão desconhecida: " + bad);
    // Catches the case where both lists are given but empty; with either option absent, its
    // default set still supplies poses.
    if (character_creator::_poses(angles, expressions).empty())
        return fail("Escolha pelo menos um ângulo ou expressão.");
    // Exactly one source is allowed, and the comparison refuses both other cases: video and photos
    // gives true == true, neither gives false == false.
    if (options.contains("--video") == !words.isEmpty())
        return fail("Adicione um vídeo (--video) ou fotos da pessoa, um dos dois.");
    for (const QString &photo : words)
        if (!QFileInfo(photo).isFile())
            return fail("arquivo não encontrado: " + photo);
    const QString key = config::get(settings::GEMINI_API_KEY).trimmed();
    // The bracketed tag is part of the raw text that fail() hands to clean_error() and
    // apikey_provider().
    if (key.isEmpty())
        return fail("[APIKEY:gemini] Configure a chave Gemini em ⚙️ Configurações.");

    // Photos beyond MAX_PHOTOS are left out, though all of them had to exist. With --video the
    // word list is empty here, and refs is filled from the frames instead.
    QStringList refs = words.mid(0, character_creator::MAX_PHOTOS);
    if (options.contains("--video")) {
        if (!QFileInfo(options.value("--video")).isFile())
            return fail("arquivo não encontrado: " + options.value("--video"));
        refs = character_creator::extract_best_frames(options.value("--video"), character_creator::DEFAULT_FRAMES,
                                                      character_creator::DEFAULT_SAMPLES, progress);
        cli::print_err(QString("✓ %1 frames do rosto extraídos.\n").arg(refs.size()));
    }
    const auto meta = character_creator::create_character(key, name, refs, angles, expressions, progress);
    int count = 0;
    // Falls back to an empty array if the result has no images entry, so the count is then 0. The
    // count comes from the entries returned, not from the poses requested.
    for (const auto &image : meta.value("images", json_file::Json::array())) {
        cli::print_out(QString::fromStdString(image.value("path", "")) + "\n");
        ++count;
    }
    cli::print_err(QString("✓ Personagem '%1' criado com %2 imagens!\n")
                       .arg(QString::fromStdString(meta.value("name", "")))
                       .arg(count));
    return 0;
}

// The words frames, create and delete are tested before names, so as a first argument they are
// read as subcommands. Without arguments the saved characters are listed.
int run_characters(const QStringList &args)
{
    try {
        if (!args.isEmpty() && args.first() == "frames")
            return run_frames(args.mid(1));
        if (!args.isEmpty() && args.first() == "create")
            return run_create(args.mid(1));
        if (!args.isEmpty() && args.first() == "delete") {
            if (args.size() != 2)
                return fail("use kortavo-cli characters delete NOME.");
            // Looked up beforehand so that an unknown name is reported as such and not as a
            // deletion that did nothing.
            if (!character_store::_find_character(args[1]))
                return fail("personagem não encontrado: " + args[1]);
            character_store::delete_character(args[1]);
            // The lookup is repeated because this is how a failed deletion is noticed: a character
            // that can still be found was not removed.
            if (character_store::_find_character(args[1]))
                return fail("não foi possível apagar o personagem " + args[1] + ".");
            cli::print_err("✓ Personagem '" + args[1] + "' excluído.\n");
            return 0;
        }
        // One plain word is a name; two or more words, or an unknown option, get the help text.
        if (args.size() > 1 || (args.size() == 1 && args.first().startsWith("--")))
            return fail("use kortavo-cli characters [NOME].\n\n" + CHARACTERS_USAGE);
        if (args.size() == 1) {
            if (!character_store::_find_character(args.first()))
                return fail("personagem não encontrado: " + args.first());
            for (const QString &path : character_store::character_images(args.first()))
                cli::print_out(path + "\n");
            return 0;
        }
        const auto list = character_store::list_characters();
        // Having no characters is not an error: the hint goes to standard error, standard output
        // stays empty and the status is 0.
        if (list.empty()) {
            cli::print_err("Nenhum personagem salvo. Crie um no 'Criador de Personagem'.\n");
            return 0;
        }
        // One line per character, with a tab between folder and count so that scripts can split
        // it. The folder printed is the name the other forms of the command take.
        for (const auto &c : list)
            cli::print_out(QString("%1\t%2 imagens\n").arg(c.folder).arg(c.image_count()));
        return 0;
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

#endif // KORTAVO_CLI_LIGHT

// run_characters does not exist when KORTAVO_CLI_LIGHT is defined, so it is named only through the
// macro. CHARACTERS_USAGE stays outside the guard because it is needed here in both builds.
const cli::Registration characters_command{{
    "characters",
    "personagens salvos: listar, criar a partir de um vídeo ou fotos, apagar",
    CHARACTERS_USAGE,
    KORTAVO_CLI_PICTURES(run_characters),
}};

} // namespace
