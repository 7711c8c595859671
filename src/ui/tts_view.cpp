/*
 * Turns typed text into an audio file: generate() checks the input, stores key and voice, and
 * hands the job to the service. The service's callbacks post their widget changes back to the
 * screen, where finish() ends the run after success and failure alike. busy_ marks a run in
 * progress; it blocks a second one and keeps on_show() from changing the folder. shown_key_ lets
 * the screen tell a key copied from the config from one typed here but not yet saved.
 */
#include "ui/tts_view.h"

#include "tools/config.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/status_line.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

namespace {

const QString GENERATE_TEXT = QStringLiteral("🔊  Gerar áudio");
// Also compared with the status text when the timer in save_key() fires, so the message shown and
// the one tested have to be the same string.
const QString KEY_SAVED = QStringLiteral("✓ API key salva.");
constexpr int KEY_SAVED_MS = 2500;

QString output_dir_setting()
{
    return config::get(settings::TTS_OUTPUT_DIR, config::default_tts_output_dir());
}

// The eye is drawn as an icon: as button text the toolkit draws it small and
// in black and white. Its glyph stays readable as the accessible name.
void set_eye(QPushButton *button, const QString &glyph)
{
    button->setIcon(theme::emoji_icon(glyph, 16));
    button->setIconSize(QSize(16, 16));
    button->setAccessibleName(glyph);
}

} // namespace

// Builds the screen in two columns and fills it from the config. The outside actions are set
// first, as the button handlers and the event filter call them without testing for an empty
// function.
TTSView::TTSView(QWidget *parent, Navigate navigate)
    : View(parent), navigate_(std::move(navigate)), service_(std::make_unique<TTSService>())
{
    choose_folder = [](QWidget *owner, const QString &current) {
        return QFileDialog::getExistingDirectory(owner, "Pasta para salvar os áudios", current);
    };
    open_url = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    reveal = [](const QString &path) { ui_utils::reveal_in_explorer(path); };

    QHBoxLayout *columns = tool_screen_layout(this, "Texto → Voz", "Gere narração com vozes naturais usando Gemini TTS", navigate_);

    // Left: the text.
    QFrame *left = widgets::panel(this);
    auto *left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(16, 16, 16, 12);
    left_layout->setSpacing(8);
    auto *heading_row = new QHBoxLayout;
    auto *heading = new QLabel("Texto para narração", left);
    heading->setFont(theme::font(14, true));
    heading_row->addWidget(heading);
    heading_row->addStretch(1);
    auto *clear = widgets::outlined_button("Limpar", left);
    clear->setFixedSize(70, 28);
    connect(clear, &QPushButton::clicked, this, &TTSView::clear_text);
    heading_row->addWidget(clear);
    left_layout->addLayout(heading_row);
    text_ = new QPlainTextEdit(left);
    heading->setBuddy(text_);
    text_->setFont(theme::font(13));
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The sample text is set before textChanged is connected, so the count for it comes from the
    // explicit update_counter() call at the end.
    text_->setPlainText(QString::fromUtf8(SAMPLE_TEXT));
    connect(text_, &QPlainTextEdit::textChanged, this, &TTSView::update_counter);
    left_layout->addWidget(text_, 1);
    counter_ = widgets::muted_label({}, 11, left);
    counter_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    left_layout->addWidget(counter_);
    // The stretch factors 2 and 1 give the text about twice the share of spare width that the
    // settings get.
    columns->addWidget(left, 2);

    // Right: key, voice, folder, generate.
    auto column = widgets::settings_column("Configurações", 280, this);
    column.scroll->setMinimumWidth(280);
    QVBoxLayout *form = column.form;
    QWidget *panel = column.panel;

    auto *key_row = new QHBoxLayout;
    auto *key_caption = widgets::field_label("API key do Gemini:", panel);
    key_row->addWidget(key_caption);
    key_row->addStretch(1);
    auto *help = widgets::outlined_button("?  Como obter", panel);
    help->setFixedSize(110, 22);
    help->setFont(theme::font(10));
    connect(help, &QPushButton::clicked, this, [this] { show_help(); });
    key_row->addWidget(help);
    form->addLayout(key_row);

    key_ = new QLineEdit(panel);
    key_->setEchoMode(QLineEdit::Password);
    key_->setPlaceholderText("Cole sua API key aqui");
    key_caption->setBuddy(key_);
    // Kept exactly as read, untrimmed, because on_show() compares it with the entry's text to find
    // out whether the user has edited the key.
    shown_key_ = config::get(settings::GEMINI_API_KEY);
    key_->setText(shown_key_);
    form->addWidget(key_);

    auto *link = new QLabel(QStringLiteral("🔗  Abrir ") + tts::API_KEY_PAGE, panel);
    link->setProperty("role", "link");
    QFont link_font = theme::font(11);
    link_font.setUnderline(true);
    link->setFont(link_font);
    link->setCursor(Qt::PointingHandCursor);
    link->setTextInteractionFlags(Qt::NoTextInteraction);
    // A QLabel has no clicked signal, so the click is caught in eventFilter(), which recognizes
    // this label by the object name set below. Renaming one without the other leaves the link
    // dead.
    link->installEventFilter(this);
    link->setObjectName("apiKeyLink");
    form->addWidget(link);

    auto *save_row = new QHBoxLayout;
    auto *save = new QPushButton("Salvar", panel);
    save->setFixedSize(80, 28);
    connect(save, &QPushButton::clicked, this, &TTSView::save_key);
    save_row->addWidget(save);
    eye_ = widgets::outlined_button({}, panel);
    eye_->setFixedSize(32, 28);
    set_eye(eye_, "👁");
    connect(eye_, &QPushButton::clicked, this, &TTSView::toggle_key_visibility);
    save_row->addWidget(eye_);
    save_row->addStretch(1);
    form->addLayout(save_row);

    form->addWidget(widgets::separator(panel));
    form->addWidget(widgets::field_label("Voz:", panel));
    voice_ = new widgets::ElidedComboBox(panel);
    voice_->addItems(tts::VOICE_LABELS);
    voice_->setFixedWidth(240);
    // The config holds a bare voice name while the combo shows longer labels, so the name is
    // translated to an index.
    voice_->setCurrentIndex(voice_index(config::get(settings::TTS_VOICE, settings::TTS_VOICE_DEFAULT)));
    form->addWidget(voice_);

    form->addWidget(widgets::separator(panel));
    form->addWidget(widgets::field_label("Pasta de saída:", panel));
    folder_label_ = widgets::muted_label({}, 11, panel);
    folder_label_->setWordWrap(true);
    folder_label_->setMaximumWidth(220);
    form->addWidget(folder_label_);
    auto *change = widgets::outlined_button("Mudar pasta", panel);
    connect(change, &QPushButton::clicked, this, &TTSView::change_folder);
    form->addWidget(change);

    form->addWidget(widgets::separator(panel));
    generate_ = new QPushButton(GENERATE_TEXT, panel);
    generate_->setFixedHeight(42);
    generate_->setFont(theme::font(14, true));
    connect(generate_, &QPushButton::clicked, this, &TTSView::generate);
    form->addWidget(generate_);
    status_ = new StatusLine(panel, 11);
    status_->setWordWrap(true);
    status_->setMaximumWidth(240);
    form->addWidget(status_);
    play_ = widgets::outlined_button("▶  Tocar", panel);
    play_->setFixedHeight(32);
    connect(play_, &QPushButton::clicked, this, &TTSView::play);
    form->addWidget(play_);
    open_folder_ = widgets::outlined_button("📂  Abrir pasta", panel);
    open_folder_->setFixedHeight(32);
    connect(open_folder_, &QPushButton::clicked, this, &TTSView::open_folder);
    form->addWidget(open_folder_);
    // There is nothing to play or reveal until a run succeeds; the success callback shows both
    // buttons.
    play_->hide();
    open_folder_->hide();
    form->addStretch(1);
    columns->addWidget(column.scroll, 1);

    // Done last because it writes to the folder label, which has to exist by then.
    set_output_dir(output_dir_setting());
    update_counter();
}

TTSView::~TTSView() = default;

bool TTSView::eventFilter(QObject *watched, QEvent *event)
{
    // Acts on the release of any mouse button over the link. Returning true ends the handling of
    // that event; everything else goes on to the base class.
    if (watched->objectName() == "apiKeyLink" && event->type() == QEvent::MouseButtonRelease) {
        open_url(QUrl(tts::API_KEY_PAGE));
        return true;
    }
    return View::eventFilter(watched, event);
}

// Brings the folder and key up to date with the config. During a run the folder stays as it is,
// since that run was started with it. For the key, if "abc" was loaded and the entry still says
// "abc", it is replaced by the stored one; if the user has made it "abcd", it stays.
void TTSView::on_show()
{
    // The settings screen edits the same folder and key; show the ones in
    // force, but keep a key the user typed here and has not saved yet.
    if (!busy_)
        set_output_dir(output_dir_setting());
    if (key_->text() == shown_key_) {
        shown_key_ = config::get(settings::GEMINI_API_KEY);
        key_->setText(shown_key_);
    }
}

QString TTSView::short_path(const QString &path)
{
    return ui_utils::short_path(path, 40);
}

// Works on the wording alone: "API key" in this exact case, "401" anywhere, or "permission" in any
// case selects the fixed message. "HTTP 401" is thus replaced, while "timeout" comes back
// unchanged.
QString TTSView::error_message(const QString &error_text)
{
    if (error_text.contains("API key") || error_text.contains("401")
        || error_text.contains("PERMISSION", Qt::CaseInsensitive))
        return QStringLiteral("API key inválida. Verifique em ") + tts::API_KEY_PAGE;
    return error_text;
}

// Takes the first label that starts with the stored name. An empty name is skipped beforehand,
// because every string starts with an empty one and the first label would win.
int TTSView::voice_index(const QString &stored_voice)
{
    if (!stored_voice.isEmpty()) {
        for (int i = 0; i < tts::VOICE_LABELS.size(); ++i)
            if (tts::VOICE_LABELS[i].startsWith(stored_voice))
                return i;
    }
    // Used for an unknown name as well as for none. The number is a position in VOICE_LABELS, so
    // reordering that list means changing it here too.
    return 3; // Kore
}

// Leaves trailing line breaks out of the count: "abc" followed by two of them gives 3. QString
// counts UTF-16 units, so most emoji add two or more.
void TTSView::update_counter()
{
    QString text = text_->toPlainText();
    while (text.endsWith('\n'))
        text.chop(1);
    counter_->setText(QString::number(text.size()) + " caracteres");
}

void TTSView::clear_text()
{
    text_->clear();
    update_counter();
}

// Changes the folder for this session without writing the config. output_dir_ keeps the path as
// given, the form passed to the service; just the label is shortened, with the full path in its
// tooltip.
void TTSView::set_output_dir(const QString &dir)
{
    output_dir_ = dir;
    folder_label_->setText(short_path(QDir::toNativeSeparators(dir)));
    folder_label_->setToolTip(QDir::toNativeSeparators(dir));
}

// Reports a failed write on the status line itself, so callers need only decide whether to go on.
// save_key() and generate() stop on false, while change_folder() ignores it.
bool TTSView::save_setting(const char *key, const QString &value)
{
    try {
        config::set_value(key, value);
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tts: %s not saved: %s\n", key, e.what());
        status_->show_status("Erro: " + QString::fromUtf8(e.what()), "red");
        return false;
    }
}

// Stores the trimmed key and puts that same text back in the entry, so that on_show() sees an
// unedited key. An empty entry is accepted and stored as such, unlike in generate().
void TTSView::save_key()
{
    const QString key = key_->text().trimmed();
    if (!save_setting(settings::GEMINI_API_KEY, key))
        return;
    shown_key_ = key;
    key_->setText(shown_key_);
    status_->show_status(KEY_SAVED, "green");
    // The timer is bound to this view and the pointer guards the status line separately, so a late
    // shot does not touch a deleted widget.
    QPointer<StatusLine> status(status_);
    QTimer::singleShot(KEY_SAVED_MS, this, [status] {
        // Only the confirmation goes away, not a later message.
        if (status && status->text() == KEY_SAVED)
            status->show_status({}, "gray");
    });
}

void TTSView::toggle_key_visibility()
{
    // Holds the state before the click, so the echo mode and the glyph below both switch to its
    // opposite.
    const bool masked = key_->echoMode() == QLineEdit::Password;
    key_->setEchoMode(masked ? QLineEdit::Normal : QLineEdit::Password);
    set_eye(eye_, masked ? "🙈" : "👁");
}

void TTSView::change_folder()
{
    const QString dir = choose_folder(this, output_dir_);
    // An empty path is what the folder dialog returns when it is cancelled; the current folder
    // then stays.
    if (dir.isEmpty())
        return;
    // Used for this session even when it cannot be remembered.
    set_output_dir(dir);
    save_setting(settings::TTS_OUTPUT_DIR, dir);
}

// Starts one run from what is on screen, including a key typed but not saved. Each check returns
// before any state changes, so a refused start leaves the button enabled and the earlier result in
// place.
void TTSView::generate()
{
    if (busy_)
        return;
    const QString text = text_->toPlainText().trimmed();
    if (text.isEmpty()) {
        status_->show_status("Digite o texto primeiro.", "orange");
        return;
    }
    const QString key = key_->text().trimmed();
    if (key.isEmpty()) {
        status_->show_status("Cole e salve sua API key primeiro.", "orange");
        return;
    }
    // The key and the voice are saved before the request; when they cannot be,
    // the error stays on screen and nothing is sent.
    const QString voice = tts::LABEL_TO_VOICE.at(voice_->currentText());
    // The key is written first and a failure there skips the voice. If only the voice fails, the
    // key has already been stored.
    if (!save_setting(settings::GEMINI_API_KEY, key) || !save_setting(settings::TTS_VOICE, voice))
        return;
    shown_key_ = key;
    key_->setText(key);

    // Set before the service is called, so the state is already right when the first callback
    // arrives. From here on finish() has to run once, or the button stays disabled and later calls
    // return at once.
    busy_ = true;
    generate_->setEnabled(false);
    generate_->setText("⏳  Gerando...");
    // Hides the buttons of the previous result. last_result_ keeps its path until a new run
    // succeeds, so after a failure the buttons stay hidden although the path is still set.
    play_->hide();
    open_folder_->hide();

    // Every callback comes on the worker thread; it hops to this screen.
    service_->synthesize(
        text, voice, key, output_dir_,
        [this](const QString &progress) {
            ui::post(this, [progress](TTSView *v) { v->status_->show_status(progress, "gray"); });
        },
        [this](const QString &path) {
            // The history entry and the status bar message are made directly on the worker thread;
            // just the changes to this screen's members wait for the post.
            history::add("Texto → Voz", path);
            status_bus::publish("✓ Áudio gerado: " + QFileInfo(path).fileName(), status_bus::GREEN);
            ui::post(this, [path](TTSView *v) {
                // Set before the buttons appear, because play() and open_folder() read it.
                v->last_result_ = path;
                v->status_->show_status("✓ Salvo: " + QFileInfo(path).fileName(), "green");
                v->play_->show();
                v->open_folder_->show();
                v->finish();
            });
        },
        [this](const QString &error) {
            ui::post(this, [error](TTSView *v) {
                v->status_->show_status("Erro: " + error_message(error), "red");
                v->finish();
            });
        });
}

// Undoes what generate() did to the button and allows the next run. Both end callbacks call it
// inside their post, since it changes widgets.
void TTSView::finish()
{
    busy_ = false;
    generate_->setEnabled(true);
    generate_->setText(GENERATE_TEXT);
}

void TTSView::play()
{
    // The file may have been moved or deleted since it was made; the click then does nothing.
    if (!last_result_.isEmpty() && QFileInfo::exists(last_result_))
        open_url(QUrl::fromLocalFile(last_result_));
}

void TTSView::open_folder()
{
    // Checks the file rather than its folder, because reveal is given the path of the file itself.
    if (!last_result_.isEmpty() && QFileInfo::exists(last_result_))
        reveal(last_result_);
}

// Returns as soon as the window is shown, without waiting for it to close. The dialog deletes
// itself on closing, so the returned pointer is valid only until then; a caller that keeps it
// longer needs a QPointer.
QDialog *TTSView::show_help()
{
    auto *dialog = new QDialog(window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Como obter a API key do Gemini");
    dialog->setFixedSize(520, 440);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(8);
    auto *title = new QLabel("Como obter sua API key (grátis)", dialog);
    title->setFont(theme::font(18, true));
    layout->addWidget(title);
    layout->addWidget(widgets::muted_label("Leva menos de 1 minuto.", 12, dialog));

    const QStringList steps = {
        "Clique no botão abaixo pra abrir o Google AI Studio",
        "Faça login com sua conta do Google (qualquer Gmail serve)",
        "Clique em \"Create API Key\" (ou \"Criar chave de API\")",
        "Selecione um projeto, ou crie um novo se for sua primeira vez",
        "Copie a chave gerada (algo como AIzaSy...)",
        "Cole no campo \"API key do Gemini\" e clique em Salvar",
    };
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(8);
    // Puts number and text in separate grid columns, so a step that wraps continues under its own
    // text. The number is aligned to the top to stay beside the first line.
    for (int i = 0; i < steps.size(); ++i) {
        auto *number = new QLabel(QString::number(i + 1) + ".", dialog);
        number->setFont(theme::font(13, true));
        number->setProperty("role", "link");
        number->setFixedWidth(24);
        number->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto *text = new QLabel(steps[i], dialog);
        text->setFont(theme::font(12));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setMaximumWidth(440);
        grid->addWidget(number, i, 0);
        grid->addWidget(text, i, 1);
    }
    layout->addLayout(grid);
    layout->addWidget(widgets::separator(dialog));
    auto *tip = widgets::emoji_label(
        "💡 A API tem cota grátis generosa — dá pra gerar centenas de áudios por dia sem pagar nada.", 11, false, dialog);
    tip->setProperty("role", "muted");
    tip->setWordWrap(true);
    tip->setMaximumWidth(460);
    layout->addWidget(tip);
    layout->addStretch(1);

    auto *buttons = new QHBoxLayout;
    auto *open = new QPushButton("🔗  Abrir Google AI Studio", dialog);
    // Goes through the view's open_url, so a replacement set there applies to this button as well
    // as to the link.
    connect(open, &QPushButton::clicked, this, [this] { open_url(QUrl(tts::API_KEY_PAGE)); });
    buttons->addWidget(open);
    buttons->addStretch(1);
    auto *close = widgets::outlined_button("Fechar", dialog);
    close->setFixedWidth(100);
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    // Has to come before show(), as Qt does not apply a new modality to a window that is already
    // visible. Window modality blocks the parent window, not the whole application.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
    return dialog;
}
