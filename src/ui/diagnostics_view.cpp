/*
 * Shows a row for each sound output and microphone found and runs tests on the one the user picks.
 * refresh_devices asks diag_ for the inventory, render turns it into rows, and outputs_ and
 * inputs_ map a device id to the widgets of its row. The callbacks of a test reach those widgets
 * through ui::post with a copy of the row, and test it first because a refresh may have removed
 * it. measured_ holds the id of the one microphone whose level is being measured and is empty when
 * there is none.
 */
#include "ui/diagnostics_view.h"

#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/status_line.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// PLAY_TEXT and LEVEL_TEXT are each set in two places, when a row is built and when it returns to
// rest, so the captions have to agree.
const QString PLAY_TEXT = QStringLiteral("🔊  Tocar som");
const QString LEVEL_TEXT = QStringLiteral("📊  Medir nível");
const QString LEVEL_STOP_TEXT = QStringLiteral("⏹  Parar");
const QString RECORD_TEXT = QStringLiteral("⏺  Gravar e ouvir");
const theme::Pair ROW_COLOURS{theme::gray(88), theme::gray(20)};

// For display only: the mark is added to the caption, while the tests go by the device id.
QString shown_name(const audio_io::Device &d, bool is_default)
{
    return is_default ? d.name + "  ⭐ padrão" : d.name;
}

} // namespace

// Builds the fixed frame of the page; the device rows go into content_ later. navigate may be
// empty, and then the header's callback does nothing.
DiagnosticsView::DiagnosticsView(QWidget *parent, Navigate navigate)
    : View(parent), navigate_(std::move(navigate)), diag_(std::make_unique<AudioDiagnostics>())
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(24, 16, 24, 16);
    root->setSpacing(12);
    root->addWidget(new ToolHeader("Diagnóstico de Áudio", "Teste cada saída e entrada de áudio do seu PC, uma por uma",
                                   [this] {
                                       if (navigate_)
                                           navigate_("home");
                                   },
                                   this));
    refresh_ = new QPushButton("🔄  Atualizar dispositivos", this);
    refresh_->setFixedSize(200, 32);
    connect(refresh_, &QPushButton::clicked, this, &DiagnosticsView::refresh_devices);
    root->addWidget(refresh_, 0, Qt::AlignLeft);

    QFrame *panel = widgets::panel(this);
    auto *panel_layout = new QVBoxLayout(panel);
    panel_layout->setContentsMargins(4, 4, 4, 4);
    const widgets::VerticalScroll scroll = widgets::vertical_scroll(panel);
    content_ = scroll.body;
    content_layout_ = scroll.layout;
    content_layout_->setContentsMargins(12, 12, 12, 12);
    content_layout_->setSpacing(8);
    panel_layout->addWidget(scroll.scroll);
    root->addWidget(panel, 1);

    // Must follow the assignments to content_ and content_layout_, because it writes the loading
    // line into them straight away.
    refresh_devices();
}

DiagnosticsView::~DiagnosticsView() = default;

// Rounds down, so 0.876 reads 87% and 100% needs a peak of 1.0.
QString DiagnosticsView::record_done_text(double peak)
{
    return "✓ Teste completo! Nível captado: " + QString::number(static_cast<int>(std::floor(peak * 100))) + "%";
}

// An rms of 0.05 fills 0.4 of the bar and 0.125 fills it; the cap holds louder input at 1.0.
double DiagnosticsView::level_fraction(double rms)
{
    return std::min(1.0, rms * 8);
}

QColor DiagnosticsView::level_colour(double peak)
{
    // From 0.95 up the microphone is clipping.
    return QColor(peak < 0.95 ? "#27AE60" : "#E74C3C");
}

// The maps are emptied at once, whereas the widgets live until the event loop deletes them. A
// lookup by id in between therefore finds no row instead of one about to go.
void DiagnosticsView::clear_content()
{
    outputs_.clear();
    inputs_.clear();
    while (QLayoutItem *item = content_layout_->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
}

// Each call takes a new generation number, and both replies compare theirs with the current one.
// If the replies for 4 and 5 are pending, the one carrying 4 is dropped without touching loading_,
// and only 5 fills the page.
void DiagnosticsView::refresh_devices()
{
    // Comes before clear_content, because resetting the button and bar looks the row up in
    // inputs_. It also empties measured_; otherwise the first press on the rebuilt row would count
    // as a request to stop.
    stop_level();
    clear_content();
    content_layout_->addWidget(widgets::muted_label("Carregando dispositivos...", 12, content_));
    content_layout_->addStretch(1);
    loading_ = true;
    const int generation = ++generation_;
    diag_->read_devices(
        [this, generation](const audio_io::Inventory &inventory) {
            ui::post(this, [generation, inventory](DiagnosticsView *v) {
                if (v->generation_ != generation)
                    return;
                v->loading_ = false;
                v->render(inventory);
            });
        },
        [this, generation](const QString &message) {
            ui::post(this, [generation, message](DiagnosticsView *v) {
                if (v->generation_ != generation)
                    return;
                v->loading_ = false;
                // Takes away the loading line; on success render does this itself.
                v->clear_content();
                auto *line = new StatusLine(v->content_, 12);
                line->setWordWrap(true);
                line->show_status(ui_utils::friendly_error(message), "red");
                v->content_layout_->addWidget(line);
                v->content_layout_->addStretch(1);
            });
        });
}

// Fills the page and keeps a copy of the inventory, from which playback_speaker later picks an
// output. An error text goes above the lists and does not replace them, so devices that were found
// can still be tested.
void DiagnosticsView::render(const audio_io::Inventory &inventory)
{
    clear_content();
    inventory_ = inventory;
    if (!inventory.error.isEmpty()) {
        auto *line = new StatusLine(content_, 12);
        line->setWordWrap(true);
        line->show_status(inventory.error, "red");
        content_layout_->addWidget(line);
    }
    content_layout_->addWidget(widgets::emoji_label("🔊  Saídas de áudio (alto-falantes / fones)", 15, true, content_));
    if (inventory.speakers.isEmpty())
        content_layout_->addWidget(widgets::muted_label("Nenhuma saída encontrada.", 12, content_));
    // The default is held as an optional name, so it is compared with the name and not the id;
    // without a default no row is marked.
    for (const audio_io::Device &d : inventory.speakers)
        add_output_row(d, inventory.default_speaker && *inventory.default_speaker == d.name);
    content_layout_->addWidget(widgets::separator(content_));
    content_layout_->addWidget(widgets::emoji_label("🎤  Entradas de áudio (microfones)", 15, true, content_));
    if (inventory.microphones.isEmpty())
        content_layout_->addWidget(widgets::muted_label("Nenhuma entrada encontrada.", 12, content_));
    for (const audio_io::Device &d : inventory.microphones)
        add_input_row(d, inventory.default_microphone && *inventory.default_microphone == d.name);
    content_layout_->addStretch(1);
}

// Adds one output row and registers its widgets under the device id. Ids need to be unique, since
// inserting the same one again would replace the earlier entry.
void DiagnosticsView::add_output_row(const audio_io::Device &device, bool is_default)
{
    auto *row = new widgets::Tile(ROW_COLOURS, 8, content_);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 10, 14, 10);
    auto *left = new QVBoxLayout;
    left->setSpacing(2);
    auto *name = widgets::emoji_label(shown_name(device, is_default), 13, true, row);
    name->setWordWrap(true);
    left->addWidget(name);
    left->addWidget(widgets::muted_label(QString::number(device.channels) + " canal(is)", 10, row));
    auto *status = new StatusLine(row, 11);
    status->setWordWrap(true);
    left->addWidget(status);
    layout->addLayout(left, 1);
    auto *play = new QPushButton(PLAY_TEXT, row);
    play->setFixedSize(130, 36);
    layout->addWidget(play, 0, Qt::AlignVCenter);
    // Copied, because device refers to the inventory and the click comes later.
    const QString id = device.id;
    connect(play, &QPushButton::clicked, this, [this, id] { play_tone(id); });
    outputs_.insert(id, {play, status});
    content_layout_->addWidget(row);
}

// Built like an output row, with two buttons and a level bar. The four registered widgets must
// keep the order of InputRow's fields.
void DiagnosticsView::add_input_row(const audio_io::Device &device, bool is_default)
{
    auto *row = new widgets::Tile(ROW_COLOURS, 8, content_);
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(6);
    auto *top = new QHBoxLayout;
    auto *name = widgets::emoji_label(shown_name(device, is_default), 13, true, row);
    name->setWordWrap(true);
    top->addWidget(name, 1);
    auto *level = new QPushButton(LEVEL_TEXT, row);
    level->setFixedSize(130, 36);
    top->addWidget(level);
    auto *record = widgets::outlined_button(RECORD_TEXT, row);
    record->setFixedSize(140, 36);
    top->addWidget(record);
    layout->addLayout(top);
    auto *bar = new widgets::LevelBar(10, row);
    bar->set_colour(QColor("#27AE60"));
    layout->addWidget(bar);
    auto *status = new StatusLine(row, 11);
    status->setWordWrap(true);
    layout->addWidget(status);
    const QString id = device.id;
    connect(level, &QPushButton::clicked, this, [this, id] { toggle_level(id); });
    connect(record, &QPushButton::clicked, this, [this, id] { record_and_play(id); });
    inputs_.insert(id, {level, record, bar, status});
    content_layout_->addWidget(row);
}

// value returns an empty row for an unknown id, hence the null test. The button stays disabled
// until one of the two callbacks arrives, so a second click cannot start another tone on this
// output meanwhile.
void DiagnosticsView::play_tone(const QString &speaker_id)
{
    const OutputRow row = outputs_.value(speaker_id);
    if (!row.play)
        return;
    row.play->setEnabled(false);
    row.play->setText("🎵  Tocando...");
    row.status->show_status("Você deve ouvir um som agora.", "gray");
    // Common ending of success and failure. The test on play relies on that pointer turning null
    // when the button is deleted, and it covers status too, as both belong to the same row.
    auto finish = [row](const QString &text, const QString &colour) {
        if (!row.play)
            return;
        row.play->setText(PLAY_TEXT);
        row.play->setEnabled(true);
        row.status->show_status(text, colour);
    };
    diag_->test_speaker(
        speaker_id, 1.5, 440.0, [this, finish] { ui::post(this, [finish] { finish("✓ Som enviado. Ouviu?", "green"); }); },
        [this, finish](const QString &message) {
            ui::post(this, [finish, message] { finish("Erro: " + ui_utils::friendly_error(message), "red"); });
        });
}

// Puts the button and bar of a row back to rest and leaves the status text to the caller. An id
// without a row is ignored.
void DiagnosticsView::set_level_idle(const QString &mic_id)
{
    const InputRow row = inputs_.value(mic_id);
    if (!row.level)
        return;
    row.level->setText(LEVEL_TEXT);
    // An invalid QVariant removes a dynamic property in Qt, which takes back the "danger" set in
    // toggle_level.
    widgets::set_style_property(row.level, "role", QVariant());
    row.bar->set_value(0);
}

// Does nothing when no microphone is being measured, so callers need not ask first. measured_ is
// cleared last because set_level_idle still needs the id.
void DiagnosticsView::stop_level()
{
    if (measured_.isEmpty())
        return;
    diag_->stop_mic_test();
    set_level_idle(measured_);
    measured_.clear();
}

// Starts, stops or moves the measurement, depending on measured_. With A running, a press on B
// stops A, resets its row and starts B; a second press on B stops it and leaves measured_ empty.
void DiagnosticsView::toggle_level(const QString &mic_id)
{
    const InputRow row = inputs_.value(mic_id);
    if (!row.level)
        return;
    if (measured_ == mic_id) {
        stop_level();
        row.status->show_status("Teste parado.", "gray");
        return;
    }
    // Has to come before measured_ is overwritten, or the new row would be reset instead of the
    // old one.
    stop_level();
    measured_ = mic_id;
    row.level->setText(LEVEL_STOP_TEXT);
    widgets::set_style_property(row.level, "role", "danger");
    row.status->show_status("Fale no microfone — a barra deve mexer.", "gray");
    diag_->start_mic_test(
        mic_id,
        [this, row](double rms, double peak) {
            ui::post(this, [row, rms, peak] {
                if (!row.bar)
                    return;
                // The length follows rms and the colour follows peak: with an rms of 0.05 and a
                // peak of 0.96 the bar is 0.4 full but red.
                row.bar->set_value(level_fraction(rms));
                row.bar->set_colour(level_colour(peak));
            });
        },
        [this, row](const QString &message) {
            ui::post(this, [row, message] {
                if (row.status)
                    row.status->show_status("Erro: " + ui_utils::friendly_error(message), "red");
            });
        });
}

// Translates the default speaker's name into an id. Without a default, or if its name is not in
// the list, the first speaker is taken; with no speakers at all the id is empty.
QString DiagnosticsView::playback_speaker() const
{
    if (inventory_.default_speaker)
        for (const audio_io::Device &d : inventory_.speakers)
            if (d.name == *inventory_.default_speaker)
                return d.id;
    return inventory_.speakers.isEmpty() ? QString() : inventory_.speakers.first().id;
}

// Records from the microphone and plays the result on the output chosen by playback_speaker.
// Progress texts leave the button disabled; either ending, a peak or an error, enables it again.
void DiagnosticsView::record_and_play(const QString &mic_id)
{
    const InputRow row = inputs_.value(mic_id);
    if (!row.record)
        return;
    // Ends a running measurement, on this microphone or another, so that the recording does not
    // start on top of it.
    stop_level();
    row.record->setEnabled(false);
    const QString speaker = playback_speaker();
    diag_->record_and_playback(
        mic_id, speaker, 3.0,
        [this, row](const QString &text) {
            ui::post(this, [row, text] {
                if (row.status)
                    row.status->show_status(text, "gray");
            });
        },
        [this, row](double peak) {
            ui::post(this, [row, peak] {
                if (!row.record)
                    return;
                row.status->show_status(record_done_text(peak), "green");
                row.record->setEnabled(true);
            });
        },
        [this, row](const QString &message) {
            ui::post(this, [row, message] {
                if (!row.record)
                    return;
                row.status->show_status("Erro: " + ui_utils::friendly_error(message), "red");
                row.record->setEnabled(true);
            });
        });
}
