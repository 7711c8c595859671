/*
 * Reduces a document to plain text, cuts it to a length limit and has Gemini summarise it in a
 * chosen style. pdf_summary::summarize is the whole chain: read, refuse an empty text, limit,
 * build the prompt, ask, and add a note when something was cut. PdfSummarizer runs that chain as a
 * job and waits for the previous one before starting the next. The style table and the PDF reader
 * are set up on first use and kept for the life of the program.
 */
#include "tools/pdf_summary.h"

#include "modules/pdf_module.h"
#include "platform/shared_library.h"
#include "tools/error.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cstdio>

namespace pdf_summary {

// The label is the key that instruction searches by, compared exactly, emoji included. A changed
// label must also change wherever it is used as a key, DEFAULT_STYLE among them.
const std::vector<Style> &STYLES()
{
    static const std::vector<Style> styles = {
        {"⚡ Resumo executivo (curto)",
         "Resuma este documento em PORTUGUÊS BRASILEIRO em no máximo 5 frases. Vá direto ao ponto: o que é, "
         "conclusões principais e o que fazer com isso."},
        {"📋 Tópicos principais", "Resuma este documento em PORTUGUÊS BRASILEIRO em formato de tópicos:\n"
                                  "**📌 Do que se trata** (1-2 frases)\n"
                                  "**🎯 Pontos principais** (bullets)\n"
                                  "**✅ Conclusões / decisões** (bullets, se houver)\n"
                                  "**🚀 Ações recomendadas** (bullets, se houver)"},
        {"📖 Resumo detalhado",
         "Faça um resumo detalhado deste documento em PORTUGUÊS BRASILEIRO, seção por seção, preservando dados e "
         "números importantes. Use títulos e bullets para organizar."},
    };
    return styles;
}

QString instruction(const QString &style_label)
{
    for (const Style &s : STYLES())
        if (s.label == style_label)
            return s.instruction;
    // The second call ends because DEFAULT_STYLE equals one of the labels in STYLES. Without that
    // match the function would call itself without end.
    return instruction(DEFAULT_STYLE);
}

namespace {

QString pdf_text(const QString &path)
{
    // Poppler is opened the first time a PDF is read.
    static SharedLibrary library(SharedLibrary::module_paths(pdf_module::FILE_NAME), "de PDF do Kortavo");
    // The entry point is called once, and the table of functions it returns serves every later
    // PDF. If loading throws, the static stays unset and the next call tries again.
    static const pdf_module::Functions *reader = library.function<const pdf_module::Functions *(*)()>(pdf_module::ENTRY)();
    const QString name = QFileInfo(path).fileName();
    QString text;
    // Both failures leave by an exception, so text is returned only after Ok. The messages name
    // the file without its folder.
    switch (reader->page_texts(path, &text)) {
    case pdf_module::Result::CannotOpen:
        throw KortavoError("Não consegui abrir o PDF \"" + name + "\" — o arquivo pode estar corrompido.");
    case pdf_module::Result::Locked:
        throw KortavoError("O PDF \"" + name + "\" é protegido por senha.");
    case pdf_module::Result::Ok:
        break;
    }
    return text;
}

QString plain_text(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "[pdf_summary] %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
        throw KortavoError("Não consegui abrir o arquivo \"" + QFileInfo(path).fileName() + "\".");
    }
    // Invalid sequences become U+0000 and are then dropped, so a stray byte
    // costs nothing of the text around it.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInvalidToNull);
    QString text = decoder.decode(file.readAll());
    // This also removes any U+0000 that the file really held.
    text.remove(QChar(0));
    return text;
}

} // namespace

QString extract_text(const QString &path)
{
    // A folder fails this test too and is reported as not found. After it, the name alone picks
    // the reader; the content is not examined.
    if (!QFileInfo(path).isFile())
        throw KortavoError("Arquivo não encontrado: " + QFileInfo(path).fileName());
    if (path.endsWith(".pdf", Qt::CaseInsensitive))
        return pdf_text(path);
    return plain_text(path);
}

QString limit_text(const QString &text, bool *truncated)
{
    // Set first, so that both early returns below leave the flag false.
    if (truncated)
        *truncated = false;
    if (text.size() <= MAX_CHARS) // UTF-16 units never undercount code points
        return text;
    qsizetype units = 0;
    qsizetype points = 0;
    // Walks whole characters: a surrogate pair moves units by two but points by one. A text of
    // 150001 units with one emoji has 150000 code points, so the loop ends at its very end and
    // nothing is cut. Because units only stops between characters, the cut below never splits a
    // pair.
    while (units < text.size() && points < MAX_CHARS) {
        const bool pair = text.at(units).isHighSurrogate() && units + 1 < text.size() && text.at(units + 1).isLowSurrogate();
        units += pair ? 2 : 1;
        ++points;
    }
    if (units >= text.size())
        return text;
    if (truncated)
        *truncated = true;
    return text.left(units);
}

QString build_prompt(const QString &style_label, const QString &text)
{
    return instruction(style_label) + "\n\nDocumento:\n" + text;
}

QString summarize(const QString &api_key, const QString &path, const QString &style_label,
                  const gemini_client::Progress &progress, const gemini_client::Sleeper &sleeper)
{
    if (progress)
        progress("Lendo documento...");
    const QString text = extract_text(path);
    // A scanned PDF without a text layer ends here, before any request is made.
    if (text.trimmed().isEmpty())
        throw KortavoError(NO_TEXT_ERROR);
    bool truncated = false;
    const QString used = limit_text(text, &truncated);
    QString reply = gemini_client::generate(api_key, build_prompt(style_label, used).toStdString(), progress, sleeper);
    if (truncated)
        reply += QString("\n\n") + TRUNCATED_NOTE;
    return reply;
}

} // namespace pdf_summary

PdfSummarizer::~PdfSummarizer()
{
    // Cancel before wait, so that closing does not last as long as the request still running.
    runner_.cancel();
    runner_.wait();
}

void PdfSummarizer::cancel()
{
    runner_.cancel();
}

void PdfSummarizer::wait()
{
    runner_.wait();
}

void PdfSummarizer::summarize(const QString &api_key, const QString &path, const QString &style_label,
                              TextCallback on_progress, TextCallback on_done, TextCallback on_error)
{
    wait(); // one summary at a time; the screen disables its button meanwhile
    // The job holds copies of the strings and callbacks, because the arguments are gone by the
    // time it runs. The sleeper is copied too, so the worker does not read the member.
    runner_.start(
        [=, sleeper = sleeper_](const CancelToken &) {
            QString reply;
            try {
                reply = pdf_summary::summarize(api_key, path, style_label, on_progress, sleeper);
            } catch (const KortavoError &) {
                throw;
            } catch (const std::exception &e) {
                // Never a library's English text on the screen.
                std::fprintf(stderr, "[pdf_summary] %s\n", e.what());
                throw KortavoError("Falha inesperada ao resumir o documento.");
            }
            // Kept outside the try block: only failures of the summary itself are reworded, not
            // those of the callback.
            if (on_done)
                on_done(reply);
        },
        std::move(on_error));
}
