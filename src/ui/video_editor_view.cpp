/*
 * Builds a three-tab screen that cuts a video, joins several, or removes, replaces or mixes its
 * sound, and hands the work to the VideoEditor it owns. An action checks its inputs, asks for an
 * output path, marks its tab busy and starts the job; the job's callbacks then post their results
 * back to the view. The tabs share one status line and one open-folder button but have separate
 * busy flags, so the screen lets jobs on different tabs overlap while a single tab runs one at a
 * time.
 */
#include "ui/video_editor_view.h"

#include "tools/history.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/timeline_widget.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/status_line.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cmath>

using widgets::field_label;

namespace {

const char *TOOL_NAME = "Editor de Vídeo";
const char *VIDEO_FILTERS = "Vídeo (*.mp4 *.mkv *.mov *.webm *.avi);;Todos (*)";
const char *AUDIO_FILTERS = "Áudio (*.mp3 *.wav *.m4a *.ogg *.flac);;Todos (*)";

// Idle captions, used when the buttons are built and again by set_busy when a job ends.
const char *CUT_TEXT = "✂️  Cortar trecho selecionado";
const char *JOIN_TEXT = "➕  Juntar vídeos";
const char *AUDIO_TEXT = "🔊  Processar áudio";

QPushButton *action_button(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFixedHeight(40);
    button->setFont(theme::font(14, true));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A file label: gray placeholder until a file is chosen, then its name in the
// normal text colour.
QLabel *file_label(const QString &placeholder, QWidget *parent)
{
    auto *label = widgets::muted_label(placeholder, 11, parent);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// The label shows only the file name; the callers keep the absolute path in a member of their own.
void show_file(QLabel *label, const QString &path)
{
    label->setText(QFileInfo(path).fileName());
    widgets::set_style_property(label, "role", "");
}

QString percent(int slider_value)
{
    return QString::number(slider_value) + "%";
}

// Each tab's content scrolls when the window is short.
widgets::VerticalScroll tab_page(QTabWidget *tabs, const QString &title)
{
    auto page = widgets::vertical_scroll(tabs);
    page.layout->setContentsMargins(12, 8, 12, 8);
    page.layout->setSpacing(5);
    tabs->addTab(page.scroll, title);
    return page;
}

} // namespace

const QVector<VideoEditorView::AudioMode> &VideoEditorView::AUDIO_MODES()
{
    // Each entry holds the caption shown, the id the code compares, and the suffix for the
    // suggested file name: removing the sound of clip.mov suggests clip_mudo.mp4. _process_audio
    // picks an entry by the combo box index, so both must keep the same order.
    static const QVector<AudioMode> modes = {
        {"🔇 Remover áudio do vídeo", "remove", "mudo"},
        {"🔄 Substituir áudio (vídeo + novo áudio)", "replace", "novo_audio"},
        {"🎚️ Mixar áudio original + novo", "mix", "audio_mix"},
    };
    return modes;
}

VideoEditorView::VideoEditorView(QWidget *parent, Navigate navigate)
    : View(parent), navigate_(std::move(navigate)), editor_(std::make_unique<VideoEditor>())
{
    // The pickers are function members the actions call through. An empty function counts as a
    // cancelled choice, just like an empty path.
    choose_video = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Escolher vídeo", QString(), VIDEO_FILTERS);
    };
    choose_videos = [](QWidget *owner) {
        return QFileDialog::getOpenFileNames(owner, "Escolher vídeos", QString(), VIDEO_FILTERS);
    };
    choose_audio = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Escolher áudio", QString(), AUDIO_FILTERS);
    };
    choose_save_path = [](QWidget *owner, const QString &title, const QString &suggested) {
        return widgets::ask_save_path(owner, title, suggested, "MP4 (*.mp4)", "mp4");
    };

    QHBoxLayout *columns =
        tool_screen_layout(this, "Editor de Vídeo", "Cortar, juntar vídeos e mexer com áudio", navigate_);
    auto *body = new QWidget(this);
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // The build functions add their pages to this widget, so it must exist first; their call order
    // is the tab order.
    tabs_ = new QTabWidget(body);
    build_cut_tab();
    build_join_tab();
    build_audio_tab();
    layout->addWidget(tabs_, 1);
    // The status and the open-folder button share a row, so that the cut
    // tab's timeline fits a 720-pixel-high window without scrolling.
    auto *result = new QHBoxLayout;
    // Created after the tabs, so nothing that runs while they are built may touch the status line
    // or the open-folder button.
    status_ = new StatusLine(body, 12);
    status_->setWordWrap(true);
    result->addWidget(status_, 1);
    open_ = widgets::outlined_button("📂  Abrir pasta do arquivo gerado", body);
    open_->setFixedSize(300, 32);
    // Hidden until a job succeeds, since there is no output to show before that.
    open_->hide();
    result->addWidget(open_);
    layout->addLayout(result);
    columns->addWidget(body, 1);

    connect(open_, &QPushButton::clicked, this, &VideoEditorView::_open_folder);
}

// The editor's callbacks hold this view as a bare pointer, so the editor has to go before the
// view's other parts.
VideoEditorView::~VideoEditorView()
{
    // Stop running edits (FFmpeg is killed, temporary outputs removed) while
    // the screen is still whole; the updates they queued are dropped with it.
    editor_.reset();
}

QWidget *VideoEditorView::build_cut_tab()
{
    auto page = tab_page(tabs_, "✂️  Cortar");
    QWidget *p = page.body;

    auto *row = new QHBoxLayout;
    auto *choose = new QPushButton("📁  Escolher vídeo", p);
    choose->setFixedSize(160, 32);
    choose->setCursor(Qt::PointingHandCursor);
    row->addWidget(choose);
    cut_file_ = file_label("Nenhum vídeo selecionado", p);
    row->addWidget(cut_file_, 1);
    page.layout->addLayout(row);

    timeline_ = new TimelineWidget(p, 720, [this](double start, double end) {
        selection_start_ = start;
        selection_end_ = end;
    });
    page.layout->addWidget(timeline_);
    auto *hint = widgets::muted_label(
        "Arraste a alça verde (início) e a vermelha (fim). Clique na barra para ver o frame.", 10, p);
    hint->setWordWrap(true);
    page.layout->addWidget(hint);

    // Beside the exact cut, where the video's tracks allow it: a copy of the
    // streams, instant and lossless, from the key frame before the start.
    // It shares the action's row so the tab fits a 720-pixel-high window.
    auto *action_row = new QHBoxLayout;
    cut_button_ = action_button(CUT_TEXT, p);
    action_row->addWidget(cut_button_, 1);
    auto *copy_column = new QVBoxLayout;
    copy_column->setSpacing(0);
    stream_copy_ = new QCheckBox("⚡ Corte rápido, sem recodificar", p);
    // Off until check_stream_copy reports that the chosen video allows it.
    stream_copy_->setEnabled(false);
    copy_column->addWidget(stream_copy_);
    stream_copy_hint_ = widgets::muted_label(QString(), 10, p);
    stream_copy_hint_->setWordWrap(true);
    // A fixed width keeps the action button from resizing when the hint text appears or changes.
    stream_copy_hint_->setFixedWidth(360);
    copy_column->addWidget(stream_copy_hint_);
    action_row->addLayout(copy_column);
    page.layout->addLayout(action_row);
    page.layout->addStretch(1);

    connect(choose, &QPushButton::clicked, this, [this] {
        const QString chosen = choose_video ? choose_video(this) : QString();
        if (!chosen.isEmpty())
            set_cut_video(chosen);
    });
    connect(cut_button_, &QPushButton::clicked, this, &VideoEditorView::_cut);
    return page.scroll;
}

QWidget *VideoEditorView::build_join_tab()
{
    auto page = tab_page(tabs_, "➕  Juntar");
    QWidget *p = page.body;

    page.layout->addWidget(field_label("Vídeos (na ordem):", p, 12, true));
    auto *scroll = new QScrollArea(p);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFixedHeight(200);
    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns it.
    join_list_ = new QWidget;
    join_list_->setProperty("role", "scrollBody");
    join_rows_ = new QVBoxLayout(join_list_);
    join_rows_->setContentsMargins(0, 0, 0, 0);
    join_rows_->setSpacing(4);
    scroll->setWidget(join_list_);
    page.layout->addWidget(scroll);

    auto *row = new QHBoxLayout;
    auto *add = new QPushButton("➕  Adicionar vídeos", p);
    add->setFixedHeight(32);
    add->setCursor(Qt::PointingHandCursor);
    row->addWidget(add, 1);
    auto *clear = widgets::outlined_button("Limpar lista", p);
    clear->setFixedSize(110, 32);
    row->addWidget(clear);
    page.layout->addLayout(row);
    page.layout->addWidget(
        widgets::muted_label("Ordem do arquivo final segue a ordem da lista (use os botões ↑↓).", 10, p));
    join_button_ = action_button(JOIN_TEXT, p);
    page.layout->addWidget(join_button_);
    page.layout->addStretch(1);
    // Shows the placeholder row for the still empty list.
    rebuild_join_list();

    connect(add, &QPushButton::clicked, this, [this] {
        if (choose_videos)
            add_join_videos(choose_videos(this));
    });
    connect(clear, &QPushButton::clicked, this, &VideoEditorView::clear_join_list);
    connect(join_button_, &QPushButton::clicked, this, &VideoEditorView::_join);
    return page.scroll;
}

QWidget *VideoEditorView::build_audio_tab()
{
    auto page = tab_page(tabs_, "🔊  Áudio");
    QWidget *p = page.body;

    page.layout->addWidget(field_label("Vídeo:", p));
    audio_file_ = file_label("Nenhum selecionado", p);
    page.layout->addWidget(audio_file_);
    auto *choose = new QPushButton("Escolher vídeo", p);
    choose->setFixedSize(160, 32);
    choose->setCursor(Qt::PointingHandCursor);
    page.layout->addWidget(choose);

    page.layout->addWidget(field_label("Operação:", p));
    audio_mode_ = new widgets::ElidedComboBox(p);
    // The mode id travels as item data for on_audio_mode_changed, while _process_audio relies on
    // the index. Sorting the box or adding other items would break that match.
    for (const AudioMode &m : AUDIO_MODES())
        audio_mode_->addItem(m.label, m.mode);
    audio_mode_->setMaximumWidth(420);
    page.layout->addWidget(audio_mode_);

    // Only for replacing and mixing, above the action button.
    new_audio_block_ = new QWidget(p);
    auto *block = new QVBoxLayout(new_audio_block_);
    block->setContentsMargins(0, 6, 0, 0);
    block->setSpacing(8);
    block->addWidget(field_label("Áudio novo (MP3/WAV/M4A):", new_audio_block_));
    new_audio_file_ = file_label("Nenhum selecionado", new_audio_block_);
    block->addWidget(new_audio_file_);
    auto *choose_audio_button = new QPushButton("Escolher áudio", new_audio_block_);
    choose_audio_button->setFixedSize(160, 32);
    choose_audio_button->setCursor(Qt::PointingHandCursor);
    block->addWidget(choose_audio_button);

    // Adds a caption, a percentage and a slider to the block, and fills the caller's two members
    // through the reference parameters. A start of 50 shows 50% and is read back as the factor
    // 0.5.
    auto volume_row = [&](const QString &caption, int start, QSlider *&slider, QLabel *&value) {
        // The value sits at the slider's right end, not at the window's.
        auto *line = new QWidget(new_audio_block_);
        line->setMaximumWidth(420);
        auto *row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(field_label(caption, line));
        row->addStretch(1);
        value = field_label(percent(start), line, 12, true);
        row->addWidget(value);
        block->addWidget(line);
        // Hundredths of the factor: 0.00 to 2.00.
        slider = new QSlider(Qt::Horizontal, new_audio_block_);
        slider->setAccessibleName(QString(caption).remove(':'));
        slider->setRange(0, 200);
        slider->setValue(start);
        slider->setMaximumWidth(420);
        block->addWidget(slider);
        // Connected after setValue, so the first text comes from percent(start) above and not from
        // this slot.
        connect(slider, &QSlider::valueChanged, value, [value](int v) { value->setText(percent(v)); });
    };
    // Only mixing uses this value; for replacing, _process_audio passes 0.0 instead.
    volume_row("Volume áudio original (só no modo Mixar):", 50, own_volume_, own_volume_value_);
    volume_row("Volume áudio novo:", 100, new_volume_, new_volume_value_);
    page.layout->addWidget(new_audio_block_);

    audio_button_ = action_button(AUDIO_TEXT, p);
    page.layout->addWidget(audio_button_);
    page.layout->addStretch(1);
    // The first addItem already selected the remove mode before the signal is connected, so the
    // block has to be hidden by an explicit call.
    on_audio_mode_changed();

    connect(choose, &QPushButton::clicked, this, [this] {
        const QString chosen = choose_video ? choose_video(this) : QString();
        if (!chosen.isEmpty())
            set_audio_video(chosen);
    });
    connect(choose_audio_button, &QPushButton::clicked, this, [this] {
        const QString chosen = choose_audio ? choose_audio(this) : QString();
        if (!chosen.isEmpty())
            set_new_audio(chosen);
    });
    connect(audio_mode_, &QComboBox::currentIndexChanged, this, &VideoEditorView::on_audio_mode_changed);
    connect(audio_button_, &QPushButton::clicked, this, &VideoEditorView::_process_audio);
    return page.scroll;
}

void VideoEditorView::set_cut_video(const QString &path)
{
    // Set before the stream-copy check starts, because its answer is compared with this path. The
    // checkbox is reset as well, so a choice made for the previous video does not carry over to
    // one that may not allow it.
    cut_input_ = QFileInfo(path).absoluteFilePath();
    show_file(cut_file_, path);
    timeline_->load_video(cut_input_);
    stream_copy_->setChecked(false);
    stream_copy_->setEnabled(false);
    stream_copy_hint_->clear();
    check_stream_copy(cut_input_);
}

void VideoEditorView::check_stream_copy(const QString &path)
{
    // The answer comes later, and the user may have picked another video by then; carrying the
    // path lets a stale answer be dropped. An unset result means no verdict: the box stays
    // disabled and the hint stays blank.
    editor_->check_stream_copy(path, [this, path](std::optional<bool> allowed) {
        ui::post(this, [path, allowed](VideoEditorView *v) {
            if (path != v->cut_input_ || !allowed)
                return;
            v->stream_copy_->setEnabled(*allowed);
            v->stream_copy_hint_->setText(
                *allowed ? "instantâneo e sem perda; começa no quadro-chave anterior ao início"
                         : "indisponível para este formato; o corte será exato (recodificado)");
        });
    });
}

void VideoEditorView::add_join_videos(const QStringList &paths)
{
    // Paths are compared in absolute form, so a file already listed is skipped and cannot be
    // joined twice: adding a.mp4, b.mp4 and a.mp4 gives two rows. The comparison is by text, so a
    // link to the same file counts as another video.
    for (const QString &p : paths) {
        const QString full = QFileInfo(p).absoluteFilePath();
        if (!p.isEmpty() && !join_files_.contains(full))
            join_files_ << full;
    }
    rebuild_join_list();
}

void VideoEditorView::clear_join_list()
{
    join_files_.clear();
    rebuild_join_list();
}

void VideoEditorView::move_join_video(int row, int delta)
{
    // Both positions must be in the list. Moving row 0 up gives other = -1 and does nothing, so
    // the first and last rows need no special buttons.
    const int other = row + delta;
    if (row < 0 || row >= join_files_.size() || other < 0 || other >= join_files_.size())
        return;
    join_files_.swapItemsAt(row, other);
    rebuild_join_list();
}

void VideoEditorView::remove_join_video(int row)
{
    // Button clicks are queued, so an index may arrive after the list has become shorter; such a
    // row is ignored.
    if (row < 0 || row >= join_files_.size())
        return;
    join_files_.removeAt(row);
    rebuild_join_list();
}

QPushButton *VideoEditorView::join_row_button(int row, int which) const
{
    // Finds a button by the name rebuild_join_list gave it, where which is 0 for up, 1 for down
    // and 2 for remove: join_2_0 moves the third video up. Returns null when no button has that
    // name.
    const auto buttons = join_list_->findChildren<QPushButton *>(QString("join_%1_%2").arg(row).arg(which));
    return buttons.isEmpty() ? nullptr : buttons.first();
}

void VideoEditorView::rebuild_join_list()
{
    // takeAt hands over the layout item but not the widget behind it, so both are freed here. The
    // trailing stretch is an item without a widget.
    while (QLayoutItem *item = join_rows_->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    if (join_files_.isEmpty()) {
        join_rows_->addWidget(widgets::muted_label("Nenhum vídeo adicionado.", 12, join_list_));
        join_rows_->addStretch(1);
        return;
    }
    for (int i = 0; i < join_files_.size(); ++i) {
        auto *tile = new widgets::Tile(theme::Pair{theme::gray(85), theme::gray(22)}, 6, join_list_);
        auto *row = new QHBoxLayout(tile);
        row->setContentsMargins(6, 4, 6, 4);
        row->setSpacing(6);
        auto *position = new QLabel(QString("%1.").arg(i + 1), tile);
        position->setFixedWidth(24);
        position->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(position);
        auto *name = new QLabel(QFileInfo(join_files_[i]).fileName(), tile);
        name->setToolTip(join_files_[i]);
        row->addWidget(name, 1);
        // Each action keeps the row number of this build. That holds because the methods that
        // change join_files_ all rebuild the rows afterwards. connect stores its own copy of the
        // function, so this local array may go.
        const struct {
            const char *text;
            const char *role;
            std::function<void()> act;
        } actions[] = {
            {"↑", "rowMove", [this, i] { move_join_video(i, -1); }},
            {"↓", "rowMove", [this, i] { move_join_video(i, +1); }},
            {"✕", "rowAction", [this, i] { remove_join_video(i); }},
        };
        for (int b = 0; b < 3; ++b) {
            auto *button = new QPushButton(actions[b].text, tile);
            button->setObjectName(QString("join_%1_%2").arg(i).arg(b));
            button->setProperty("role", actions[b].role);
            button->setFixedSize(28, 24);
            button->setCursor(Qt::PointingHandCursor);
            // Queued: the row (and this button) is rebuilt by the action.
            connect(button, &QPushButton::clicked, this, actions[b].act, Qt::QueuedConnection);
            row->addWidget(button);
        }
        join_rows_->addWidget(tile);
    }
    // The stretch takes the spare height, so a short list stays at the top.
    join_rows_->addStretch(1);
}

void VideoEditorView::set_audio_video(const QString &path)
{
    audio_input_ = QFileInfo(path).absoluteFilePath();
    show_file(audio_file_, path);
}

void VideoEditorView::set_new_audio(const QString &path)
{
    new_audio_ = QFileInfo(path).absoluteFilePath();
    show_file(new_audio_file_, path);
}

void VideoEditorView::on_audio_mode_changed()
{
    // Hiding the block does not clear new_audio_, so a file chosen earlier is still there when the
    // user returns to replacing or mixing.
    new_audio_block_->setVisible(audio_mode_->currentData().toString() != "remove");
}

double VideoEditorView::own_volume() const
{
    // The slider counts hundredths: 50 gives 0.5 and the maximum of 200 gives 2.0.
    return own_volume_->value() / 100.0;
}

double VideoEditorView::new_volume() const
{
    return new_volume_->value() / 100.0;
}

// Changes one tab's flag, button and caption together. Starting a job on any tab also hides the
// open-folder button, which would still point at an earlier output. Going idle does not bring it
// back; only on_done shows it, so it stays hidden after a failure.
void VideoEditorView::set_busy(Tab tab, bool busy)
{
    QPushButton *button = tab == Tab::Cut ? cut_button_ : tab == Tab::Join ? join_button_ : audio_button_;
    const char *idle = tab == Tab::Cut ? CUT_TEXT : tab == Tab::Join ? JOIN_TEXT : AUDIO_TEXT;
    const char *working = tab == Tab::Cut ? "✂️  Cortando..." : tab == Tab::Join ? "➕  Unindo..." : "🔊  Processando...";
    (tab == Tab::Cut ? cut_busy_ : tab == Tab::Join ? join_busy_ : audio_busy_) = busy;
    button->setEnabled(!busy);
    button->setText(busy ? QString("⏳  ") + working : QString(idle));
    if (busy)
        open_->hide();
}

VideoEditor::Callbacks VideoEditorView::callbacks(Tab tab)
{
    // The callbacks touch no widget directly: they post the change, and the posted code works on
    // the view it is given. The tab is captured by value so that a late ending unlocks the tab
    // that started the job.
    VideoEditor::Callbacks cb;
    cb.on_progress = [this](const QString &message) {
        ui::post(this, [message](VideoEditorView *v) { v->status_->show_status(message, "gray"); });
    };
    cb.on_done = [this, tab](const QString &output) {
        // The history entry and the status message are made here and not in the posted part, so a
        // finished file is recorded even if the screen goes before the update runs.
        const QString name = QFileInfo(output).fileName();
        history::add(TOOL_NAME, output, name);
        status_bus::publish("✓ Vídeo salvo: " + name, status_bus::GREEN);
        ui::post(this, [tab, output, name](VideoEditorView *v) {
            // Shared by the three tabs, so the button opens whichever output finished last.
            v->last_output_ = output;
            v->status_->show_status("✓ Salvo: " + name, "green");
            v->open_->show();
            v->set_busy(tab, false);
        });
    };
    // Only on_done and this callback clear the busy flag, so each started job must end in one of
    // them or its tab stays locked.
    cb.on_error = [this, tab](const QString &message) {
        ui::post(this, [tab, message](VideoEditorView *v) {
            v->status_->show_status("Erro: " + message, "red");
            v->set_busy(tab, false);
        });
    };
    return cb;
}

void VideoEditorView::_cut()
{
    if (cut_busy_)
        return;
    if (cut_input_.isEmpty()) {
        status_->show_status("Escolha um vídeo primeiro.", "orange");
        return;
    }
    // Read before the save dialog opens, so the cut uses the selection as it was at the click.
    // From 0.2 to 0.3 seconds the doubles differ by slightly less than 0.1, which the margin below
    // still accepts; a span of 0.05 is refused.
    const double start = timeline_->get_in_time();
    const double end = timeline_->get_out_time();
    // A tenth of a second is the shortest cut; the margin absorbs the
    // rounding of times computed from pixels.
    if (end - start < 0.1 - 1e-9) {
        status_->show_status("Seleção muito curta.", "orange");
        return;
    }
    // Only the last extension is replaced: trip.day1.mov suggests trip.day1_cortado.mp4 in the
    // same folder.
    const QFileInfo info(cut_input_);
    const QString output = choose_save_path
                               ? choose_save_path(this, "Salvar vídeo cortado",
                                                  info.absolutePath() + "/" + info.completeBaseName() + "_cortado.mp4")
                               : QString();
    // An empty path means the user cancelled. Leaving before set_busy means there is no state to
    // undo.
    if (output.isEmpty())
        return;
    set_busy(Tab::Cut, true);
    // Both conditions are needed: a box that is disabled for this video must not select the stream
    // copy.
    const auto mode = stream_copy_->isEnabled() && stream_copy_->isChecked() ? video_editor::CutMode::StreamCopy
                                                                             : video_editor::CutMode::Exact;
    editor_->cut(cut_input_, output, start, end, callbacks(Tab::Cut), mode);
}

void VideoEditorView::_join()
{
    if (join_busy_)
        return;
    // One video leaves nothing to join, so the check comes before asking for a path.
    if (join_files_.size() < 2) {
        status_->show_status("Adicione pelo menos 2 vídeos.", "orange");
        return;
    }
    // Suggests the first video's folder, with the time to the second in the name so that later
    // joins get different suggestions.
    const QString suggested = QFileInfo(join_files_.first()).absolutePath() + "/unido_"
                              + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".mp4";
    const QString output = choose_save_path ? choose_save_path(this, "Salvar vídeo unido", suggested) : QString();
    if (output.isEmpty())
        return;
    set_busy(Tab::Join, true);
    // The editor gets a copy, so reordering or clearing the list during the job does not reach it.
    editor_->concat(QStringList(join_files_), output, callbacks(Tab::Join));
}

void VideoEditorView::_process_audio()
{
    if (audio_busy_)
        return;
    // The index is -1 when nothing is selected, and max turns that into the first entry, the
    // remove mode.
    const AudioMode &mode = AUDIO_MODES()[std::max(0, audio_mode_->currentIndex())];
    if (audio_input_.isEmpty()) {
        status_->show_status("Escolha um vídeo primeiro.", "orange");
        return;
    }
    // Removing sound needs no second file, and one chosen earlier is then ignored.
    if (mode.mode != "remove" && new_audio_.isEmpty()) {
        status_->show_status("Escolha o áudio novo primeiro.", "orange");
        return;
    }
    const QFileInfo info(audio_input_);
    const QString output =
        choose_save_path ? choose_save_path(this, "Salvar vídeo",
                                            info.absolutePath() + "/" + info.completeBaseName() + "_" + mode.suffix + ".mp4")
                         : QString();
    if (output.isEmpty())
        return;
    set_busy(Tab::Audio, true);
    // Replacing and mixing share one call and differ only in the original's volume. With the
    // sliders at 50 and 100, mixing passes 0.5 and 1.0, while replacing passes 0.0 and 1.0 and so
    // silences the original track.
    if (mode.mode == "remove")
        editor_->remove_audio(audio_input_, output, callbacks(Tab::Audio));
    else
        editor_->replace_audio(audio_input_, new_audio_, output, mode.mode == "mix" ? own_volume() : 0.0, new_volume(),
                               callbacks(Tab::Audio));
}

void VideoEditorView::_open_folder()
{
    // The file may have been moved or deleted since the job ended, and reveal_in_explorer does not
    // check the path. In that case the click does nothing.
    if (!last_output_.isEmpty() && QFileInfo::exists(last_output_))
        ui_utils::reveal_in_explorer(last_output_);
}
