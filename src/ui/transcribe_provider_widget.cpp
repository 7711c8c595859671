/*
 * Lets the user pick who transcribes, keeps that choice in the config and shows whether a Gemini
 * key is stored. The constructor restores the stored choice before it connects the combo's signal,
 * so opening a screen neither writes the config nor calls the owner back. A later change is saved,
 * shows or hides the key box and then reaches the owner as a provider id. The key is not kept in
 * the widget but read from the config whenever its status is refreshed.
 */
#include "ui/transcribe_provider_widget.h"

#include "tools/config.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/status_line.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

// The label is what gets stored and looked up again, while the id is what the code compares.
// Rewording a label therefore makes a stored choice unknown, and the first entry is selected
// instead.
const QVector<QPair<QString, QString>> &TranscribeProviderWidget::PROVIDERS()
{
    static const QVector<QPair<QString, QString>> providers = {
        {"🤖 Gemini AI — melhor qualidade (online)", "gemini"},
        {"💻 Whisper local — funciona offline", "whisper"},
    };
    return providers;
}

TranscribeProviderWidget::TranscribeProviderWidget(QWidget *parent, std::function<void(const QString &)> on_change)
    : QFrame(parent), on_change_(std::move(on_change))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(widgets::field_label("Provedor de transcrição:", this));

    combo_ = new widgets::ElidedComboBox(this);
    for (const auto &p : PROVIDERS())
        combo_->addItem(p.first, p.second);
    combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo_->setMinimumContentsLength(12);
    const QString stored = config::get(settings::TRANSCRIBE_PROVIDER_LABEL, settings::PROVIDER_LABEL_DEFAULT);
    const int index = combo_->findText(stored);
    // findText gives -1 for a label that is not in the list; index 0 then selects Gemini.
    combo_->setCurrentIndex(index >= 0 ? index : 0);
    layout->addWidget(combo_);

    key_box_ = new QFrame(this);
    key_box_->setProperty("role", "keyBox");
    auto *box = new QVBoxLayout(key_box_);
    box->setContentsMargins(10, 8, 10, 8);
    box->setSpacing(4);
    box->addWidget(widgets::emoji_label("🔑 API key do Gemini", 11, true, key_box_));
    key_status_ = new StatusLine(key_box_, 10);
    key_status_->setMaximumWidth(210);
    box->addWidget(key_status_);
    key_button_ = widgets::outlined_button("Configurar / Trocar key", key_box_);
    key_button_->setFixedHeight(26);
    key_button_->setFont(theme::font(10));
    box->addWidget(key_button_);
    layout->addWidget(key_box_);

    refresh_key_status();
    // Set by hand because the signal that does this on later changes is not connected yet.
    key_box_->setVisible(get_provider() == "gemini");

    connect(key_button_, &QPushButton::clicked, this, &TranscribeProviderWidget::open_key_dialog);
    connect(combo_, &QComboBox::currentIndexChanged, this, [this] {
        try {
            config::set_value(settings::TRANSCRIBE_PROVIDER_LABEL, combo_->currentText());
        } catch (const std::exception &e) {
            // The choice still holds for this session; the screen's own
            // status line belongs to its job, so the main status bar says it.
            std::fprintf(stderr, "provider selector: %s\n", e.what());
            status_bus::publish("Erro: " + QString::fromUtf8(e.what()), status_bus::RED);
        }
        // Reads the combo, not the config, so the box follows the choice even when saving it
        // failed.
        key_box_->setVisible(get_provider() == "gemini");
        if (on_change_)
            on_change_(get_provider());
    });
}

QString TranscribeProviderWidget::get_provider() const
{
    return combo_->currentData().toString();
}

QString TranscribeProviderWidget::get_api_key()
{
    return config::get(settings::GEMINI_API_KEY).trimmed();
}

QString TranscribeProviderWidget::key_status_text(const QString &key)
{
    if (key.isEmpty())
        return "⚠️ não configurada";
    // A 20-character key shows ten of its characters, the first six and the last four. With 12 or
    // fewer, those ten would give away nearly all of it, so just the confirmation appears.
    if (key.size() > 12)
        return "✓ " + key.left(6) + "..." + key.right(4);
    return "✓ configurada";
}

void TranscribeProviderWidget::refresh_key_status()
{
    const QString key = get_api_key();
    key_status_->show_status(key_status_text(key), key.isEmpty() ? "orange" : "green");
}

void TranscribeProviderWidget::open_key_dialog()
{
    ui_utils::KeyDialogTexts texts;
    texts.title = "Configurar API key do Gemini";
    texts.heading = "API key do Gemini";
    texts.subtitle = "Usada por todas as ferramentas com IA.";
    texts.placeholder = "AIzaSy...";
    texts.size = QSize(500, 320);
    texts.allow_empty = true; // an empty key clears the stored one
    texts.close_delay_ms = 800;
    // Becomes null if the widget is destroyed before the dialog is done. Both the callback and the
    // code after ask_key test it before touching any member.
    QPointer<TranscribeProviderWidget> self(this);
    texts.on_saved = [self](const QString &) {
        if (self)
            self->refresh_key_status();
    };
    ui_utils::ask_key(this, "gemini", texts);
    if (self)
        refresh_key_status();
}
