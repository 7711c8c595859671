#pragma once

#include <QString>

#include <functional>
#include <vector>

#include "tools/gemini_client.h"
#include "tools/job_runner.h"

// Summaries of a PDF or text file by Gemini in one of three styles.
namespace pdf_summary {

struct Style {
    QString label;
    QString instruction; // placed first in the prompt
};
const std::vector<Style> &STYLES();
inline constexpr const char *DEFAULT_STYLE = "📋 Tópicos principais";

// The most extracted characters (code points) sent to the model.
inline constexpr qsizetype MAX_CHARS = 150000;

inline constexpr const char *TRUNCATED_NOTE = "(⚠️ Documento muito longo — resumo baseado no início.)";
inline constexpr const char *NO_TEXT_ERROR =
    "Não consegui extrair texto — o PDF pode ser escaneado (use a ferramenta OCR nesse caso).";

// The instruction of a style label; the default style's for an unknown label.
QString instruction(const QString &style_label);

// The text of a document: a ".pdf" (any case) page by page joined with line
// breaks, anything else read as UTF-8 with undecodable bytes dropped. Throws
// KortavoError when the file cannot be read.
QString extract_text(const QString &path);

// The first MAX_CHARS code points; `truncated` tells whether any were cut.
QString limit_text(const QString &text, bool *truncated);

// The style's instruction, an empty line, "Documento:", a line break, the text.
QString build_prompt(const QString &style_label, const QString &text);

// Extracts, limits and asks Gemini; the reply, followed for a truncated
// document by an empty line and TRUNCATED_NOTE. Blocking; throws KortavoError.
QString summarize(const QString &api_key, const QString &path, const QString &style_label,
                  const gemini_client::Progress &progress = {}, const gemini_client::Sleeper &sleeper = {});

} // namespace pdf_summary

// Runs one summary at a time on the job runner; the callbacks run on its
// worker thread and exactly one of on_done / on_error ends the job (a
// cancelled one with on_error("Operação cancelada.")).
class PdfSummarizer {
public:
    using TextCallback = std::function<void(const QString &text)>;

    PdfSummarizer() = default;
    PdfSummarizer(const PdfSummarizer &) = delete;
    PdfSummarizer &operator=(const PdfSummarizer &) = delete;
    // Cancels a summary still running (its request is abandoned) and joins it.
    ~PdfSummarizer();

    void summarize(const QString &api_key, const QString &path, const QString &style_label, TextCallback on_progress,
                   TextCallback on_done, TextCallback on_error);
    void cancel();
    void wait();

    // How quota waits sleep; tests make them instant. Unset, they are
    // interruptible waits on the job's token.
    void set_sleeper(gemini_client::Sleeper sleeper) { sleeper_ = std::move(sleeper); }

private:
    gemini_client::Sleeper sleeper_;
    JobRunner runner_; // last: its jobs end before the rest goes away
};
