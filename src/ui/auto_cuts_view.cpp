#include "ui/auto_cuts_view.h"

#include "tools/config.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/status_line.h"
#include "ui/widgets/switch.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QUrl>
#include <QVBoxLayout>

using widgets::field_label;

namespace {

const char *TOOL_NAME = "Cortes Automáticos";
const char *NO_VIDEO = "Nenhum selecionado";
// Shared by the constructor and _finish, so the button gets back exactly the text it started with.
const char *RUN_TEXT = "🎬  Gerar cortes";

} // namespace

const QVector<QPair<QString, QString>> &AutoCutsView::WHISPER_OPTIONS()
{
    // A function-local static is built on the first call and then lives on, so returning a
    // reference to it is sound.
    static const QVector<QPair<QString, QString>> options = {
        {"Small — recomendado", "small"}, {"Base — mais rápido", "base"}, {"Medium — mais preciso (lento)", "medium"}};
    return options;
}

QString AutoCutsView::_mm_ss(double seconds)
{
    // Negative times count as zero and fractions are cut, not rounded: 75.9 becomes 75, shown as
    // "01:15".
    const int s = static_cast<int>(std::max(0.0, seconds));
    // Minutes never roll over into hours: 3725 seconds gives 62 and 5, so "62:05".
    return QString("%1:%2").arg(s / 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0'));
}

AutoCutsView::AutoCutsView(QWidget *parent) : View(parent), engine_(std::make_unique<AutoCuts>())
{
    choose_file = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Escolher vídeo", QString(),
                                            "Vídeo (*.mp4 *.mkv *.mov *.webm *.avi);;Todos (*.*)");
    };
    open_file = [](const QString &path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    reveal = [](const QString &path) { ui_utils::reveal_in_explorer(path); };

    QHBoxLayout *columns = tool_screen_layout(
        this, "🎬 Cortes Automáticos", "A IA encontra os melhores momentos, corta e coloca legendas estilo TikTok", {});
    // Opened from the sidebar and the home cards only: no way back in its header.
    if (auto *header = findChild<ToolHeader *>())
        header->back_button()->hide();

    auto column = widgets::settings_column("Configurações", 300, this);
    column.scroll->setFixedWidth(300);
    QWidget *panel = column.panel;
    QVBoxLayout *form = column.form;

    form->addWidget(field_label("Vídeo:", panel));
    file_label_ = widgets::muted_label(NO_VIDEO, 11, panel);
    file_label_->setWordWrap(true);
    file_label_->setMaximumWidth(250);
    form->addWidget(file_label_);
    choose_ = new QPushButton("Escolher vídeo", panel);
    choose_->setFixedHeight(34);
    choose_->setCursor(Qt::PointingHandCursor);
    form->addWidget(choose_);

    form->addSpacing(4);
    auto *count_caption = field_label("Quantos cortes:", panel);
    form->addWidget(count_caption);
    count_label_ = field_label("3 cortes", panel, 11);
    form->addWidget(count_label_);
    count_ = new QSlider(Qt::Horizontal, panel);
    count_->setRange(1, 10);
    count_->setSingleStep(1);
    count_->setPageStep(1);
    count_->setValue(3);
    count_caption->setBuddy(count_);
    form->addWidget(count_);

    form->addWidget(field_label("Duração de cada corte:", panel));
    auto *durations = new QHBoxLayout;
    durations->setSpacing(6);
    durations->addWidget(field_label("de", panel));
    min_ = new QLineEdit("30", panel);
    min_->setFixedSize(50, 28);
    min_->setAccessibleName("Duração mínima de cada corte, em segundos");
    durations->addWidget(min_);
    durations->addWidget(field_label("a", panel));
    max_ = new QLineEdit("90", panel);
    max_->setFixedSize(50, 28);
    max_->setAccessibleName("Duração máxima de cada corte, em segundos");
    durations->addWidget(max_);
    durations->addWidget(field_label("segundos", panel));
    durations->addStretch(1);
    form->addLayout(durations);

    form->addSpacing(4);
    form->addWidget(widgets::separator(panel));
    subtitles_ = new widgets::Switch("Legendas estilo TikTok", panel);
    subtitles_->setChecked(true);
    form->addWidget(subtitles_);
    form->addWidget(field_label("Tamanho da legenda:", panel));
    size_ = new widgets::Segmented({"pequeno", "médio", "grande"}, "médio", panel);
    form->addWidget(size_);
    vertical_ = new widgets::Switch("Formato vertical 9:16 (TikTok/Reels)", panel);
    vertical_->setChecked(true);
    form->addWidget(vertical_);
    form->addWidget(widgets::separator(panel));

    provider_ = new TranscribeProviderWidget(panel, [this](const QString &provider) {
        model_row_->setVisible(provider != Transcriber::PROVIDER_GEMINI);
    });
    // Long provider labels elide instead of widening the fixed column.
    provider_->combo()->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    provider_->combo()->setMinimumContentsLength(12);
    form->addWidget(provider_);
    model_row_ = new QWidget(panel);
    auto *model_layout = new QVBoxLayout(model_row_);
    model_layout->setContentsMargins(0, 0, 0, 0);
    model_layout->setSpacing(6);
    model_layout->addWidget(field_label("Modelo Whisper:", model_row_));
    model_ = new widgets::ElidedComboBox(model_row_);
    for (const auto &m : WHISPER_OPTIONS())
        model_->addItem(m.first, m.second);
    model_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    model_->setMinimumContentsLength(12);
    model_layout->addWidget(model_);
    form->addWidget(model_row_);
    model_row_->setVisible(provider_->get_provider() != Transcriber::PROVIDER_GEMINI);

    form->addSpacing(6);
    run_ = new QPushButton(RUN_TEXT, panel);
    run_->setFixedHeight(44);
    run_->setFont(theme::font(14, true));
    run_->setCursor(Qt::PointingHandCursor);
    form->addWidget(run_);
    status_ = new StatusLine(panel, 11);
    status_->setMaximumWidth(260);
    status_->setAlignment(Qt::AlignLeft);
    form->addWidget(status_);
    cancel_ = new QPushButton("✕  Cancelar", panel);
    cancel_->setFixedHeight(32);
    cancel_->setProperty("role", "danger");
    cancel_->hide();
    form->addWidget(cancel_);
    folder_ = widgets::outlined_button("📂  Abrir pasta dos cortes", panel);
    folder_->setFixedHeight(32);
    folder_->hide();
    form->addWidget(folder_);
    form->addStretch(1);
    columns->addWidget(column.scroll, 1);

    auto *right = widgets::panel(this);
    auto *right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(14, 12, 14, 14);
    right_layout->setSpacing(8);
    right_layout->addWidget(field_label("Cortes gerados", right, 14, true));
    auto list = widgets::vertical_scroll(right);
    rows_ = list.layout;
    rows_->setSpacing(8);
    empty_ = widgets::muted_label("Os cortes aparecem aqui conforme ficam prontos.\n\n💡 Funciona melhor com vídeos de "
                                  "fala:\npodcasts, aulas, lives, vlogs.",
                                  12, list.body);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    rows_->addSpacing(40);
    rows_->addWidget(empty_);
    rows_->addStretch(1);
    right_layout->addWidget(list.scroll, 1);
    columns->addWidget(right, 2);

    connect(choose_, &QPushButton::clicked, this, [this] {
        const QString chosen = choose_file ? choose_file(this) : QString();
        if (!chosen.isEmpty())
            _set_input(chosen);
    });
    connect(count_, &QSlider::valueChanged, this,
            [this](int n) { count_label_->setText(QString::number(n) + " corte(s)"); });
    connect(run_, &QPushButton::clicked, this, &AutoCutsView::_process);
    connect(cancel_, &QPushButton::clicked, this, &AutoCutsView::_cancel);
    connect(folder_, &QPushButton::clicked, this, [this] {
        if (!output_dir_.isEmpty() && QFileInfo::exists(output_dir_) && reveal)
            reveal(output_dir_);
    });
}

// The callbacks hold this view's pointer, and play_buttons_ is declared after engine_. Left to the
// default member order, that list would be destroyed before the engine had stopped.
AutoCutsView::~AutoCutsView()
{
    // The job stops (FFmpeg, the engine host or a Gemini request ended) while
    // the screen is still whole; what it queued is dropped with the screen.
    engine_.reset();
}

void AutoCutsView::_set_input(const QString &path)
{
    // Made absolute so that a later change of the working directory can't alter which file is
    // meant.
    input_ = QFileInfo(path).absoluteFilePath();
    file_label_->setText(QFileInfo(path).fileName());
    // With the role emptied, the file name loses the muted look of the "nothing selected" text.
    widgets::set_style_property(file_label_, "role", "");
    status_->show_status(QString());
}

int AutoCutsView::row_count() const
{
    return static_cast<int>(play_buttons_.size());
}

QPushButton *AutoCutsView::play_button(int row) const
{
    // Rows and buttons are appended together, so the same index finds both; an index out of range
    // gives null.
    return row >= 0 && row < play_buttons_.size() ? play_buttons_[row] : nullptr;
}

void AutoCutsView::_clear_rows()
{
    // Everything but the trailing stretch goes, the hint text too.
    while (rows_->count() > 1) {
        // takeAt hands over the layout item, which is deleted below, but not its widget. Rows
        // therefore need their own deleteLater, while empty_ is spared because empty_hint() still
        // returns it.
        QLayoutItem *item = rows_->takeAt(0);
        if (QWidget *w = item->widget(); w && w != empty_)
            w->deleteLater();
        delete item;
    }
    // Out of the layout it would still be painted at its old place. Nothing here puts it back, so
    // the hint goes with the first run.
    empty_->hide();
    // The buttons are children of the rows being deleted, so keeping these pointers would leave
    // them dangling.
    play_buttons_.clear();
}

// Touches widgets, so it must run on the interface thread; on_clip_done reaches it through
// ui::post.
void AutoCutsView::_add_row(const auto_cuts::Clip &clip)
{
    auto *row = new widgets::Tile({theme::gray(88), theme::gray(20)}, 8);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 8, 8, 8);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = widgets::emoji_label("✂️ " + clip.titulo, 12, true, row);
    title->setWordWrap(true);
    texts->addWidget(title);
    // A clip from 75 to 130 seconds reads "01:15 → 02:10", followed by the reason it was picked.
    auto *detail = widgets::muted_label(_mm_ss(clip.inicio) + " → " + _mm_ss(clip.fim) + "  •  " + clip.motivo, 10, row);
    detail->setWordWrap(true);
    texts->addWidget(detail);
    layout->addLayout(texts, 1);
    auto *play = new QPushButton("▶", row);
    play->setFixedSize(36, 30);
    play->setCursor(Qt::PointingHandCursor);
    // A copy for the lambda, because the clip reference is no longer valid by the time of a click.
    const QString path = clip.path;
    connect(play, &QPushButton::clicked, this, [this, path] {
        if (open_file && QFileInfo::exists(path))
            open_file(path);
    });
    layout->addWidget(play, 0, Qt::AlignVCenter);
    // Index count - 1 is the stretch's place: with two rows the count is 3, so the new row goes in
    // at 2, after them and before the stretch.
    rows_->insertWidget(rows_->count() - 1, row);
    play_buttons_ << play;
}

void AutoCutsView::_process()
{
    // The button is disabled during a run, but this method is public and can be called without it.
    if (busy_)
        return;
    if (input_.isEmpty()) {
        status_->show_status("Escolha um vídeo primeiro.", "orange");
        return;
    }
    bool ok_min = false, ok_max = false;
    // toInt refuses empty text and text such as "30s", which leaves the flag false and ends in the
    // warning below.
    const int min_dur = min_->text().trimmed().toInt(&ok_min);
    const int max_dur = max_->text().trimmed().toInt(&ok_max);
    // The minimum must be at least 5 and strictly below the maximum: 30 and 90 pass, while 30 and
    // 30 or 4 and 90 are refused. A refusal changes nothing but the status, so the earlier clips
    // stay listed.
    if (!ok_min || !ok_max || min_dur >= max_dur || min_dur < 5) {
        status_->show_status("Duração inválida (ex: de 30 a 90).", "orange");
        return;
    }
    // Set before the engine starts, because posted progress is shown only while busy_ is true.
    busy_ = true;
    run_->setEnabled(false);
    run_->setText("⏳  Processando...");
    cancel_->show();
    folder_->hide();
    _clear_rows();
    output_dir_.clear();
    status_->show_status(QString());

    // The controls are read once, here on the interface thread, so changing them during a run
    // affects only the next one.
    AutoCuts::Options o;
    // The key of the settings, not the provider selector's own.
    o.api_key = config::get(settings::GEMINI_API_KEY).trimmed();
    o.n_cuts = count_->value();
    o.min_dur = min_dur;
    o.max_dur = max_dur;
    o.subtitles = subtitles_->isChecked();
    o.vertical = vertical_->isChecked();
    o.subtitle_size = size_->value();
    // Sent whichever provider is chosen, even when the model row is hidden.
    o.whisper_model = model_->currentData().toString();
    o.provider = provider_->get_provider();

    // The lambdas given to ui::post run later, so they capture their text, clip and counts by
    // value and reach the view through the v they are handed.
    AutoCuts::Callbacks cb;
    cb.on_progress = [this](const QString &message) {
        status_bus::publish("Cortes: " + message);
        ui::post(this, [message](AutoCutsView *v) {
            // Progress still queued when _finish has run is dropped, so it can't overwrite the
            // final result. Orange is the colour _cancel uses.
            if (v->busy_ && v->status_->colour() != "orange") // "Cancelando..." stays
                v->status_->show_status(message, "gray");
        });
    };
    cb.on_clip_done = [this](const auto_cuts::Clip &clip, int, int) {
        // Recorded clip by clip, so clips finished before a failure or a cancel remain in the
        // history.
        history::add(TOOL_NAME, clip.path, clip.titulo);
        ui::post(this, [clip](AutoCutsView *v) { v->_add_row(clip); });
    };
    cb.on_done = [this](const QVector<auto_cuts::Clip> &clips, const QString &dir) {
        // Only the number is needed here, since the rows were already added one at a time by
        // on_clip_done.
        const int n = static_cast<int>(clips.size());
        status_bus::publish("✓ " + QString::number(n) + " cortes gerados!", status_bus::GREEN);
        ui::post(this, [n, dir](AutoCutsView *v) {
            v->output_dir_ = dir;
            v->status_->show_status("✓ " + QString::number(n) + " cortes prontos!\nPasta: " + dir, "green");
            v->_finish();
            v->folder_->show();
        });
    };
    cb.on_error = [this](const QString &message) {
        status_bus::publish("Cortes: erro", status_bus::RED);
        ui::post(this, [message](AutoCutsView *v) {
            // The status shows the cleaned text, while maybe_offer_fix gets the raw message.
            // _finish runs first, so the form is idle again before a fix is offered.
            v->status_->show_status("Erro: " + ui_utils::clean_error(message), "red");
            v->_finish();
            ui_utils::maybe_offer_fix(v, message);
        });
    };
    engine_->process(input_, o, std::move(cb));
}

// Only asks the engine to stop. The view stays busy, with the run button disabled, until on_done
// or on_error calls _finish.
void AutoCutsView::_cancel()
{
    if (!busy_)
        return;
    engine_->cancel();
    status_->show_status("Cancelando...", "orange");
}

// Common end of a run, good or bad. The status text and the folder button are left to the
// callbacks, because they differ by outcome.
void AutoCutsView::_finish()
{
    busy_ = false;
    run_->setEnabled(true);
    run_->setText(RUN_TEXT);
    cancel_->hide();
}
