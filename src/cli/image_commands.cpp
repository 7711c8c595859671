/*
 * Compresses batches of images and recolours single ones from the command line. Each handler walks
 * its arguments from left to right and checks them all before it processes an image, then hands
 * the work to ImageOptimizer or ImageRecolor and turns the outcome into output and an exit status.
 * take_value and to_int print their own errors, so a handler just returns 1 when they give
 * nothing. The handlers are compiled only without KORTAVO_CLI_LIGHT, but both commands are
 * registered in either build.
 */
#include "cli/command.h"

#include "tools/error.h"
#include "tools/format.h"
#include "tools/image_optimizer.h"
#include "tools/image_recolor.h"

#include <QFileInfo>

#include <optional>

namespace {

#ifndef KORTAVO_CLI_LIGHT

// The value after an option, or nothing (with the error printed).
std::optional<QString> take_value(const QStringList &args, int &i)
{
    if (i + 1 >= args.size()) {
        cli::print_err("Erro: " + args[i] + " precisa de um valor.\n");
        return std::nullopt;
    }
    // Advances the caller's index, so its loop does not read the value again as a file or an
    // option. The value is taken as it stands, even if it begins with dashes.
    return args[++i];
}

// Accepts low and high themselves. Text that is empty, not a number or too large for an int leaves
// ok false and gets the same error as a number out of range.
std::optional<int> to_int(const QString &text, const QString &option, int low, int high)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < low || v > high) {
        // The user's text is filled in last, so a %2 inside it cannot be taken for a placeholder.
        cli::print_err(QString("Erro: %1 espera um número de %2 a %3 (recebeu \"%4\").\n").arg(option).arg(low).arg(high).arg(text));
        return std::nullopt;
    }
    return v;
}

// Leaves out the custom preset because --preset refuses it as well, so the error message offers
// only names that work.
QString preset_names()
{
    QStringList names;
    for (const auto &p : image_optimizer::PRESETS)
        if (!p.custom)
            names << p.cli_name;
    return names.join("|");
}

// Options take effect in the order given, and the final settings apply to every file, including
// those named before an option. A preset followed by --quality 70 keeps the preset's size and
// format; with --quality 70 first, the preset overwrites the 70.
int run_compress(const QStringList &args)
{
    // The screen's default: the "Web / WhatsApp" preset.
    const auto &first = image_optimizer::PRESETS.front();
    // These come from the first entry of PRESETS, so reordering that list changes what a call
    // without options does.
    int quality = first.quality, max_side = first.max_side;
    QString format = first.format;
    QStringList files;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == "--preset") {
            const auto v = take_value(args, i);
            if (!v)
                return 1;
            // Names must match exactly, in the same case, and the custom preset is passed over
            // even if its name fits.
            const auto it = std::find_if(image_optimizer::PRESETS.begin(), image_optimizer::PRESETS.end(),
                                         [&](const auto &p) { return !p.custom && p.cli_name == *v; });
            if (it == image_optimizer::PRESETS.end()) {
                cli::print_err("Erro: preset desconhecido \"" + *v + "\" (use " + preset_names() + ").\n");
                return 1;
            }
            quality = it->quality;
            max_side = it->max_side;
            format = it->format;
        } else if (a == "--quality") {
            const auto v = take_value(args, i);
            // Without a value take_value has already printed its error; skipping to_int then
            // avoids a second message.
            const auto q = v ? to_int(*v, a, 1, 100) : std::nullopt;
            if (!q)
                return 1;
            quality = *q;
        } else if (a == "--max-side") {
            const auto v = take_value(args, i);
            // Zero is valid here, unlike for --quality: it stands for keeping the original size.
            const auto m = v ? to_int(*v, a, 0, 65500) : std::nullopt;
            if (!m)
                return 1;
            max_side = *m;
        } else if (a == "--format") {
            const auto v = take_value(args, i);
            if (!v)
                return 1;
            // Lower-cased before the test, so WEBP works as well as webp.
            const QString f = v->toLower();
            if (f != "auto" && f != "jpeg" && f != "png" && f != "webp") {
                cli::print_err("Erro: --format aceita auto, jpeg, png ou webp.\n");
                return 1;
            }
            format = f;
        } else if (a.startsWith("--")) {
            cli::print_err("Erro: opção não reconhecida: " + a + "\n");
            return 1;
        } else if (!image_optimizer::is_supported(a)) {
            // An unsupported file is skipped instead of ending the run, so a shell wildcard over a
            // mixed folder still works. If nothing remains, the check after the loop reports it.
            cli::print_err("Ignorado (formato não suportado): " + a + "\n");
        } else if (!files.contains(a)) {
            // A path given twice is compressed once. The comparison is on the text, so a.jpg and
            // ./a.jpg count as two files.
            files << a;
        }
    }
    if (files.isEmpty()) {
        cli::print_err("Erro: nenhuma imagem para comprimir (jpg, jpeg, png, webp, bmp, tif, tiff).\n");
        return 1;
    }

    // Set by the error callback and returned right after _run, so this function relies on _run
    // having made its callbacks by the time it returns.
    int status = 0;
    ImageOptimizer optimizer;
    optimizer._run(
        files, quality, format, max_side, [](const QString &text) { cli::print_err(text + "\n"); },
        [](const std::vector<image_optimizer::Result> &results) {
            std::int64_t before = 0, after = 0;
            QString out;
            for (const auto &r : results) {
                before += r.original_size;
                after += r.new_size;
                // The three strings are filled in by one arg() call, which leaves a percent sign
                // in a file name alone.
                out += QString("%1\t%2 → %3\n").arg(r.dst, format::fmt_bytes(r.original_size), format::fmt_bytes(r.new_size));
            }
            // Share saved over the whole batch, not an average of the images. 4000 bytes before
            // and 1000 after give 100 * (1 - 0.25) = 75.0; the result is negative if the files
            // grew. The test avoids dividing by zero when there are no results.
            const double reduction = before > 0 ? 100.0 * (1.0 - static_cast<double>(after) / before) : 0.0;
            out += QString("✓ %1 imagem(ns): %2 → %3  (redução: %4%)\n")
                       .arg(results.size())
                       .arg(format::fmt_bytes(before), format::fmt_bytes(after))
                       .arg(reduction, 0, 'f', 1);
            cli::print_out(out);
        },
        [&status](const QString &message) {
            cli::print_err("Erro: " + message + "\n");
            status = 1;
        });
    return status;
}

// Needs one input image and one mode. Arguments are checked before the image is read, and a second
// file is refused instead of replacing the first.
int run_recolor(const QStringList &args)
{
    QString input, output, mode;
    // Passed to process() in every mode, so these defaults fill in what the mode does not set:
    // --tint leaves source black, and --invert leaves both as they are.
    QColor target(255, 255, 255), source(0, 0, 0);
    int tolerance = 10;
    // Prints the error and still returns the invalid colour, so a caller only has to test
    // isValid().
    auto colour = [](const QString &text) {
        const QColor c = image_recolor::hex_to_rgb(text);
        if (!c.isValid())
            cli::print_err("Erro: cor inválida \"" + text + "\" (use #RRGGBB).\n");
        return c;
    };
    // Repeating the same mode is allowed, and its later colours then replace the earlier ones; a
    // different second mode is refused.
    auto set_mode = [&mode](const QString &m) {
        if (!mode.isEmpty() && mode != m) {
            cli::print_err("Erro: escolha só um modo: --tint, --replace ou --invert.\n");
            return false;
        }
        mode = m;
        return true;
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == "--tint") {
            const auto v = take_value(args, i);
            // The tests run from left to right and stop at the first failure, so one message is
            // printed at most. The colour is assigned before it is tested.
            if (!v || !set_mode(image_recolor::MODE_TINT) || !(target = colour(*v)).isValid())
                return 1;
        } else if (a == "--replace") {
            // Both colours must follow the option. With --replace at index 1 of three arguments, 1
            // + 2 >= 3 holds and the call is refused; with four arguments it passes.
            if (i + 2 >= args.size()) {
                cli::print_err("Erro: --replace precisa de duas cores: DE PARA.\n");
                return 1;
            }
            // The order is guaranteed by ||: the first ++i reads the colour to be replaced, the
            // second the new one.
            if (!set_mode(image_recolor::MODE_REPLACE) || !(source = colour(args[++i])).isValid()
                || !(target = colour(args[++i])).isValid())
                return 1;
        } else if (a == "--invert") {
            if (!set_mode(image_recolor::MODE_INVERT))
                return 1;
        } else if (a == "--tolerance") {
            const auto v = take_value(args, i);
            const auto t = v ? to_int(*v, a, 0, 50) : std::nullopt;
            if (!t)
                return 1;
            // Accepted in any mode and in any position, and passed on even when the mode is not
            // --replace.
            tolerance = *t;
        } else if (a == "-o" || a == "--output") {
            const auto v = take_value(args, i);
            if (!v)
                return 1;
            output = *v;
        } else if (a.startsWith("-")) {
            // One dash is enough to count as an option here, whereas compress looks for two. An
            // image called -x.png has to be given as ./-x.png.
            cli::print_err("Erro: opção não reconhecida: " + a + "\n");
            return 1;
        } else if (input.isEmpty()) {
            input = a;
        } else {
            cli::print_err("Erro: só uma imagem por vez (recebi também " + a + ").\n");
            return 1;
        }
    }
    if (input.isEmpty() || mode.isEmpty()) {
        cli::print_err("Erro: diga a imagem e o modo (--tint, --replace ou --invert). Veja kortavo-cli recolor --help.\n");
        return 1;
    }
    if (output.isEmpty()) {
        const QFileInfo info(input);
        // completeBaseName() drops only the last suffix, so /fotos/logo.v2.png becomes
        // /fotos/logo.v2_recolorida.png. The default is PNG whatever the input format.
        output = info.absolutePath() + "/" + info.completeBaseName() + "_recolorida.png";
    }
    try {
        // Processing and saving share one try, so either failure ends with status 1 and the output
        // path is printed only after save has returned.
        const QImage result = ImageRecolor::process(input, mode, target, source, tolerance, true);
        image_recolor::save(result, output);
    } catch (const KortavoError &e) {
        cli::print_err("Erro: " + e.text() + "\n");
        return 1;
    }
    cli::print_out(output + "\n");
    return 0;
}

#endif // KORTAVO_CLI_LIGHT

// run_compress does not exist in a KORTAVO_CLI_LIGHT build, so it may be named here only through
// the KORTAVO_CLI_PICTURES macro. The preset figures in the text are typed by hand: a change to
// PRESETS has to be repeated here.
const cli::Registration compress{{
    "compress",
    "comprime imagens (JPEG progressivo, WebP, PNG)",
    "Uso: kortavo-cli compress ARQUIVOS... [--preset web|email|backup|original]\n"
    "                          [--quality Q] [--max-side N] [--format auto|jpeg|png|webp]\n\n"
    "Grava cada imagem ao lado da original como NOME_otimizado.EXT.\n\n"
    "Opções:\n"
    "  --preset P     web (80, 1920 px, WebP; padrão), email (82, 2048 px, JPEG),\n"
    "                 backup (90, 2560 px, formato original), original (92, sem redimensionar)\n"
    "  --quality Q    qualidade de 1 a 100 (não muda o PNG)\n"
    "  --max-side N   maior lado em pixels; 0 mantém o tamanho (nunca amplia)\n"
    "  --format F     auto mantém o formato (bmp/tif viram JPEG), ou jpeg, png, webp\n"
    "As opções valem na ordem em que aparecem: um preset seguido de --quality muda só a qualidade.\n"
    "Saída: uma linha por imagem (arquivo, tamanho antes → depois) e o total. Andamento na saída de erro.\n",
    KORTAVO_CLI_PICTURES(run_compress),
}};

// The examples quote the colours because a shell takes an unquoted # at the start of a word for a
// comment. The tolerance range and default repeat the values in run_recolor and must change with
// them.
const cli::Registration recolor{{
    "recolor",
    "muda as cores de uma imagem (tinta, substituir, inverter)",
    "Uso: kortavo-cli recolor ARQUIVO --tint '#RRGGBB' [-o SAIDA]\n"
    "     kortavo-cli recolor ARQUIVO --replace '#DE' '#PARA' [--tolerance T] [-o SAIDA]\n"
    "     kortavo-cli recolor ARQUIVO --invert [-o SAIDA]\n\n"
    "A transparência é mantida. SAIDA .png/.webp guarda a transparência; .jpg usa fundo branco.\n"
    "Sem -o, grava NOME_recolorida.png ao lado da original.\n\n"
    "Opções:\n"
    "  --tint COR           pinta todos os pixels visíveis com COR\n"
    "  --replace DE PARA    troca a cor DE por PARA\n"
    "  --tolerance T        0 a 50 (%), padrão 10, para --replace\n"
    "  --invert             inverte as cores\n"
    "  -o SAIDA             arquivo de saída\n",
    KORTAVO_CLI_PICTURES(run_recolor),
}};

} // namespace
