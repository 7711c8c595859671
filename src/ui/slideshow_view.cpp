#include "ui/slideshow_view.h"

#include "platform/desktop.h"
#include "tools/history.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/script_assistant.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/status_line.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

using widgets::field_label;

namespace {

// Used by both the constructor and set_busy, so the button gets exactly its first label back after
// a run.
const char *GENERATE_TEXT = "🎬  Gerar vídeo";
const char *BUSY_TEXT = "⏳  Gerando...";

QPushButton *big_button(const QString &text, int height, int pixel_size, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFixedHeight(height);
    button->setFont(theme::font(pixel_size, true));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A gray placeholder until a file is chosen, then the file in normal colour.
void show_file(QLabel *label, const QString &prefix, const QString &path, const QString &placeholder)
{
    // The role has to change along with the text, otherwise a chosen file would keep the muted
    // look of the placeholder, or the reverse after clearing.
    if (path.isEmpty()) {
        label->setText(placeholder);
        widgets::set_style_property(label, "role", "muted");
    } else {
        label->setText(prefix + QFileInfo(path).fileName());
        widgets::set_style_property(label, "role", "");
    }
}

// With wrapping on, the cap on the width makes a long text grow downwards instead of widening the
// settings column.
QLabel *wrapped_muted(const QString &text, int width, QWidget *parent)
{
    auto *label = widgets::muted_label(text, 11, parent);
    label->setWordWrap(true);
    label->setMaximumWidth(width);
    return label;
}

} // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Its order matters: the constructor preselects an entry by index.
const QVector<SlideshowView::PhotoTime> &SlideshowView::PER_IMAGE()
{
    static const QVector<PhotoTime> times = {
        {"Rápido (1,5s por foto)", 1.5},
        {"Normal (2,5s por foto)", 2.5},
        {"Lento (4s por foto)", 4.0},
    };
    return times;
}

// Zero and negative counts share the "none" text; 1 gives the singular and 5 gives "5 fotos".
QString SlideshowView::count_text(int n)
{
    if (n <= 0)
        return "Nenhuma foto";
    return n == 1 ? QString("1 foto") : QString("%1 fotos").arg(n);
}

SlideshowView::SlideshowView(QWidget *parent, Navigate navigate)
    : View(parent), navigate_(std::move(navigate)), thumbnailer_(std::make_unique<JobRunner>()),
      builder_(std::make_unique<SlideshowBuilder>())
{
    choose_photos = [](QWidget *owner) {
        return QFileDialog::getOpenFileNames(owner, "Selecionar fotos (pode escolher várias)", QString(),
                                             "Imagens (*.jpg *.jpeg *.png *.webp *.bmp *.heic);;Todos (*.*)");
    };
    choose_music = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Escolher música de fundo", QString(),
                                            "Áudio (*.mp3 *.m4a *.wav *.aac *.ogg *.flac);;Todos (*.*)");
    };
    choose_save_path = [](QWidget *owner) {
        return widgets::ask_save_path(owner, "Salvar vídeo", "meu_video.mp4", "Vídeo MP4 (*.mp4)", "mp4");
    };
    open_file = [](const QString &path) { platform::open_with_default_app(path); };

    QHBoxLayout *columns = tool_screen_layout(
        this, "📸 Fotos → Vídeo",
        "Junte suas fotos num vídeo com transições, zoom e música — pronto pra Reels, TikTok e Stories", navigate_);

    // Left: the settings.
    auto settings = widgets::settings_column("Configurações", 280, this);
    settings.scroll->setFixedWidth(280);
    QWidget *p = settings.panel;
    QVBoxLayout *form = settings.form;

    add_ = big_button("➕  Adicionar fotos", 38, 13, p);
    form->addWidget(add_);
    count_ = widgets::muted_label(count_text(0), 11, p);
    form->addWidget(count_);

    form->addWidget(widgets::separator(p));
    assistant_button_ = big_button("✨  Roteiro + Narração com IA", 38, 13, p);
    assistant_button_->setProperty("role", "violet");
    form->addWidget(assistant_button_);
    narration_label_ = wrapped_muted("Sem narração", 220, p);
    form->addWidget(narration_label_);

    form->addWidget(widgets::separator(p));
    form->addWidget(field_label("Formato do vídeo:", p));
    size_ = new widgets::ElidedComboBox(p);
    for (const auto &s : slideshow::SIZES)
        size_->addItem(s.label);
    form->addWidget(size_);
    form->addWidget(field_label("Transição:", p));
    transition_ = new widgets::ElidedComboBox(p);
    for (const auto &t : slideshow::TRANSITIONS)
        transition_->addItem(t.label, t.name);
    form->addWidget(transition_);
    form->addWidget(field_label("Tempo de cada foto:", p));
    per_image_ = new widgets::ElidedComboBox(p);
    for (const auto &t : PER_IMAGE())
        per_image_->addItem(t.label, t.seconds);
    per_image_->setCurrentIndex(1);
    form->addWidget(per_image_);
    zoom_ = new QCheckBox("Zoom suave nas fotos (Ken Burns)", p);
    zoom_->setFont(theme::font(12));
    zoom_->setChecked(true);
    form->addWidget(zoom_);

    form->addWidget(widgets::separator(p));
    form->addWidget(field_label("Música (opcional):", p));
    music_label_ = wrapped_muted("Sem música", 220, p);
    form->addWidget(music_label_);
    auto *music_row = new QHBoxLayout;
    auto *choose_music_button = new QPushButton("Escolher música", p);
    choose_music_button->setFixedHeight(30);
    choose_music_button->setCursor(Qt::PointingHandCursor);
    music_row->addWidget(choose_music_button, 1);
    music_clear_ = widgets::outlined_button("✕", p);
    music_clear_->setFixedSize(34, 30);
    music_row->addWidget(music_clear_);
    form->addLayout(music_row);

    form->addSpacing(6);
    generate_ = big_button(GENERATE_TEXT, 44, 14, p);
    form->addWidget(generate_);
    status_ = new StatusLine(p, 11);
    status_->setWordWrap(true);
    status_->setMaximumWidth(230);
    form->addWidget(status_);
    form->addStretch(1);
    fit_ = new QCheckBox("Ajustar fotos ao tempo da narração", p);
    fit_->setFont(theme::font(11));
    fit_->setChecked(true);
    fit_->hide();
    form->addWidget(fit_);
    columns->addWidget(settings.scroll);

    // Right: the order of the photos.
    QFrame *right = widgets::panel(this);
    auto *right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(14, 12, 14, 12);
    auto *head = new QHBoxLayout;
    head->addWidget(field_label("Ordem das fotos", right, 14, true));
    head->addWidget(widgets::muted_label("(use ▲ ▼ para reordenar)", 11, right));
    head->addStretch(1);
    clear_ = widgets::outlined_button("Limpar tudo", right);
    // 90 wide at least; the outlined style's padding needs a little more.
    clear_->setFixedHeight(28);
    clear_->setMinimumWidth(90);
    head->addWidget(clear_);
    right_layout->addLayout(head);
    auto scroll = widgets::vertical_scroll(right);
    list_ = scroll.body;
    rows_ = scroll.layout;
    rows_->setContentsMargins(0, 4, 0, 4);
    rows_->setSpacing(4);
    right_layout->addWidget(scroll.scroll, 1);
    columns->addWidget(right, 1);
    rebuild_list();

    connect(add_, &QPushButton::clicked, this, [this] {
        if (choose_photos)
            add_items(choose_photos(this));
    });
    connect(assistant_button_, &QPushButton::clicked, this, &SlideshowView::open_assistant);
    connect(choose_music_button, &QPushButton::clicked, this, [this] {
        const QString chosen = choose_music ? choose_music(this) : QString();
        if (!chosen.isEmpty())
            set_music(chosen);
    });
    connect(music_clear_, &QPushButton::clicked, this, &SlideshowView::clear_music);
    connect(generate_, &QPushButton::clicked, this, &SlideshowView::_generate);
    connect(clear_, &QPushButton::clicked, this, &SlideshowView::clear_items);
}

SlideshowView::~SlideshowView()
{
    // A render still running is stopped (FFmpeg killed, work folder removed)
    // while the screen is whole; the updates it queued are dropped with it.
    builder_.reset();
    // The thumbnail job also posts to this view, so it too must end before the view's members go.
    thumbnailer_.reset();
}

// Appends the paths in the order given. The same photo may be added twice and then has two rows,
// but its thumbnail is decoded once, as the cache is keyed by path.
void SlideshowView::add_items(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    // Absolute paths keep the list independent of the working directory and give each file one
    // spelling as the key of the thumbnail cache.
    for (const QString &p : paths)
        if (!p.isEmpty())
            items_ << QFileInfo(p).absoluteFilePath();
    rebuild_list();
    update_count();
    // Clears an old message, such as the one asking for at least one photo.
    status_->show_status(QString());
    // The rows are already on screen without pictures; each thumbnail brings a further rebuild
    // when it arrives.
    request_thumbnails();
}

// Swaps a row with the one delta places away, -1 being up and +1 down. The count label needs no
// update.
void SlideshowView::move_item(int row, int delta)
{
    const int other = row + delta;
    // Both ends are checked: row 0 with delta -1 gives other = -1, and the call does nothing. The
    // row clicks are queued, so an index may also arrive after the list has become shorter.
    if (row < 0 || row >= items_.size() || other < 0 || other >= items_.size())
        return;
    items_.swapItemsAt(row, other);
    rebuild_list();
}

// The thumbnail stays in the cache, so adding the same path again shows its picture at once.
void SlideshowView::remove_item(int row)
{
    if (row < 0 || row >= items_.size())
        return;
    items_.removeAt(row);
    rebuild_list();
    update_count();
}

// Empties the photos only; music, narration and script are kept.
void SlideshowView::clear_items()
{
    items_.clear();
    rebuild_list();
    update_count();
}

void SlideshowView::update_count()
{
    count_->setText(count_text(static_cast<int>(items_.size())));
}

void SlideshowView::set_music(const QString &path)
{
    music_ = QFileInfo(path).absoluteFilePath();
    show_file(music_label_, "🎵 ", music_, "Sem música");
}

void SlideshowView::clear_music()
{
    // An empty path makes show_file fall back to the placeholder.
    music_.clear();
    show_file(music_label_, "🎵 ", music_, "Sem música");
}

void SlideshowView::attach_narration(const QString &path)
{
    narration_ = QFileInfo(path).absoluteFilePath();
    show_file(narration_label_, "🔊 ", narration_, "Sem narração");
    fit_->show();
}

// Keeps the text alone; a narration attached earlier stays in place.
void SlideshowView::use_script_text(const QString &script)
{
    script_ = script;
    status_->show_status("Roteiro salvo. Organize as fotos seguindo as cenas sugeridas.", "green");
}

void SlideshowView::open_assistant()
{
    // Created on first use and then reused, so its two callbacks are set once.
    if (!assistant_) {
        assistant_ = new ScriptAssistant(this);
        assistant_->on_narration = [this](const QString &wav, const QString &script) {
            // The text is stored together with its voice file, so script_ matches the narration
            // being attached.
            script_ = script;
            attach_narration(wav);
        };
        assistant_->on_text_only = [this](const QString &script) { use_script_text(script); };
    }
    assistant_->open_window();
}

// Finds a button by the object name rebuild_list gave it: "row_2_0" is the "▲" of the third row.
// findChild returns null when no such name exists.
QPushButton *SlideshowView::row_button(int row, int which) const
{
    return list_->findChild<QPushButton *>(QString("row_%1_%2").arg(row).arg(which));
}

// Asks only for paths that are neither cached, nor already requested, nor repeated within this
// call. A null image in the cache counts as known, so a file that yields no thumbnail is not tried
// again and again.
void SlideshowView::request_thumbnails()
{
    QStringList wanted;
    for (const QString &path : items_)
        if (!thumbs_.contains(path) && !thumbs_pending_.contains(path) && !wanted.contains(path))
            wanted << path;
    if (wanted.isEmpty())
        return;
    // Marked before the job starts, so adding more photos while it is decoding does not request
    // the same paths twice.
    thumbs_pending_ += wanted;
    // Decoding camera photos takes a while: off the interface thread, each
    // thumbnail posted as it is made.
    thumbnailer_->start([this, wanted](const CancelToken &token) {
        // The worker walks its own copy of the list, captured by value, while the user is free to
        // edit items_.
        for (const QString &path : wanted) {
            // Checked before each photo, so a cancelled job has at most one decode left to finish.
            if (token.cancelled())
                return;
            const QImage thumb = slideshow::thumbnail(path, 64);
            ui::post(this, [path, thumb](SlideshowView *v) {
                v->thumbs_.insert(path, thumb);
                v->thumbs_pending_.removeAll(path);
                // The photo may have been removed while it was being decoded; the thumbnail is
                // still cached, but there is no row to redraw.
                if (v->items_.contains(path))
                    v->rebuild_list();
            });
        }
    });
}

void SlideshowView::rebuild_list()
{
    while (QLayoutItem *item = rows_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Out of the list at once (its buttons are looked up by name);
            // deleted later, as one of them may be the one being clicked.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    if (items_.isEmpty()) {
        auto *empty = widgets::muted_label(
            "Clique em “➕ Adicionar fotos” para começar.\nVocê pode escolher várias de uma vez.", 12, list_);
        empty->setAlignment(Qt::AlignCenter);
        rows_->addStretch(1);
        rows_->addWidget(empty);
        rows_->addStretch(2);
        return;
    }
    for (int i = 0; i < items_.size(); ++i) {
        auto *tile = new widgets::Tile(theme::Pair{theme::gray(90), theme::gray(20)}, 8, list_);
        auto *row = new QHBoxLayout(tile);
        row->setContentsMargins(8, 4, 8, 4);
        row->setSpacing(8);
        auto *position = widgets::muted_label(QString::number(i + 1), 12, tile);
        position->setFont(theme::font(12, true));
        position->setFixedWidth(24);
        row->addWidget(position);
        // An item without a thumbnail keeps the empty place of one: every
        // row is laid out alike, so the names and the buttons stay in their
        // columns (a spacer instead got its share of the row's spare width
        // differently and moved them by a few pixels).
        auto *picture = new QLabel(tile);
        picture->setFixedSize(64, 64);
        picture->setAlignment(Qt::AlignCenter);
        if (const QImage thumb = thumbs_.value(items_[i]); !thumb.isNull())
            picture->setPixmap(QPixmap::fromImage(thumb));
        row->addWidget(picture);
        auto *name = new QLabel(QFileInfo(items_[i]).fileName(), tile);
        name->setFont(theme::font(11));
        name->setWordWrap(true);
        name->setMaximumWidth(260);
        name->setToolTip(items_[i]);
        row->addWidget(name, 1);
        const struct {
            const char *text;
            const char *role;
            bool shown;
            std::function<void()> act;
        } actions[] = {
            {"▲", "rowMove", i > 0, [this, i] { move_item(i, -1); }},
            {"▼", "rowMove", i + 1 < items_.size(), [this, i] { move_item(i, +1); }},
            {"✕", "rowRemove", true, [this, i] { remove_item(i); }},
        };
        for (int b = 0; b < 3; ++b) {
            auto *button = new QPushButton(actions[b].text, tile);
            button->setObjectName(QString("row_%1_%2").arg(i).arg(b));
            button->setProperty("role", actions[b].role);
            button->setFixedSize(30, 28);
            button->setCursor(Qt::PointingHandCursor);
            // Hidden rather than left out, so the buttons line up row to row.
            button->setVisible(actions[b].shown);
            QSizePolicy keep = button->sizePolicy();
            keep.setRetainSizeWhenHidden(true);
            button->setSizePolicy(keep);
            // Queued: the action rebuilds the list, this button included.
            connect(button, &QPushButton::clicked, this, actions[b].act, Qt::QueuedConnection);
            row->addWidget(button);
        }
        rows_->addWidget(tile);
    }
    rows_->addStretch(1);
}

// Keeps the flag and the button in step. The flag is needed as well, since _generate is public and
// can be called without the button.
void SlideshowView::set_busy(bool busy)
{
    busy_ = busy;
    generate_->setEnabled(!busy);
    generate_->setText(busy ? BUSY_TEXT : GENERATE_TEXT);
}

void SlideshowView::_generate()
{
    if (busy_)
        return;
    if (items_.isEmpty()) {
        status_->show_status("Adicione pelo menos uma foto.", "orange");
        return;
    }
    // A missing dialog function and a cancelled dialog both end as an empty path, and nothing has
    // been changed by then.
    const QString output = choose_save_path ? choose_save_path(this) : QString();
    if (output.isEmpty())
        return;

    slideshow::Options o;
    // currentIndex is -1 when nothing is selected; raising it to 0 keeps the cast to size_t from
    // wrapping to a huge index.
    const auto &size = slideshow::SIZES[static_cast<size_t>(std::max(0, size_->currentIndex()))];
    o.width = size.width;
    o.height = size.height;
    o.transition = transition_->currentData().toString();
    o.per_image = per_image_->currentData().toDouble();
    o.ken_burns = zoom_->isChecked();
    o.music = music_;
    o.narration = narration_;
    o.trans_dur = TRANSITION_SECONDS;
    o.fps = 30;
    // The narration's length is read on the worker, before the build.
    const bool fit = !narration_.isEmpty() && fit_->isChecked();

    // Set before the build starts, so a result that comes back quickly turns busy off after this
    // and not before it.
    set_busy(true);
    status_->show_status("Preparando...");
    status_bus::publish("Fotos → Vídeo: Preparando...");

    SlideshowBuilder::Callbacks cb;
    // The bus is called directly from the callback, while the label is touched only inside the
    // posted function.
    cb.on_progress = [this](const QString &message) {
        status_bus::publish("Fotos → Vídeo: " + message);
        ui::post(this, [message](SlideshowView *v) { v->status_->show_status(message); });
    };
    // The history entry is written outside the posted function, so a finished video is recorded
    // even if the screen closes before its update runs.
    cb.on_done = [this](const QString &path) {
        history::add(TOOL_NAME, path, QFileInfo(path).fileName());
        ui::post(this, [path](SlideshowView *v) {
            v->set_busy(false);
            v->status_->show_status("✓ Vídeo pronto: " + QFileInfo(path).fileName(), "green");
            // Calling an empty std::function would throw, so the player can be left unset.
            if (v->open_file)
                v->open_file(path);
        });
    };
    // Photos and settings are left as they were, so the user can simply generate again.
    cb.on_error = [this](const QString &message) {
        ui::post(this, [message](SlideshowView *v) {
            v->set_busy(false);
            v->status_->show_status(ui_utils::friendly_error(message), "red");
        });
    };
    builder_->build(QStringList(items_), output, o, std::move(cb), fit);
}
