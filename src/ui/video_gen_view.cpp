/*
 * Turns a typed idea into scene cards, then into stills, clips and one joined video. A click
 * handler collects a request from the widgets and the config, disables its button and hands the
 * request to an engine. The engine's callbacks come back through ui::post, and the widgets are
 * updated inside the posted closure. The steps feed one another through the cards: a still fills a
 * card's image, clips are made from cards with an image, and the join takes cards with a video. A
 * generation counter ties stills and clips to the storyboard they were started for.
 */
#include "ui/video_gen_view.h"

#include "tools/config.h"
#include "tools/history.h"
#include "tools/job_runner.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "tools/video_generator.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/video_gen_script_window.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/reference_strip.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/status_line.h"
#include "ui/widgets/thumbnail.h"

#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Idle captions are constants because they are needed twice: when the button is built, and again
// when a finished or failed job replaces the "⏳" text.
const char *STORYBOARD_TEXT = "✨  Gerar roteiro";
const char *IMAGES_TEXT = "🖼️  Gerar imagens (Nano Banana)";
const char *VIDEOS_TEXT = "🎥  Animar em vídeo (Kling)";
const char *JOIN_TEXT = "🎞️  Juntar clipes em 1 vídeo";
const char *NO_IMAGE_TEXT = "sem\nimagem";

// Scene files are named by scene number alone, so scene 2 maps to cena_2.png in the output folder
// on any run, and a later run targets the same path.
QString out_path(const QString &name)
{
    return QString::fromStdString((video_gen::output_dir() / name.toStdString()).string());
}

// Local time down to the second, most significant part first, so names built from it sort by time.
// Two calls within one second give the same text.
QString stamp()
{
    return QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss");
}

// Only the height is fixed here; the width is left to the layout unless the caller sets it, as the
// reference button does.
QPushButton *action_button(const QString &text, int height, int pixel_size, bool bold, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFixedHeight(height);
    button->setFont(theme::font(pixel_size, bold));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QFrame *box(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setProperty("role", "box");
    return frame;
}

// Maps the label shown in a combo box back to the id the engine is given, e.g. "Claude" to
// "claude". The match is exact. An unknown or empty label falls back to "gemini", an id present in
// both provider lists, so the result is usable with either.
QString id_of(const QVector<VideoGenView::Choice> &choices, const QString &label)
{
    for (const auto &c : choices)
        if (c.label == label)
            return c.id;
    return "gemini";
}

} // namespace

// The label is both what the user sees and the key id_of searches by, so labels within a list must
// stay unique. The list is built on the first call and lives until the program ends, which keeps
// the returned reference valid.
const QVector<VideoGenView::Choice> &VideoGenView::PROMPT_PROVIDERS()
{
    static const QVector<Choice> choices = {
        {"Gemini (grátis)", "gemini"}, {"ChatGPT", "openai"}, {"Claude", "claude"}};
    return choices;
}

const QVector<VideoGenView::Choice> &VideoGenView::IMAGE_PROVIDERS()
{
    static const QVector<Choice> choices = {{"Nano Banana (Gemini)", "gemini"}, {"ChatGPT (DALL·E)", "openai"}};
    return choices;
}

// Storyboard, media and join have an engine each, so cancelling the media work when a new
// storyboard arrives leaves the other two alone. The loader takes the small file jobs: history and
// characters.
VideoGenView::VideoGenView(QWidget *parent)
    : View(parent), loader_(std::make_unique<JobRunner>()), storyboarder_(std::make_unique<VideoGenerator>()),
      media_(std::make_unique<VideoGenerator>()), joiner_(std::make_unique<VideoGenerator>())
{
    // The dialogs and openers are replaceable functions, given their real versions first.
    // Cancelling this dialog returns an empty list, which add_references accepts and which adds
    // nothing.
    choose_references = [](QWidget *owner) {
        return QFileDialog::getOpenFileNames(owner, "Imagens dos personagens/produtos", QString(),
                                             "Imagens (*.png *.jpg *.jpeg *.webp);;Todos (*.*)");
    };
    choose_scene_image = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Imagem da cena", QString(),
                                            "Imagens (*.png *.jpg *.jpeg *.webp);;Todos (*.*)");
    };
    reveal = [](const QString &path) { ui_utils::reveal_in_explorer(path); };
    open_url = [](const QUrl &url) { QDesktopServices::openUrl(url); };

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 12, 12);
    layout->setSpacing(4);
    layout->addWidget(widgets::emoji_label("🎬 Gerar Vídeo com IA", 26, true, this));
    auto *subtitle_row = new QHBoxLayout;
    // The boxes below leave 12 pixels for their scroll bar: the button ends
    // where they do.
    subtitle_row->setContentsMargins(0, 0, 12, 0);
    subtitle_row->addWidget(
        widgets::muted_label("Sua ideia → roteiro (IA) → imagens (Nano Banana) → vídeo (Kling)", 13, this), 1);
    script_button_ = widgets::outlined_button("📜  Tenho o roteiro pronto (várias cenas)", this);
    script_button_->setFixedHeight(30);
    subtitle_row->addWidget(script_button_);
    layout->addLayout(subtitle_row);
    layout->addSpacing(8);

    // The title and subtitle stay outside the scroll area, so they remain in view while the boxes
    // and cards scroll.
    const auto area = widgets::vertical_scroll(this);
    QVBoxLayout *column = area.layout;
    column->setContentsMargins(0, 0, 12, 12);
    column->setSpacing(12);
    column->addWidget(build_idea_box(area.body));
    // The cards get a holder with a layout of its own. _render_scenes can then append and drop
    // cards without working out their position between the idea box and the media box.
    auto *cards_holder = new QWidget(area.body);
    cards_layout_ = new QVBoxLayout(cards_holder);
    cards_layout_->setContentsMargins(0, 0, 0, 0);
    cards_layout_->setSpacing(8);
    column->addWidget(cards_holder);
    media_box_ = build_media_box(area.body);
    // Hidden until there is a storyboard or a message to show. The status line lives inside this
    // box, so a message that may come before the first storyboard has to show the box as well.
    media_box_->hide();
    column->addWidget(media_box_);
    // The video service's name was missing from this sentence; it is Kling's API.
    auto *hint = widgets::muted_label(
        "💡 Roteiro e imagens usam sua chave Gemini (já configurada). O vídeo (Kling) usa a API do Kling, que é "
        "paga por geração. Pode legendar o resultado depois na ferramenta 'Legendar Vídeo'.",
        11, area.body);
    hint->setWordWrap(true);
    hint->setMaximumWidth(720);
    column->addWidget(hint);
    column->addStretch(1);
    layout->addWidget(area.scroll, 1);

    connect(script_button_, &QPushButton::clicked, this, &VideoGenView::_open_script_mode);
}

VideoGenView::~VideoGenView()
{
    // Running requests stop while the screen is whole; what they queued is dropped with it.
    joiner_.reset();
    media_.reset();
    storyboarder_.reset();
    // Loader jobs post to this view too, so their runner is released here with the engines; the
    // child widgets are destroyed later, by the base class.
    loader_.reset();
}

QFrame *VideoGenView::build_idea_box(QWidget *parent)
{
    QFrame *frame = box(parent);
    auto *form = new QVBoxLayout(frame);
    form->setContentsMargins(16, 12, 16, 14);
    form->setSpacing(8);
    form->addWidget(widgets::emoji_heading("1️⃣", "Sua ideia", 14, true, frame));

    idea_ = new QPlainTextEdit(frame);
    idea_->setFixedHeight(70);
    idea_->setAccessibleName("Sua ideia");
    idea_->setFont(theme::font(13));
    idea_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Real content, not a placeholder: pressing the button as is uses it.
    idea_->setPlainText(EXAMPLE_IDEA);
    form->addWidget(idea_);

    auto *options = new QHBoxLayout;
    options->setSpacing(8);
    options->addWidget(widgets::field_label("Cenas:", frame));
    // The segment texts double as numbers: _gen_storyboard converts the value with toInt(), which
    // would turn a text that is not a number into 0 scenes.
    count_ = new widgets::Segmented({"1", "2", "3", "4"}, "3", frame);
    count_->setFixedWidth(160);
    options->addWidget(count_);
    options->addSpacing(12);
    auto *style_caption = widgets::field_label("Estilo (opcional):", frame);
    options->addWidget(style_caption);
    style_ = new QLineEdit(frame);
    style_->setPlaceholderText("cinematográfico, anime, 3D...");
    // The buddy link ties the caption to the field, so assistive tools can announce the field by
    // it.
    style_caption->setBuddy(style_);
    options->addWidget(style_, 1);
    form->addLayout(options);

    auto *providers = new QHBoxLayout;
    providers->setSpacing(8);
    providers->addWidget(widgets::field_label("IA do roteiro:", frame));
    prompt_provider_ = new widgets::ElidedComboBox(frame);
    for (const auto &c : PROMPT_PROVIDERS())
        prompt_provider_->addItem(c.label);
    prompt_provider_->setFixedWidth(150);
    providers->addWidget(prompt_provider_);
    providers->addSpacing(12);
    providers->addWidget(widgets::field_label("IA das imagens:", frame));
    // The choice is read when a job starts, so changing it during a run affects the next run.
    image_provider_ = new widgets::ElidedComboBox(frame);
    for (const auto &c : IMAGE_PROVIDERS())
        image_provider_->addItem(c.label);
    image_provider_->setFixedWidth(180);
    providers->addWidget(image_provider_);
    providers->addStretch(1);
    form->addLayout(providers);

    form->addWidget(widgets::emoji_label("👤 Personagens / referências (opcional)", 12, true, frame));
    auto *refs_hint = widgets::muted_label("Envie fotos dos personagens/produtos que devem aparecer nas cenas (o "
                                           "Nano Banana mantém eles parecidos).",
                                           10, frame);
    refs_hint->setWordWrap(true);
    refs_hint->setMaximumWidth(640);
    form->addWidget(refs_hint);

    auto *refs_row = new QHBoxLayout;
    refs_row->setSpacing(8);
    add_ref_button_ = action_button("➕  Adicionar imagem", 30, 12, false, frame);
    add_ref_button_->setFixedWidth(160);
    refs_row->addWidget(add_ref_button_, 0, Qt::AlignTop);
    character_button_ = widgets::outlined_button("🧑‍🎨  Usar personagem", frame);
    character_button_->setFixedSize(160, 30);
    refs_row->addWidget(character_button_, 0, Qt::AlignTop);
    strip_ = new widgets::ReferenceStrip(44, frame);
    refs_row->addWidget(strip_, 1);
    form->addLayout(refs_row);

    storyboard_button_ = action_button(STORYBOARD_TEXT, 40, 14, true, frame);
    form->addWidget(storyboard_button_);

    connect(add_ref_button_, &QPushButton::clicked, this, &VideoGenView::_add_reference);
    connect(character_button_, &QPushButton::clicked, this, &VideoGenView::_use_character);
    // The strip asks for a removal and does not decide it: the path goes to _remove_ref, which
    // changes ref_images_ and then redraws the strip from that list.
    connect(strip_, &widgets::ReferenceStrip::remove_requested, this, &VideoGenView::_remove_ref);
    connect(storyboard_button_, &QPushButton::clicked, this, &VideoGenView::_gen_storyboard);
    return frame;
}

// Builds the second step: the stills and clips buttons, the key rows, the join button and the
// status line shared by the handlers of this view.
QFrame *VideoGenView::build_media_box(QWidget *parent)
{
    QFrame *frame = box(parent);
    auto *form = new QVBoxLayout(frame);
    form->setContentsMargins(16, 12, 16, 14);
    form->setSpacing(8);
    form->addWidget(widgets::emoji_heading("2️⃣", "Gerar mídia", 14, true, frame));

    auto *steps = new QHBoxLayout;
    images_button_ = action_button(IMAGES_TEXT, 38, 13, false, frame);
    videos_button_ = action_button(VIDEOS_TEXT, 38, 13, false, frame);
    steps->addWidget(images_button_, 1);
    steps->addWidget(videos_button_, 1);
    form->addLayout(steps);

    // There is no row for the Gemini key, although keys() reads it from the config along with
    // these.
    add_key_row(form, frame, "🔑 OpenAI (ChatGPT/DALL·E):", settings::OPENAI_API_KEY, "cole a chave da OpenAI",
                "https://platform.openai.com/api-keys");
    add_key_row(form, frame, "🔑 Anthropic (Claude):", settings::ANTHROPIC_API_KEY, "cole a chave da Anthropic",
                "https://console.anthropic.com/settings/keys");
    add_key_row(form, frame, "🔑 Kling Access Key:", settings::KLING_ACCESS_KEY, "Access Key do Kling",
                "https://app.klingai.com/global/dev/api-key");
    add_key_row(form, frame, "🔑 Kling Secret Key:", settings::KLING_SECRET_KEY, "Secret Key do Kling",
                "https://app.klingai.com/global/dev/api-key");

    join_button_ = widgets::outlined_button(JOIN_TEXT, frame);
    join_button_->setFixedHeight(38);
    form->addWidget(join_button_);
    // Created after the key rows whose save buttons write to it. That works because their handlers
    // look up status_ at the click, not when they are connected.
    status_ = new StatusLine(frame, 12);
    status_->setWordWrap(true);
    status_->setMaximumWidth(640);
    form->addWidget(status_);

    connect(images_button_, &QPushButton::clicked, this, &VideoGenView::_gen_images);
    connect(videos_button_, &QPushButton::clicked, this, &VideoGenView::_gen_videos);
    connect(join_button_, &QPushButton::clicked, this, &VideoGenView::_join);
    return frame;
}

// Builds one row to edit, save and look up a key. The setting name serves as the config key and as
// the suffix of the object names that key_entry and key_save_button search for, so these must
// change together.
void VideoGenView::add_key_row(QVBoxLayout *layout, QWidget *parent, const QString &label, const char *setting,
                               const QString &placeholder, const QString &url)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    auto *caption = widgets::emoji_label(label, 11, false, parent);
    caption->setFixedWidth(180);
    row->addWidget(caption);
    auto *entry = new QLineEdit(parent);
    entry->setObjectName(QString("key_%1").arg(setting));
    // The caption without its key emoji and colon, as a screen reader says it.
    entry->setAccessibleName(QString(label).remove(QStringLiteral("🔑")).remove(':').trimmed());
    entry->setEchoMode(QLineEdit::Password);
    entry->setPlaceholderText(placeholder);
    // Filled once, when the row is built. Jobs read the config and not this field, so an edit has
    // no effect until it is saved.
    entry->setText(config::get(setting));
    row->addWidget(entry, 1);
    auto *save = new QPushButton("Salvar", parent);
    save->setObjectName(QString("save_%1").arg(setting));
    save->setFixedSize(64, 28);
    save->setCursor(Qt::PointingHandCursor);
    row->addWidget(save);
    // An icon: as text, the emoji would come from a monochrome font.
    auto *link = widgets::outlined_button(QString(), parent);
    link->setIcon(theme::emoji_icon("🔗", 14));
    link->setFixedSize(32, 28);
    link->setToolTip(url);
    // What a screen reader says for a button that shows only an icon.
    link->setAccessibleName("Abrir a página da chave");
    row->addWidget(link);
    layout->addLayout(row);

    // An owned copy for the handler, which runs long after this call and so should not depend on
    // the caller's pointer.
    const std::string key(setting);
    connect(save, &QPushButton::clicked, this, [this, entry, key] {
        // Saving an empty field stores an empty value; for the Kling keys, _gen_videos then
        // reports them as missing.
        config::set_value(key, entry->text().trimmed());
        status_->show_status("✓ Chave salva.", "green");
    });
    connect(link, &QPushButton::clicked, this, [this, url] {
        // Checked at the click because the function can be replaced after construction, and
        // calling an empty std::function throws.
        if (open_url)
            open_url(QUrl(url));
    });
}

// Returns null for a setting that has no row, such as the Gemini key.
QLineEdit *VideoGenView::key_entry(const char *setting) const
{
    return findChild<QLineEdit *>(QString("key_%1").arg(setting));
}

QPushButton *VideoGenView::key_save_button(const char *setting) const
{
    return findChild<QPushButton *>(QString("save_%1").arg(setting));
}

// The window is made by _open_script_mode, so expect null before that has run.
ScriptModeWindow *VideoGenView::script_window() const
{
    return script_window_;
}

// Derived from the buttons instead of a separate flag: a job disables its button at the start and
// its end callback enables it. Loader jobs and the script window are not counted. isEnabled() is
// also false while a parent widget is disabled, so disabling the whole view would read as busy.
bool VideoGenView::busy() const
{
    return !storyboard_button_->isEnabled() || !images_button_->isEnabled() || !videos_button_->isEnabled() ||
           !join_button_->isEnabled();
}

// Read afresh for a request, so a key saved a moment ago is used by the next job. The names here
// are not the provider ids: the Claude key is filed under "anthropic", while the prompt provider
// is "claude".
video_gen::Keys VideoGenView::keys() const
{
    return {{"gemini", config::get(settings::GEMINI_API_KEY)},
            {"openai", config::get(settings::OPENAI_API_KEY)},
            {"anthropic", config::get(settings::ANTHROPIC_API_KEY)}};
}

// The text is restored only when going idle. With busy set, the caller has to supply the waiting
// text itself.
void VideoGenView::set_button(QPushButton *button, bool busy, const QString &idle_text)
{
    button->setEnabled(!busy);
    if (!busy)
        button->setText(idle_text);
}

// --- storyboard and cards ---------------------------------------------------

void VideoGenView::_gen_storyboard()
{
    // Trimmed first, so an idea made of spaces or line breaks counts as empty.
    const QString idea = idea_->toPlainText().trimmed();
    if (idea.isEmpty()) {
        media_box_->show();
        status_->show_status("Escreva sua ideia primeiro.", "orange");
        return;
    }
    VideoGenerator::StoryboardRequest request;
    request.idea = idea;
    request.n_scenes = count_->value().toInt();
    request.style = style_->text().trimmed();
    request.provider = id_of(PROMPT_PROVIDERS(), prompt_provider_->currentText());
    request.keys = keys();
    // Disabled before the engine starts, so a second click cannot start another storyboard. Both
    // on_done and on_error enable it again; an added way to end the job must do the same.
    storyboard_button_->setEnabled(false);
    storyboard_button_->setText("⏳  Criando roteiro...");

    VideoGenerator::StoryboardCallbacks cb;
    // The callbacks copy what they need into a closure and leave the widgets to it, since Qt
    // widgets may be touched only on the interface thread.
    cb.on_progress = [this](VideoGenerator::JobId, const QString &line) {
        ui::post(this, [line](VideoGenView *v) { v->status_->show_status(line, "gray"); });
    };
    cb.on_done = [this](VideoGenerator::JobId, const std::vector<video_gen::Scene> &scenes) {
        ui::post(this, [scenes](VideoGenView *v) {
            v->set_button(v->storyboard_button_, false, STORYBOARD_TEXT);
            v->_render_scenes(scenes);
        });
    };
    cb.on_error = [this](VideoGenerator::JobId, const QString &message) {
        ui::post(this, [message](VideoGenView *v) {
            v->set_button(v->storyboard_button_, false, STORYBOARD_TEXT);
            // The button is already idle at this point, so the retry passed here starts from the
            // normal state. When the call returns true, the view prints no error of its own.
            if (ui_utils::maybe_offer_fix(v, message, [v] { v->_gen_storyboard(); }))
                return;
            v->media_box_->show();
            v->status_->show_status("Erro: " + ui_utils::friendly_error(message), "red");
        });
    };
    storyboarder_->storyboard(std::move(request), std::move(cb));
}

void VideoGenView::_render_scenes(const std::vector<video_gen::Scene> &scenes)
{
    // The stills and clips still being made belong to the cards that go now:
    // they are stopped (Kling is paid per clip), and whatever they had already
    // sent on its way carries the old generation and is dropped.
    ++generation_;
    // The generation is raised before the cancel, so results the old run delivers from here on no
    // longer match and cannot land on the new cards, which reuse the same scene numbers.
    media_->cancel();
    for (SceneCard &card : cards_) {
        // deleteLater() waits for the event loop, so without hide() the old cards would still be
        // on screen beside the new ones for a moment.
        card.frame->hide();
        card.frame->deleteLater();
    }
    cards_.clear();
    // Kept for the motion prompts, which have no editor on the card. _gen_videos pairs them with
    // the cards by index, so both lists must keep the same order.
    scenes_ = scenes;

    QWidget *holder = cards_layout_->parentWidget();
    for (size_t i = 0; i < scenes.size(); ++i) {
        SceneCard card;
        // Qt owns the widgets through their parents; SceneCard holds plain pointers to them. They
        // must not be used after the frame is deleted, which is why cards_ is cleared along with
        // the frames.
        card.frame = box(holder);
        auto *layout = new QVBoxLayout(card.frame);
        layout->setContentsMargins(14, 10, 14, 10);
        layout->setSpacing(6);
        auto *heading = new QLabel(QString("Cena %1: %2").arg(i + 1).arg(scenes[i].titulo), card.frame);
        heading->setFont(theme::font(13, true));
        heading->setWordWrap(true);
        layout->addWidget(heading);
        auto *row = new QHBoxLayout;
        card.prompt = new QPlainTextEdit(card.frame);
        card.prompt->setFixedHeight(56);
        card.prompt->setAccessibleName(QString("Descrição da imagem da cena %1").arg(i + 1));
        card.prompt->setFont(theme::font(11));
        card.prompt->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        // From here on the editor holds the prompt that counts: _gen_images reads its text and not
        // scenes_, so the user's edits go into the request.
        card.prompt->setPlainText(scenes[i].image_prompt);
        row->addWidget(card.prompt, 1);
        card.thumb = new widgets::Thumbnail(QSize(130, 74), NO_IMAGE_TEXT, card.frame);
        card.thumb->setProperty("role", "thumbBox");
        card.thumb->setFont(theme::font(10));
        row->addWidget(card.thumb);
        layout->addLayout(row);
        card.status = new StatusLine(card.frame, 10);
        card.status->setWordWrap(true);
        layout->addWidget(card.status);
        cards_layout_->addWidget(card.frame);
        // The position in cards_ defines the scene number: index 0 is scene 1. File names and
        // engine results rely on that.
        cards_.push_back(card);
    }
    media_box_->show();
    status_->show_status(
        QString("Roteiro pronto: %1 cena(s). Edite os prompts se quiser e gere as imagens.").arg(scenes.size()),
        "green");
}

// --- stills, clips and the join ----------------------------------------------

VideoGenerator::SceneCallbacks VideoGenView::scene_callbacks(Step step)
{
    // Copied now, so the callbacks remember the storyboard the run was started for, whatever
    // generation_ becomes later.
    const std::uint64_t gen = generation_;
    const bool stills = step == Step::Stills;
    // A plain pointer is enough here: both buttons are built once with the view and, unlike the
    // cards, are not replaced by a new storyboard.
    QPushButton *button = stills ? images_button_ : videos_button_;
    const QString idle_text = stills ? IMAGES_TEXT : VIDEOS_TEXT;
    // Every result names its storyboard; one that was replaced meanwhile gets nothing.
    const auto card_of = [gen](VideoGenView *v, int n) -> SceneCard * {
        // Scene numbers start at 1: with three cards, 3 gives cards_[2], while 0 and 4 give null.
        // The lookup is done inside the posted closure, at delivery; a card pointer taken earlier
        // could dangle once cards_ has been cleared and refilled.
        if (v->generation_ != gen || n < 1 || n > static_cast<int>(v->cards_.size()))
            return nullptr;
        return &v->cards_[static_cast<size_t>(n) - 1];
    };
    VideoGenerator::SceneCallbacks cb;
    cb.on_scene_progress = [this, card_of, stills](VideoGenerator::JobId, int n, const QString &line) {
        // A still's status stays plain; a clip's shows Kling's progress.
        const QString text = stills ? QString("Gerando imagem...") : line;
        ui::post(this, [card_of, n, text](VideoGenView *v) {
            if (SceneCard *card = card_of(v, n))
                card->status->show_status(text, "gray");
        });
    };
    cb.on_scene_done = [this, card_of, stills](VideoGenerator::JobId, int n, const QString &path) {
        ui::post(this, [card_of, n, path, stills](VideoGenView *v) {
            SceneCard *card = card_of(v, n);
            if (!card)
                return;
            if (stills) {
                // Setting the image is what makes the scene eligible for _gen_videos. With
                // keep_on_failure, a picture that cannot be loaded does not wipe the thumbnail.
                card->image = path;
                card->thumb->set_path(path, /*keep_on_failure=*/true);
                card->status->show_status("✓ imagem pronta", "green");
            } else {
                // _join collects this path; a card without one is left out of the final video.
                card->video = path;
                card->status->show_status("✓ vídeo pronto", "green");
            }
        });
    };
    // Only the status changes on an error, so a still or clip from an earlier run stays on the
    // card and can still be used.
    cb.on_scene_error = [this, card_of](VideoGenerator::JobId, int n, const QString &message) {
        ui::post(this, [card_of, n, message](VideoGenView *v) {
            if (SceneCard *card = card_of(v, n))
                card->status->show_status("Erro: " + ui_utils::friendly_error(message), "red");
        });
    };
    cb.on_done = [this, gen, button, idle_text, stills](VideoGenerator::JobId, int made, int total) {
        ui::post(this, [gen, button, idle_text, stills, made, total](VideoGenView *v) {
            // Comes before the generation check on purpose: the button belongs to the view, not to
            // one storyboard. If an outdated run returned first, the button would stay disabled
            // and busy() would stay true.
            v->set_button(button, false, idle_text);
            if (v->generation_ != gen)
                return;
            // Red when nothing came out: a green "0/3" reads as success.
            const QString colour = made > 0 ? "green" : "red";
            if (stills)
                v->status_->show_status(QString("%1/%2 imagens geradas.").arg(made).arg(total), colour);
            else
                v->status_->show_status(
                    QString("%1 clipe(s) gerado(s). Use 'Juntar clipes' pra montar o vídeo final.").arg(made), colour);
        });
    };
    cb.on_error = [this, gen, button, idle_text](VideoGenerator::JobId, const QString &message) {
        ui::post(this, [gen, button, idle_text, message](VideoGenView *v) {
            v->set_button(button, false, idle_text);
            // An outdated run frees the button but keeps its error to itself, since the status
            // line now speaks for a newer storyboard.
            if (v->generation_ == gen)
                v->status_->show_status("Erro: " + ui_utils::friendly_error(message), "red");
        });
    };
    return cb;
}

// Requests a still for all cards, including those that already have one. Without cards it returns
// silently.
void VideoGenView::_gen_images()
{
    if (cards_.empty())
        return;
    VideoGenerator::ImagesRequest request;
    request.provider = id_of(IMAGE_PROVIDERS(), image_provider_->currentText());
    request.keys = keys();
    // The run takes the references as they are now; adding or removing one later affects the next
    // run.
    request.references = ref_images_;
    for (size_t i = 0; i < cards_.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        // The third field stays empty for a still; _gen_videos puts the source picture there.
        request.scenes.push_back(
            {n, cards_[i].prompt->toPlainText().trimmed(), {}, out_path(QString("cena_%1.png").arg(n))});
    }
    images_button_->setEnabled(false);
    images_button_->setText("⏳  Gerando...");
    // The first scene shows at once; the engine reports it only once it calls the model.
    cards_.front().status->show_status("Gerando imagem...", "gray");
    media_->images(std::move(request), scene_callbacks(Step::Stills));
}

void VideoGenView::_gen_videos()
{
    // The keys are checked before the stills, so when both are missing the user is told about the
    // keys. Trimming makes a key of blanks count as missing.
    const QString access = config::get(settings::KLING_ACCESS_KEY).trimmed();
    const QString secret = config::get(settings::KLING_SECRET_KEY).trimmed();
    if (access.isEmpty() || secret.isEmpty()) {
        status_->show_status("Cole e salve as chaves do Kling (Access + Secret) primeiro.", "orange");
        return;
    }
    VideoGenerator::ClipsRequest request;
    request.access_key = access;
    request.secret_key = secret;
    request.poll_sleeper = poll_sleeper;
    for (size_t i = 0; i < cards_.size(); ++i) {
        // Scenes without a still are skipped but the rest keep their numbers. With stills on cards
        // 1 and 3, the request holds 1 and 3, targets cena_1.mp4 and cena_3.mp4, and the results
        // find the right cards.
        if (cards_[i].image.isEmpty())
            continue;
        const int n = static_cast<int>(i) + 1;
        // _render_scenes fills both lists to the same length; the check keeps the index in range
        // should they ever differ, and then sends an empty motion prompt.
        const QString motion = i < scenes_.size() ? scenes_[i].motion_prompt : QString();
        request.scenes.push_back({n, motion, cards_[i].image, out_path(QString("cena_%1.mp4").arg(n))});
    }
    if (request.scenes.empty()) {
        status_->show_status("Gere as imagens antes de animar.", "orange");
        return;
    }
    videos_button_->setEnabled(false);
    videos_button_->setText("⏳  Renderizando...");
    // Marks the first scene sent, which need not be the first card: if only 2 and 3 have stills,
    // this is cards_[1]. front() is valid because an empty request returned above, and it must be
    // read before the request is moved.
    cards_[static_cast<size_t>(request.scenes.front().number) - 1].status->show_status("Enviando pro Kling...",
                                                                                       "gray");
    media_->clips(std::move(request), scene_callbacks(Step::Clips));
}

// Clips are gathered in card order, so the final video follows the storyboard whatever order the
// clips finished in.
void VideoGenView::_join()
{
    QStringList clips;
    for (const SceneCard &card : cards_)
        if (!card.video.isEmpty())
            clips << card.video;
    if (clips.isEmpty()) {
        status_->show_status("Nenhum clipe pra juntar — gere os vídeos primeiro.", "orange");
        return;
    }
    // A lone clip already is the final video: no engine runs and no new file is made, so the
    // reported path is the scene's own, e.g. cena_2.mp4.
    if (clips.size() == 1) {
        _finish_join(clips.first());
        return;
    }
    join_button_->setEnabled(false);
    join_button_->setText("⏳  Juntando...");
    VideoGenerator::JoinCallbacks cb;
    cb.on_progress = [this](VideoGenerator::JobId, const QString &line) {
        ui::post(this, [line](VideoGenView *v) { v->status_->show_status(line, "gray"); });
    };
    cb.on_done = [this](VideoGenerator::JobId, const QString &path) {
        ui::post(this, [path](VideoGenView *v) {
            v->set_button(v->join_button_, false, JOIN_TEXT);
            v->_finish_join(path);
        });
    };
    cb.on_error = [this](VideoGenerator::JobId, const QString &message) {
        ui::post(this, [message](VideoGenView *v) {
            v->set_button(v->join_button_, false, JOIN_TEXT);
            v->status_->show_status("Erro: " + ui_utils::friendly_error(message), "red");
        });
    };
    // The time in the name gives joins made at different seconds files of their own, unlike the
    // scene files with their fixed names.
    joiner_->join(clips, out_path("video_final_" + stamp() + ".mp4"), std::move(cb));
}

// Common end of both routes through _join, the single clip and the joined file. The success
// message does not wait for the history entry, which is written in the background; the job holds
// its own copy of the path.
void VideoGenView::_finish_join(const QString &path)
{
    // history::add writes a file: off the interface thread.
    loader_->start([path](const CancelToken &) { history::add(video_gen::HISTORY_TOOL, path, "Vídeo gerado com IA"); });
    status_bus::publish("Vídeo IA pronto", status_bus::GREEN);
    status_->show_status("✓ Vídeo final pronto: " + QFileInfo(path).fileName(), "green");
    if (reveal)
        reveal(path);
}

// --- references ----------------------------------------------------------------

void VideoGenView::_add_reference()
{
    if (choose_references)
        add_references(choose_references(this));
}

// Adds paths until MAX_REFERENCES is reached. Empty ones and repeats are skipped without using a
// slot; with one slot left and two new paths, the first goes in and the second is dropped. Repeats
// are found by exact text, so two spellings of one file count as two.
void VideoGenView::add_references(const QStringList &paths)
{
    for (const QString &path : paths) {
        if (path.isEmpty() || ref_images_.contains(path))
            continue;
        if (ref_images_.size() >= MAX_REFERENCES)
            break;
        ref_images_ << path;
    }
    _render_refs();
}

void VideoGenView::_remove_ref(const QString &path)
{
    ref_images_.removeAll(path);
    _render_refs();
}

// Call this after any change to ref_images_: the strip is given the whole list and does not follow
// it by itself.
void VideoGenView::_render_refs()
{
    strip_->set_paths(ref_images_);
}

void VideoGenView::_use_character()
{
    // The characters folder is read on a worker; the picker opens with what it found.
    loader_->start([this](const CancelToken &) {
        auto characters = character_store::list_characters();
        // The list is moved into the closure, which spares a copy and leaves the worker with
        // nothing shared.
        ui::post(this, [characters = std::move(characters)](VideoGenView *v) {
            if (characters.empty()) {
                v->media_box_->show();
                v->status_->show_status("Nenhum personagem salvo. Crie um no 'Criador de Personagem'.", "orange");
                return;
            }
            v->open_picker(characters);
        });
    });
}

void VideoGenView::open_picker(const std::vector<character_store::Character> &characters)
{
    // Keeps a single picker open. Closing also deletes the dialog, through WA_DeleteOnClose below,
    // so this test needs picker_ to read as null once the dialog is gone.
    if (picker_)
        picker_->close();
    auto *dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Escolher personagem");
    dialog->resize(340, 360);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->addWidget(widgets::field_label("Seus personagens", dialog, 14, true));
    const auto area = widgets::vertical_scroll(dialog);
    area.layout->setSpacing(4);
    for (const auto &c : characters) {
        auto *choice = new QPushButton(QString("🧑  %1  (%2 imgs)").arg(c.name()).arg(c.image_count()), area.body);
        choice->setObjectName("character_" + c.folder);
        choice->setProperty("role", "listChoice");
        choice->setCursor(Qt::PointingHandCursor);
        // The handler needs its own copy: c refers to an element of the caller's list, which may
        // be gone by the time of the click.
        const QString folder = c.folder;
        connect(choice, &QPushButton::clicked, this, [this, dialog, folder] {
            // Closing first is fine although this handler's button lies inside the dialog:
            // WA_DeleteOnClose defers the deletion to the event loop, so the button and the
            // captured folder last until the handler returns.
            dialog->close();
            pick_character(folder);
        });
        area.layout->addWidget(choice);
    }
    area.layout->addStretch(1);
    layout->addWidget(area.scroll, 1);
    picker_ = dialog;
    // show() does not block, so the choice arrives later through the buttons' handlers and the
    // main window stays usable.
    dialog->show();
}

// Reads the character's pictures on a worker and adds one of them as a reference. An exception is
// turned into text there, because it cannot travel to the interface thread; an empty text means
// success.
void VideoGenView::pick_character(const QString &folder)
{
    loader_->start([this, folder](const CancelToken &) {
        QStringList images;
        QString error;
        try {
            images = character_store::character_images(folder);
        } catch (const std::exception &e) {
            error = job::error_message(e);
        }
        ui::post(this, [folder, images, error](VideoGenView *v) {
            v->media_box_->show();
            if (!error.isEmpty()) {
                v->status_->show_status("Erro: " + error, "red");
                return;
            }
            // The first path containing "angulo_frente" wins, otherwise the first picture: of
            // lado.png and angulo_frente.png, the second is taken. The test covers the whole path,
            // folder names included, and is case-sensitive.
            QString chosen;
            for (const QString &path : images)
                if (path.contains("angulo_frente")) {
                    chosen = path;
                    break;
                }
            if (chosen.isEmpty() && !images.isEmpty())
                chosen = images.first();
            // The same limits as in add_references: nothing is added when there is no picture,
            // when it is already listed or when the list is full.
            if (chosen.isEmpty() || v->ref_images_.contains(chosen) || v->ref_images_.size() >= MAX_REFERENCES)
                return;
            v->ref_images_ << chosen;
            v->_render_refs();
            v->status_->show_status(QString("Personagem '%1' adicionado como referência.").arg(folder), "green");
        });
    });
}

// The window is made on first use and reused while script_window_ is set; as a child of this view,
// it is destroyed with it.
void VideoGenView::_open_script_mode()
{
    if (!script_window_) {
        script_window_ = new ScriptModeWindow(this);
        // The hooks go through this view at call time, so replacing choose_scene_image or reveal
        // later also reaches a window that already exists. An unset chooser acts like a cancelled
        // dialog and gives an empty path.
        script_window_->choose_image = [this](QWidget *owner) {
            return choose_scene_image ? choose_scene_image(owner) : QString();
        };
        script_window_->reveal = [this](const QString &path) {
            if (reveal)
                reveal(path);
        };
    }
    // Unlike the two hooks above, this one is copied, so it is set again on each opening; a
    // sleeper replaced in between takes effect then.
    script_window_->poll_sleeper = poll_sleeper;
    script_window_->show();
    // For a window that is already open but covered, show() changes nothing; raise() brings it to
    // the front.
    script_window_->raise();
}
