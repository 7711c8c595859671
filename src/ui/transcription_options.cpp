/*
 * Groups the provider selector, the Whisper model and the language into one block that a screen
 * can query. The provider widget reports each change through a callback, which shows or hides the
 * model row. The getters read the combos directly, so they return the current selection and
 * nothing is cached here.
 */
#include "ui/transcription_options.h"

#include "tools/transcriber.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"

#include <QComboBox>
#include <QVBoxLayout>

const QVector<QPair<QString, QString>> &TranscriptionOptions::LANGUAGES()
{
    static const QVector<QPair<QString, QString>> languages = {
        {"Detectar automaticamente", ""}, {"Português", "pt"}, {"Inglês", "en"}, {"Espanhol", "es"}, {"Francês", "fr"},
    };
    return languages;
}

// The constructor looks up "small" as its preselection. Without that id findData gives -1, no
// model is selected and model_size() returns an empty string.
const QVector<QPair<QString, QString>> &TranscriptionOptions::MODEL_OPTIONS()
{
    static const QVector<QPair<QString, QString>> models = {
        {"Tiny — mais rápido", "tiny"}, {"Base", "base"},    {"Small — recomendado", "small"},
        {"Medium", "medium"},           {"Large — melhor precisão", "large"},
    };
    return models;
}

namespace {

QComboBox *compact_combo(QWidget *parent)
{
    auto *combo = new widgets::ElidedComboBox(parent);
    // Long labels elide instead of widening the fixed settings column.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(12);
    return combo;
}

} // namespace

TranscriptionOptions::TranscriptionOptions(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The lambda uses model_row_, which is still null at this point. That works because the
    // provider widget does not call back while it is being built, only on a later change of its
    // combo.
    provider_ = new TranscribeProviderWidget(this, [this](const QString &provider) {
        model_row_->setVisible(provider != Transcriber::PROVIDER_GEMINI);
    });
    layout->addWidget(provider_);

    // The model sits in a row of its own, so hiding it keeps its place above
    // the language.
    model_row_ = new QWidget(this);
    auto *model_layout = new QVBoxLayout(model_row_);
    model_layout->setContentsMargins(0, 0, 0, 0);
    model_layout->setSpacing(6);
    model_layout->addWidget(widgets::field_label("Modelo Whisper:", model_row_));
    model_ = compact_combo(model_row_);
    for (const auto &m : MODEL_OPTIONS())
        model_->addItem(m.first, m.second);
    model_->setCurrentIndex(model_->findData("small"));
    model_layout->addWidget(model_);
    layout->addWidget(model_row_);
    // The callback has not run for the restored provider, so the first state is applied here.
    model_row_->setVisible(provider_->get_provider() != Transcriber::PROVIDER_GEMINI);

    layout->addWidget(widgets::field_label("Idioma:", this));
    language_ = compact_combo(this);
    for (const auto &l : LANGUAGES())
        language_->addItem(l.first, l.second);
    layout->addWidget(language_);
}

QString TranscriptionOptions::provider() const
{
    return provider_->get_provider();
}

// Returns a size even while the row is hidden for Gemini, so it has a meaning only together with
// provider().
QString TranscriptionOptions::model_size() const
{
    return model_->currentData().toString();
}

// Turns an empty code into no value: "Português" gives "pt", while the detect entry gives nullopt.
std::optional<QString> TranscriptionOptions::language() const
{
    const QString code = language_->currentData().toString();
    return code.isEmpty() ? std::nullopt : std::optional<QString>(code);
}
