/*
 * Builds the screen that takes a video and a subtitle look, shows a painted sample of that look,
 * and starts the engine that writes the captions into the video. The controls feed two consumers:
 * _update_preview copies them into a SubtitlePreview::Look on a change, and options() packs the
 * same values for the engine when a run starts. A run goes from _run to engine_, whose callbacks
 * come back through ui::post and end in _finish, which returns the screen to idle. busy_ allows
 * one run at a time, and last_output_ holds the path that the two result buttons act on.
 */
#include "ui/subtitler_view.h"

#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/file_drop.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/status_line.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

using widgets::field_label;

namespace {

const char *NO_VIDEO = "Nenhum vídeo";
// Shared by the constructor and _finish, so the button gets back exactly its first caption after a
// run.
const char *RUN_TEXT = "💬  Gerar vídeo legendado";
const char *SAMPLE = "Exemplo de legenda no vídeo";
const QColor CANVAS("#202830");

QStringList names_of_styles()
{
    QStringList names;
    for (const auto &s : subtitler::STYLES)
        names << s.name;
    return names;
}

} // namespace

SubtitlePreview::SubtitlePreview(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(240, 180);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Only stores the look and schedules a repaint; paintEvent reads look_ later, so several changes
// in a row can end in one paint.
void SubtitlePreview::set_look(const Look &look)
{
    look_ = look;
    update();
}

// A name that find_colour does not know gives white, so there is a usable pen colour in any case.
QColor SubtitlePreview::preview_colour(const QString &name)
{
    if (const auto *c = subtitler::find_colour(name))
        return QColor(c->preview);
    return Qt::white;
}

// Returns the vertical centre of the text, not its top. With h = 300, "Topo" gives 48, "Meio" 150
// and any other name 252, so the bottom position is also the fallback.
int SubtitlePreview::text_y(const QString &position, int h)
{
    if (position == "Topo")
        return static_cast<int>(h * 0.16);
    if (position == "Meio")
        return h / 2;
    return static_cast<int>(h * 0.84);
}

// Paints back to front: canvas, small caption, then the box or the outline, and last the coloured
// text, which would be hidden if it came earlier.
void SubtitlePreview::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const int w = width() > 0 ? width() : 400;
    const int h = height() > 0 ? height() : 300;
    p.fillRect(rect(), CANVAS);

    QFont label_font("Segoe UI");
    label_font.setPixelSize(11);
    p.setFont(label_font);
    p.setPen(QColor("#55606b"));
    // A 20 px band centred on y = 24, across the full width.
    p.drawText(QRect(0, 24 - 10, w, 20), Qt::AlignHCenter | Qt::AlignVCenter, "🎬 seu vídeo");

    // The size follows the widget height, so the sample scales with the window, with a floor of 11
    // px to stay readable. At h = 300 a fraction of 0.05 gives 15 px, while 0.03 would give 9 and
    // is raised to 11.
    const int fs = std::max(11, static_cast<int>(h * look_.size_fraction));
    const int y = text_y(look_.position, h);
    const QString text = look_.uppercase ? QString(SAMPLE).toUpper() : QString(SAMPLE);
    QFont font(look_.font);
    font.setPixelSize(fs);
    // The style is recognised by words inside its display name, here and for "Caixa" below, so
    // renaming a style can change how the preview draws it.
    font.setBold(look_.style.contains("TikTok") || look_.style.contains("Clássico"));
    p.setFont(font);
    // Centred on (w / 2, y); a large size simply runs past the edges, as a
    // real subtitle too big for the picture would.
    const QRect box(-w, y - fs, 3 * w, 2 * fs);
    if (look_.style.contains("Caixa")) {
        // The width is estimated at half the font size per character, not measured. The
        // 27-character sample at 20 px gives 270, so the box is 286 wide with its 8 px margins and
        // 40 high.
        const double tw = text.size() * fs * 0.5;
        p.fillRect(QRectF(w / 2.0 - tw / 2 - 8, y - fs, tw + 16, 2.0 * fs), Qt::black);
    } else {
        p.setPen(Qt::black);
        // The outline is made of black copies shifted by 2 px; the coloured text drawn after them
        // covers the middle and leaves only their edges visible.
        for (const QPoint offset : {QPoint(-2, 0), QPoint(2, 0), QPoint(0, -2), QPoint(0, 2), QPoint(-2, -2),
                                    QPoint(2, 2)})
            p.drawText(box.translated(offset), Qt::AlignCenter, text);
    }
    p.setPen(preview_colour(look_.colour));
    p.drawText(box, Qt::AlignCenter, text);
}

SubtitlerView::SubtitlerView(QWidget *parent) : View(parent), engine_(std::make_unique<Subtitler>())
{
    // These three are replaceable defaults. The handlers below look them up at the moment of use
    // and test for an empty function, so one can be swapped or cleared after construction.
    choose_file = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Escolher vídeo", QString(),
                                            "Vídeos (*.mp4 *.m4v *.webm *.mov *.avi *.mkv *.wmv);;Todos (*.*)");
    };
    open_file = [](const QString &path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    reveal = [](const QString &path) { ui_utils::reveal_in_explorer(path); };

    QHBoxLayout *columns = tool_screen_layout(
        this, "💬 Legendar Vídeo", "Transcreve e grava legendas no vídeo — escolha a fonte, cor e onde elas aparecem", {});
    // Opened from the sidebar and the home cards only: no way back in its header.
    if (auto *header = findChild<ToolHeader *>())
        header->back_button()->hide();

    auto column = widgets::settings_column("Vídeo e estilo", 320, this);
    column.scroll->setFixedWidth(320);
    QWidget *panel = column.panel;
    QVBoxLayout *form = column.form;

    drop_ = new widgets::DropZone("📥  Arraste o vídeo aqui\nou clique", 90, panel);
    drop_->label()->setFont(theme::font(12));
    form->addWidget(drop_);
    file_label_ = widgets::muted_label(NO_VIDEO, 11, panel);
    file_label_->setWordWrap(true);
    file_label_->setMaximumWidth(280);
    form->addWidget(file_label_);

    form->addSpacing(4);
    form->addWidget(field_label("Fonte", panel, 12, true));
    font_ = new widgets::ElidedComboBox(panel);
    font_->addItems(subtitler::list_fonts());
    // In a combo box that is not editable, setCurrentText changes nothing when the text is not in
    // the list, so without Arial the first font stays selected.
    font_->setCurrentText("Arial");
    font_->setMaxVisibleItems(14);
    form->addWidget(font_);

    form->addWidget(field_label("Tamanho", panel, 12, true));
    QStringList sizes;
    for (const auto &s : subtitler::SIZE_PRESETS)
        sizes << s.name;
    size_ = new widgets::Segmented(sizes, "Médio", panel);
    form->addWidget(size_);

    form->addWidget(field_label("Posição", panel, 12, true));
    QStringList positions;
    for (const auto &p : subtitler::POSITIONS)
        positions << p.first;
    position_ = new widgets::Segmented(positions, "Embaixo", panel);
    form->addWidget(position_);

    form->addWidget(field_label("Estilo", panel, 12, true));
    style_ = new widgets::ElidedComboBox(panel);
    style_->addItems(names_of_styles());
    form->addWidget(style_);

    form->addWidget(field_label("Cor do texto", panel, 12, true));
    colour_ = new widgets::ElidedComboBox(panel);
    for (const auto &c : subtitler::COLORS)
        colour_->addItem(c.name);
    form->addWidget(colour_);

    upper_ = new QCheckBox("TUDO EM MAIÚSCULAS", panel);
    upper_->setFont(theme::font(12));
    form->addWidget(upper_);

    form->addSpacing(6);
    run_ = new QPushButton(RUN_TEXT, panel);
    run_->setFixedHeight(44);
    run_->setFont(theme::font(14, true));
    run_->setCursor(Qt::PointingHandCursor);
    form->addWidget(run_);
    status_ = new StatusLine(panel, 11);
    status_->setMaximumWidth(290);
    form->addWidget(status_);
    auto *hint = widgets::muted_label(
        "💡 Usa transcrição offline (Whisper) pra pegar o tempo de cada fala. Na 1ª vez baixa o modelo.", 10, panel);
    hint->setWordWrap(true);
    hint->setMaximumWidth(290);
    hint->setAlignment(Qt::AlignLeft);
    form->addWidget(hint);
    // The stretch takes the spare height, which keeps the progress bar at the bottom of the
    // column.
    form->addStretch(1);
    progress_ = new QProgressBar(panel);
    progress_->setFixedHeight(8);
    progress_->setTextVisible(false);
    progress_->setRange(0, 0); // indeterminate: the burn gives no percentage
    progress_->hide();
    form->addWidget(progress_);
    columns->addWidget(column.scroll);

    auto *right = new widgets::Tile({theme::gray(88), theme::gray(17)}, 12, this);
    auto *right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(14, 12, 14, 14);
    right_layout->setSpacing(10);
    right_layout->addWidget(field_label("Prévia da legenda", right, 13, true));
    preview_ = new SubtitlePreview(right);
    right_layout->addWidget(preview_, 1);
    auto *buttons = new QHBoxLayout;
    open_ = new QPushButton("▶️  Abrir vídeo", right);
    open_->setFixedSize(130, 32);
    // Both result buttons stay off until a run succeeds; _finish turns them on.
    open_->setEnabled(false);
    buttons->addWidget(open_);
    folder_ = widgets::outlined_button("📂  Pasta", right);
    folder_->setFixedSize(110, 32);
    folder_->setEnabled(false);
    buttons->addWidget(folder_);
    buttons->addStretch(1);
    right_layout->addLayout(buttons);
    // The settings column has a fixed width of 320, so extra window width goes to the preview
    // tile.
    columns->addWidget(right, 2);

    auto pick = [this] {
        const QString chosen = choose_file ? choose_file(this) : QString();
        // An empty path means the dialog was cancelled, and the earlier choice is kept.
        if (!chosen.isEmpty())
            _set_input(chosen);
    };
    connect(drop_, &widgets::DropZone::clicked, this, pick);
    connect(drop_, &widgets::DropZone::files_dropped, this, &SubtitlerView::_on_drop);
    // Connected only after the controls are filled. _update_preview reads all six of them, so a
    // signal sent while the column was still being built would reach pointers not yet set.
    connect(font_, &QComboBox::currentTextChanged, this, &SubtitlerView::_update_preview);
    connect(style_, &QComboBox::currentTextChanged, this, &SubtitlerView::_update_preview);
    connect(colour_, &QComboBox::currentTextChanged, this, &SubtitlerView::_update_preview);
    connect(size_, &widgets::Segmented::changed, this, &SubtitlerView::_update_preview);
    connect(position_, &widgets::Segmented::changed, this, &SubtitlerView::_update_preview);
    connect(upper_, &QCheckBox::toggled, this, &SubtitlerView::_update_preview);
    connect(run_, &QPushButton::clicked, this, &SubtitlerView::_run);
    connect(open_, &QPushButton::clicked, this, [this] {
        // Existence is tested at each click because the video can be moved or deleted after the
        // run that made it.
        if (!last_output_.isEmpty() && QFileInfo::exists(last_output_) && open_file)
            open_file(last_output_);
    });
    connect(folder_, &QPushButton::clicked, this, [this] {
        if (!last_output_.isEmpty() && QFileInfo::exists(last_output_) && reveal)
            reveal(last_output_);
    });
    // No signal has reached the preview yet, so the starting values are pushed once by hand.
    _update_preview();
}

SubtitlerView::~SubtitlerView()
{
    // The job stops (FFmpeg or the engine host killed) while the screen is
    // still whole; what it queued for the screen is dropped with it.
    engine_.reset();
}

// Takes a snapshot of the controls, so changing them during a run alters the preview but not the
// options already handed over. The size goes through the same size_fraction as in _update_preview,
// which keeps the two in proportion.
subtitler::AssOptions SubtitlerView::options() const
{
    subtitler::AssOptions o;
    o.font = font_->currentText();
    o.font_size_pct = subtitler::size_fraction(size_->value());
    o.position = position_->value();
    o.style = style_->currentText();
    o.color = colour_->currentText();
    o.uppercase = upper_->isChecked();
    return o;
}

void SubtitlerView::_update_preview()
{
    SubtitlePreview::Look look;
    look.font = font_->currentText();
    look.size_fraction = subtitler::size_fraction(size_->value());
    look.position = position_->value();
    look.style = style_->currentText();
    look.colour = colour_->currentText();
    look.uppercase = upper_->isChecked();
    preview_->set_look(look);
}

// Both the dialog and a drop end here. last_output_ and the result buttons are left alone, so the
// previous video can still be opened after a new one is chosen.
void SubtitlerView::_set_input(const QString &path)
{
    const QFileInfo info(path);
    input_ = info.absoluteFilePath();
    // Rounded to the nearest whole MB: 1572864 bytes is 1.5 and shows as 2, and a file under half
    // a MB shows as 0.
    const qint64 mb = std::llround(info.size() / 1048576.0);
    file_label_->setText(info.fileName() + "  (" + QString::number(mb) + " MB)");
    widgets::set_style_property(file_label_, "role", "");
    status_->show_status(QString());
}

// Takes the first path with a known video extension and ignores the rest; if none matches, the
// current input stays. The suffix is lowercased and given its dot before the lookup, so "CLIP.MP4"
// is tested as ".mp4".
void SubtitlerView::_on_drop(const QStringList &paths)
{
    for (const QString &p : paths) {
        const QString suffix = "." + QFileInfo(p).suffix().toLower();
        if (subtitler::VIDEO_EXTS.contains(suffix)) {
            _set_input(p);
            return;
        }
    }
}

void SubtitlerView::_run()
{
    // The disabled button already blocks clicks; this also stops a call that does not come through
    // it.
    if (busy_)
        return;
    if (input_.isEmpty()) {
        status_->show_status("Escolha um vídeo primeiro.", "orange");
        return;
    }
    // From here on the screen is in its running state, and each way a run ends must reach _finish
    // or the button stays disabled.
    busy_ = true;
    run_->setEnabled(false);
    run_->setText("⏳  Processando...");
    open_->setEnabled(false);
    folder_->setEnabled(false);
    progress_->show();

    // The callbacks touch no widget themselves: each posts a lambda that works on the view it is
    // given. The text is captured by value because the reference passed in may be gone when the
    // lambda runs.
    Subtitler::Callbacks cb;
    cb.on_status = [this](const QString &message) {
        ui::post(this, [message](SubtitlerView *v) { v->status_->show_status(message, "gray"); });
    };
    cb.on_done = [this](const QString &output) {
        ui::post(this, [output](SubtitlerView *v) {
            // Stored before _finish enables the buttons that read it.
            v->last_output_ = output;
            v->status_->show_status("✓ Pronto: " + QFileInfo(output).fileName(), "green");
            v->_finish(true);
        });
    };
    cb.on_error = [this](const QString &message) {
        ui::post(this, [message](SubtitlerView *v) {
            v->status_->show_status("Erro: " + ui_utils::clean_error(message), "red");
            // The screen is idle again before the offer appears, so the offer does not come up
            // over a run that still looks active.
            v->_finish(false);
            // A missing Whisper engine: the download offer, after the line says why.
            ui_utils::maybe_offer_fix(v, message);
        });
    };
    engine_->run(input_, options(), std::move(cb));
}

// Undoes what _run set, so a control changed there needs its counterpart here. The status line is
// not touched: callers show their message themselves. With ok false the result buttons stay off,
// even if last_output_ still holds an earlier path.
void SubtitlerView::_finish(bool ok)
{
    busy_ = false;
    progress_->hide();
    run_->setEnabled(true);
    run_->setText(RUN_TEXT);
    open_->setEnabled(ok);
    folder_->setEnabled(ok);
}
