/*
 * Shows a video as a preview picture above a strip of thumbnails, on which the user drags a start
 * handle, an end handle and a playhead. The strip widget only forwards painting, mouse and size
 * events; the timeline holds the state, in seconds, and converts to pixels when it draws or reads
 * the mouse. Loading and frame grabs run as background tasks that post their results back. Since
 * such a result can arrive after another video was chosen, it carries the load number it was
 * started with and is dropped when that is no longer current.
 */
#include "ui/timeline_widget.h"

#include "tools/error.h"
#include "tools/frame_extractor.h"
#include "tools/video_editor.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/image_preview.h"
#include "ui/widgets/status_line.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

const char *const TimelineWidget::HANDLE_IN = "#27AE60";
const char *const TimelineWidget::HANDLE_OUT = "#E74C3C";
const char *const TimelineWidget::SELECTION_BORDER = "#FFD700";
const char *const TimelineWidget::BG_COLOR = "#1E1E1E";

// The thumbnail strip: paints what its timeline says and hands the mouse over.
class TimelineStrip : public QWidget {
public:
    // The owner is also the Qt parent, so the strip is deleted with it and the plain pointer kept
    // here stays valid.
    explicit TimelineStrip(TimelineWidget *owner) : QWidget(owner), owner_(owner)
    {
        setFixedHeight(TimelineWidget::THUMB_HEIGHT);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }

    QSize sizeHint() const override { return {owner_->canvas_width(), TimelineWidget::THUMB_HEIGHT}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        owner_->paint_strip(painter);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            owner_->press(event->position().x());
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        // In a move event button() is always NoButton; the buttons still held are found in
        // buttons().
        if (event->buttons() & Qt::LeftButton)
            owner_->move_to(event->position().x());
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            owner_->release();
    }
    void resizeEvent(QResizeEvent *) override { owner_->strip_resized(width()); }

private:
    TimelineWidget *owner_;
};

// The given width only serves until the strip's first real resize, when strip_resized() replaces
// it.
TimelineWidget::TimelineWidget(QWidget *parent, int width, SelectionCallback on_selection_change)
    : QFrame(parent), on_selection_change_(std::move(on_selection_change)), canvas_width_(width)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    preview_ = new widgets::ImagePreview(theme::Pair{QColor("#E0E0E0"), QColor("#141414")}, 8,
                                         "Escolha um vídeo para ver o preview", this);
    // The same size is the box asked of the extractor in start_next_grab(), so the two must change
    // together.
    preview_->setFixedSize(PREVIEW_W, PREVIEW_H);
    layout->addWidget(preview_, 0, Qt::AlignHCenter);

    time_label_ = new QLabel("00:00:00 / 00:00:00", this);
    time_label_->setFont(theme::font(13, true));
    time_label_->setAlignment(Qt::AlignCenter);
    layout->addWidget(time_label_);

    auto *times = new QHBoxLayout;
    in_label_ = new QLabel("Início: 00:00:00", this);
    in_label_->setFont(theme::font(11, true));
    widgets::set_style_property(in_label_, "tone", "green");
    selection_label_ = new QLabel(this);
    selection_label_->setFont(theme::font(11));
    selection_label_->setAlignment(Qt::AlignCenter);
    widgets::set_style_property(selection_label_, "role", "secondary");
    out_label_ = new QLabel("Fim: 00:00:00", this);
    out_label_->setFont(theme::font(11, true));
    out_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    widgets::set_style_property(out_label_, "tone", "red");
    // Equal stretch for all three labels keeps the selection length in the middle whatever the
    // texts' widths.
    times->addWidget(in_label_, 1);
    times->addWidget(selection_label_, 1);
    times->addWidget(out_label_, 1);
    layout->addLayout(times);

    strip_ = new TimelineStrip(this);
    layout->addWidget(strip_);

    loading_label_ = new StatusLine(this, 11);
    loading_label_->setWordWrap(true);
    // Takes room only while it has something to say.
    loading_label_->hide();
    layout->addWidget(loading_label_);
}

TimelineWidget::~TimelineWidget()
{
    // Grabs and loads still running stop (their FFmpeg is killed) while the
    // widget is whole; what they posted is dropped with it.
    runner_.cancel();
    // Running tasks hold a plain pointer to this widget, and grabs update its counters, so no
    // member may go before they have ended.
    runner_.wait();
    if (extractor_)
        extractor_->close();
}

QString TimelineWidget::fmt_time(double seconds)
{
    return video_editor::fmt_time(seconds);
}

// Maps seconds to strip pixels: on a strip 600 wide, second 15 of a 60-second video is at 150.
// Without a duration it gives 0 instead of dividing by zero.
double TimelineWidget::x_of(double time) const
{
    return duration_ > 0 ? time / duration_ * canvas_width_ : 0.0;
}

void TimelineWidget::load_video(const QString &path)
{
    // Numbers this load. If video A gets 1 and B is chosen before A is ready, B gets 2 and A's
    // result, still carrying 1, is turned away in loaded() or load_failed().
    const int seq = ++load_seq_;
    // The old video's load and grabs are of no use any more; its extractor
    // belongs to this thread and is closed here, which also stops its grabs.
    runner_.cancel();
    if (extractor_)
        extractor_->close();
    // With no extractor, start_next_grab() does nothing until loaded() supplies the new one. A
    // grab still running has its own shared reference, so the object outlives this reset for as
    // long as it is needed.
    extractor_.reset();
    pending_.reset();
    video_path_ = path;
    thumbs_.clear();
    // A zero duration also switches the mouse off: press() and move_to() ignore it until loaded()
    // sets a real one.
    duration_ = in_time_ = out_time_ = playhead_ = 0;
    drag_ = Drag::None;
    loading_ = true;
    loading_label_->show_status("Carregando vídeo...", "gray");
    loading_label_->show();
    // Nothing of the previous video stays on screen while this one loads.
    shown_seq_ = preview_seq_;
    preview_->clear();
    time_label_->setText("00:00:00 / 00:00:00");
    in_label_->setText("Início: 00:00:00");
    selection_label_->clear();
    out_label_->setText("Fim: 00:00:00");
    strip_->update();

    const int thumb_w = std::max(8, canvas_width_ / DEFAULT_THUMB_COUNT);
    const QSize box(2 * thumb_w, THUMB_HEIGHT);
    runner_.start(
        [this, path, seq, box](const CancelToken &token) {
            std::shared_ptr<FrameExtractor> extractor;
            try {
                extractor = std::make_shared<FrameExtractor>(path);
            } catch (const KortavoError &e) {
                // A load that was cancelled stays silent, as its error would concern a video no
                // longer wanted.
                if (!token.cancelled())
                    ui::post(this, [seq, message = e.text()](TimelineWidget *w) { w->load_failed(seq, message); });
                return;
            }
            auto thumbs = extractor->get_thumbnails(DEFAULT_THUMB_COUNT, box);
            if (token.cancelled()) {
                // Never handed over: this thread still owns it.
                extractor->close();
                return;
            }
            // The lambda must be mutable: captures are const otherwise, and the moves into
            // loaded() would quietly become copies.
            ui::post(this, [seq, extractor, thumbs = std::move(thumbs)](TimelineWidget *w) mutable {
                w->loaded(seq, std::move(extractor), std::move(thumbs));
            });
        },
        [this, seq](const QString &message) {
            ui::post(this, [seq, message](TimelineWidget *w) { w->load_failed(seq, message); });
        });
}

// Takes over the extractor and selects the whole video. A result that came too late has its
// extractor closed here, because no member ever refers to it.
void TimelineWidget::loaded(int load_seq, std::shared_ptr<FrameExtractor> extractor,
                            std::vector<std::pair<double, QImage>> thumbs)
{
    if (load_seq != load_seq_) {
        // A newer video was chosen while this one loaded.
        extractor->close();
        return;
    }
    extractor_ = std::move(extractor);
    duration_ = extractor_->duration;
    thumbs_ = std::move(thumbs);
    in_time_ = 0;
    out_time_ = duration_;
    playhead_ = 0;
    loading_ = false;
    loading_label_->show_status(QString());
    loading_label_->hide();
    strip_->update();
    // Must come after extractor_ is set, or the request would stay waiting with nothing to start
    // it.
    request_preview(0.0);
    notify();
}

void TimelineWidget::load_failed(int load_seq, const QString &message)
{
    if (load_seq != load_seq_)
        return;
    loading_label_->show_status("Erro: " + message, "red");
    loading_label_->show();
}

// Paints in layers, each over the last: background, thumbnails, shade outside the selection,
// border, handles, playhead. Changing the order would hide parts of the later ones.
void TimelineWidget::paint_strip(QPainter &painter) const
{
    const int w = canvas_width_;
    const int h = THUMB_HEIGHT;
    painter.fillRect(0, 0, std::max(w, strip_->width()), h, QColor(BG_COLOR));
    QFont label_font("Arial");
    label_font.setPixelSize(11);
    if (loading_) {
        painter.fillRect(0, 0, w, h, QColor("#2A2A2A"));
        painter.setPen(QColor("#888888"));
        painter.setFont(label_font);
        painter.drawText(QRect(0, 0, w, h), Qt::AlignCenter, "⏳ Gerando timeline...");
        return;
    }
    if (video_path_.isEmpty() || duration_ <= 0) {
        painter.setPen(QColor("#666666"));
        painter.setFont(label_font);
        painter.drawText(QRect(0, 0, w, h), Qt::AlignCenter, "Escolha um vídeo para ver a timeline");
        return;
    }

    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!thumbs_.empty()) {
        // Kept fractional so that rounding errors don't add up. With 12 thumbnails on 700 pixels a
        // slot is 58.33: the third picture starts at 116 and the fourth at 175, so a width of 58
        // would leave column 174 bare, while 59 covers it.
        const double slot = static_cast<double>(w) / static_cast<double>(thumbs_.size());
        // One pixel wider than the slot closes the gaps rounding leaves.
        const int thumb_w = std::max(1, static_cast<int>(slot) + 1);
        for (size_t i = 0; i < thumbs_.size(); ++i)
            painter.drawImage(QRect(static_cast<int>(static_cast<double>(i) * slot), 0, thumb_w, h), thumbs_[i].second);
    }

    const double in_x = x_of(in_time_);
    const double out_x = x_of(out_time_);
    const QColor shade(0, 0, 0, 128);
    if (in_x > 0)
        painter.fillRect(QRectF(0, 0, in_x, h), shade);
    if (out_x < w)
        painter.fillRect(QRectF(out_x, 0, w - out_x, h), shade);

    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(SELECTION_BORDER), 2));
    // The pen is 2 pixels wide and centred on the outline, so an inset of 1 keeps the top and
    // bottom edges wholly inside the strip.
    painter.drawRect(QRectF(QPointF(in_x, 1), QPointF(out_x, h - 1)));

    const QPen grip(Qt::white, 2);
    painter.fillRect(QRectF(in_x, 0, HANDLE_WIDTH, h), QColor(HANDLE_IN));
    painter.setPen(grip);
    painter.drawLine(QPointF(in_x + 5, 12), QPointF(in_x + 5, 52));
    // The end handle extends to the left of its position and the start handle to the right, so
    // both stay visible when the selection spans the whole video.
    painter.fillRect(QRectF(out_x - HANDLE_WIDTH, 0, HANDLE_WIDTH, h), QColor(HANDLE_OUT));
    painter.drawLine(QPointF(out_x - 5, 12), QPointF(out_x - 5, 52));

    const double px = x_of(playhead_);
    // Drawn last, as the playhead sits exactly on a handle after that handle was dragged. It uses
    // the white grip pen still set from above.
    painter.drawLine(QPointF(px, 0), QPointF(px, h));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    const QPointF triangle[] = {{px - 6, 0}, {px + 6, 0}, {px, 9}};
    painter.drawPolygon(triangle, 3);
}

// Chooses what this drag moves and applies the position at once, so a plain click away from the
// handles already moves the playhead there.
void TimelineWidget::press(double x)
{
    if (duration_ <= 0)
        return;
    const double reach = HANDLE_WIDTH + 4;
    // The start handle is tested first, so it wins when both are near.
    if (std::abs(x - x_of(in_time_)) <= reach)
        drag_ = Drag::In;
    else if (std::abs(x - x_of(out_time_)) <= reach)
        drag_ = Drag::Out;
    else
        drag_ = Drag::Playhead;
    apply_position(x);
}

// Without an accepted press there is nothing to move. This also covers a video loaded in mid-drag:
// load_video() clears the drag, and the held button has no effect until the next press.
void TimelineWidget::move_to(double x)
{
    if (drag_ != Drag::None && duration_ > 0)
        apply_position(x);
}

void TimelineWidget::release()
{
    drag_ = Drag::None;
}

void TimelineWidget::apply_position(double x)
{
    const double w = canvas_width_;
    // The pointer can leave the strip during a drag; it then counts as the nearest end. On a strip
    // 600 wide, -20 becomes 0 and 750 becomes 600.
    x = std::clamp(x, 0.0, std::max(w, 0.0));
    const double t = w > 0 ? x / w * duration_ : 0.0;
    switch (drag_) {
    case Drag::In:
        // The start stays at least 0.1 seconds before the end: with the end at 10, dragging to 12
        // gives 9.9. The playhead follows, so the preview shows the frame at the cut.
        in_time_ = std::max(0.0, std::min(t, out_time_ - 0.1));
        playhead_ = in_time_;
        break;
    case Drag::Out:
        out_time_ = std::max(in_time_ + 0.1, std::min(t, duration_));
        playhead_ = out_time_;
        break;
    case Drag::Playhead:
        // Not held to the selection: the playhead may be anywhere in the video.
        playhead_ = t;
        break;
    case Drag::None:
        return;
    }
    strip_->update();
    request_preview(playhead_);
    notify();
}

// Times are kept in seconds, so a new width only changes where they are drawn. The thumbnails are
// not fetched again but stretched to the new slots.
void TimelineWidget::strip_resized(int width)
{
    if (width > 1 && width != canvas_width_) {
        canvas_width_ = width;
        strip_->update();
    }
}

// Brings the labels up to date and reports the selection in seconds. It runs on every step of a
// drag, playhead moves included, so the callback should be quick.
void TimelineWidget::notify()
{
    time_label_->setText(fmt_time(playhead_) + " / " + fmt_time(duration_));
    in_label_->setText("Início: " + fmt_time(in_time_));
    out_label_->setText("Fim: " + fmt_time(out_time_));
    selection_label_->setText("Seleção: " + fmt_time(out_time_ - in_time_));
    if (on_selection_change_)
        on_selection_change_(in_time_, out_time_);
}

void TimelineWidget::request_preview(double time)
{
    // During a drag every movement asks for a frame. Running them all at once
    // would queue dozens of FFmpeg runs on a long video; instead the newest
    // request waits for the one in flight and replaces any older one waiting.
    pending_ = std::make_pair(++preview_seq_, time);
    // If requests 5, 6 and 7 arrive while 4 is being grabbed, only 7 is left waiting;
    // grab_finished() starts it, and 5 and 6 are never run.
    if (!grab_in_flight_)
        start_next_grab();
}

void TimelineWidget::start_next_grab()
{
    if (!pending_ || !extractor_)
        return;
    // This has to be a copy, since the next line empties pending_ and a reference would be left
    // dangling.
    const auto [seq, time] = *pending_;
    pending_.reset();
    grab_in_flight_ = true;
    ++grabs_started_;
    const int load_seq = load_seq_;
    runner_.start(
        [this, extractor = extractor_, seq, time, load_seq](const CancelToken &) {
            const int running = ++grabs_running_;
            int seen = max_grabs_at_once_.load();
            // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, so the
            // loop ends as soon as another thread has stored a value at least as high.
            while (running > seen && !max_grabs_at_once_.compare_exchange_weak(seen, running)) {
            }
            const QImage frame = extractor->get_frame(time, QSize(PREVIEW_W, PREVIEW_H));
            --grabs_running_;
            ui::post(this, [seq, load_seq, time, frame](TimelineWidget *w) {
                w->grab_finished(seq, load_seq, time, frame);
            });
        },
        [this, seq, load_seq, time](const QString &) {
            // A failure reports back too, with a null image: otherwise grab_in_flight_ would stay
            // set and no later preview would start.
            ui::post(this, [seq, load_seq, time](TimelineWidget *w) { w->grab_finished(seq, load_seq, time, QImage()); });
        });
}

// Ends each grab, whether it succeeded, failed or belongs to an earlier video. The flag is cleared
// and the next request started in all these cases; only showing the frame depends on the checks.
void TimelineWidget::grab_finished(int seq, int load_seq, double time, const QImage &frame)
{
    grab_in_flight_ = false;
    // Grabs run one after another, so a finished one is never older than
    // the frame on screen: showing it while the newest waits lets the
    // preview follow a drag instead of freezing until the mouse rests.
    if (load_seq == load_seq_ && !frame.isNull() && seq > shown_seq_) {
        shown_seq_ = seq;
        preview_->set_image(frame);
        Q_EMIT preview_shown(time);
    }
    start_next_grab();
}
