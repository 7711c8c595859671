/*
 * Builds the hosting screen, with a send form on the left and the embed codes and hosted videos on
 * the right. _send copies the form's values into a job of runner_; on success it fills the result
 * area through show_result and starts a new listing, and _delete ends in _load_list as well. Job
 * bodies leave the widgets and busy_ alone and hand each change to ui::post. show_result and
 * show_list empty their areas and rebuild them on each call. The jobs hold a raw pointer to the
 * view, so the destructor has to stop runner_ before anything else goes.
 */
#include "ui/video_embed_view.h"

#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/history.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/file_drop.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

namespace {

using widgets::field_label;

// The name under which _send records each hosted video in the history.
const char *TOOL_NAME = "Vídeo → Embed";
// Shared by the constructor and both endings of a send, so the button gets back exactly the text
// it started with.
const char *SEND_TEXT = "🚀  Enviar e gerar embed";
const theme::Pair ROW_BACKGROUND{theme::gray(82), theme::gray(22)};

// Word wrap sets no limit by itself; the cap of 250 pixels makes a long note break into lines
// instead of widening the form.
QLabel *wrapped_muted(const QString &text, int size, QWidget *parent)
{
    auto *label = widgets::muted_label(text, size, parent);
    label->setWordWrap(true);
    label->setMaximumWidth(250);
    return label;
}

// Reaches only widgets that sit directly in the layout. For a nested layout, item->widget() is
// null: the layout would be deleted but its widgets would stay on screen under their parent. Rows
// added to result_layout_ or list_layout_ must therefore be wrapped in one widget, as show_result
// does with its holder.
void clear_layout(QVBoxLayout *layout)
{
    // takeAt gives up ownership of the item, hence the delete below. The widget is a separate
    // object and goes through deleteLater, so it lives on until control is back in the event loop.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
}

} // namespace

VideoEmbedView::VideoEmbedView(QWidget *parent) : View(parent)
{
    choose_file = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Escolher vídeo", QString(),
                                            "Vídeos (*.mp4 *.m4v *.webm *.mov *.avi *.mkv *.wmv);;Todos (*.*)");
    };
    // Closing the box or answering No both count as a refusal, since only Yes compares equal.
    confirm_delete = [](QWidget *owner) {
        return QMessageBox::question(owner, "Excluir vídeo",
                                     "Excluir o vídeo do servidor?\nO embed vai parar de funcionar nos sites.")
               == QMessageBox::Yes;
    };
    // Called with no test for an empty function, unlike choose_file and confirm_delete, so a
    // replacement must always be callable.
    open_url = [](const QString &url) { QDesktopServices::openUrl(QUrl(url)); };

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(24, 16, 24, 16);
    root->setSpacing(12);
    auto *header = new ToolHeader("🌐 Vídeo → Embed", "Hospede o vídeo e receba um código pra colar em qualquer site",
                                  {}, this);
    header->back_button()->hide();
    root->addWidget(header);
    auto *columns = new QHBoxLayout;
    columns->setSpacing(12);
    root->addLayout(columns, 1);

    // Left: the send.
    const widgets::SettingsColumn left = widgets::settings_column("Enviar vídeo", 300, this);
    // Rows go into the form and take the panel as parent, but it is left.scroll that enters the
    // columns at the end of this block.
    QWidget *panel = left.panel;
    QVBoxLayout *form = left.form;
    drop_ = new widgets::DropZone("📥  Arraste o vídeo aqui\nou clique para escolher", 100, panel);
    drop_->setCursor(Qt::PointingHandCursor);
    form->addWidget(drop_);
    file_label_ = wrapped_muted("Nenhum vídeo", 11, panel);
    form->addWidget(file_label_);
    form->addSpacing(6);
    auto *title_caption = field_label("Título (opcional)", panel);
    form->addWidget(title_caption);
    title_ = new QLineEdit(panel);
    title_->setPlaceholderText("Meu vídeo");
    title_caption->setBuddy(title_);
    title_->setFixedHeight(32);
    form->addWidget(title_);
    form->addSpacing(6);
    optimize_ = new QCheckBox("Otimizar pra web (recomendado)", panel);
    optimize_->setFont(theme::font(12));
    optimize_->setChecked(true);
    form->addWidget(optimize_);
    form->addWidget(wrapped_muted("Converte pra um formato que toca em qualquer navegador e reduz o tamanho.", 10, panel));
    form->addSpacing(8);
    send_ = new QPushButton(SEND_TEXT, panel);
    send_->setFixedHeight(42);
    send_->setFont(theme::font(14, true));
    send_->setCursor(Qt::PointingHandCursor);
    form->addWidget(send_);
    status_ = new StatusLine(panel, 11);
    status_->setWordWrap(true);
    status_->setMaximumWidth(250);
    form->addWidget(status_);
    form->addWidget(wrapped_muted("💡 Limite de 500 MB por vídeo.", 10, panel));
    form->addStretch(1);
    // Added after the stretch, so the bar rests at the bottom of the column. It stays hidden until
    // the first send.
    progress_ = new widgets::LevelBar(8, panel);
    progress_->set_colour(theme::status_colour("green"));
    progress_->hide();
    form->addWidget(progress_);
    columns->addWidget(left.scroll, 1);

    // Right: the codes and the hosted videos.
    const widgets::SettingsColumn right = widgets::settings_column("Código embed", 300, this);
    QWidget *out = right.panel;
    result_ = new QWidget(out);
    result_layout_ = new QVBoxLayout(result_);
    result_layout_->setContentsMargins(0, 0, 0, 0);
    result_layout_->setSpacing(6);
    // A placeholder: the first show_result clears it away together with everything else in this
    // layout.
    result_layout_->addWidget(widgets::muted_label("Envie um vídeo pra gerar o código 👈", 12, result_));
    right.form->addWidget(result_);
    right.form->addSpacing(14);
    auto *list_head = new QHBoxLayout;
    list_head->addWidget(widgets::emoji_label("🎬 Meus vídeos hospedados", 13, true, out));
    list_head->addStretch(1);
    reload_ = widgets::compact_outlined_button("↻", {30, 26}, out);
    reload_->setFont(theme::font(15, true));
    reload_->setToolTip("Recarregar a lista");
    list_head->addWidget(reload_);
    right.form->addLayout(list_head);
    list_ = new QWidget(out);
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(0, 0, 0, 0);
    list_layout_->setSpacing(4);
    right.form->addWidget(list_);
    right.form->addStretch(1);
    // Stretch 2 against the form's 1 gives the codes and the list the larger share of spare width.
    columns->addWidget(right.scroll, 2);

    connect(drop_, &widgets::DropZone::clicked, this, [this] {
        // An empty answer means the dialog was cancelled; the file chosen earlier then stays.
        const QString chosen = choose_file ? choose_file(this) : QString();
        if (!chosen.isEmpty())
            _set_file(chosen);
    });
    // Takes the first video among the dropped files and ignores the rest. The suffix is lowercased
    // and given a dot to match VIDEO_EXTS, so "Clip.MP4" is looked up as ".mp4". Files picked in
    // the dialog do not pass through this test.
    connect(drop_, &widgets::DropZone::files_dropped, this, [this](const QStringList &paths) {
        for (const QString &p : paths) {
            const QString suffix = "." + QFileInfo(p).suffix().toLower();
            if (video_embed::VIDEO_EXTS.contains(suffix)) {
                _set_file(p);
                return;
            }
        }
        // Reached only when no dropped file matched; the earlier choice is left as it was.
        status_->show_status("Solte um arquivo de vídeo.", "orange");
    });
    connect(send_, &QPushButton::clicked, this, &VideoEmbedView::_send);
    connect(reload_, &QPushButton::clicked, this, &VideoEmbedView::_load_list);
}

VideoEmbedView::~VideoEmbedView()
{
    // Ends a send (FFmpeg, the transfer) and any listing before the widgets go.
    runner_.cancel();
    // cancel() comes first so that this wait is for jobs already told to stop. Without the wait, a
    // job could still use its captured pointer after the view is gone.
    runner_.wait();
}

void VideoEmbedView::on_show()
{
    // Lists on the first show only. The flag is set before the load, so a failed listing is not
    // repeated by showing the screen again; the reload button does that.
    if (!listed_once_) {
        listed_once_ = true;
        _load_list();
    }
}

// Safe to call during a send as far as the upload goes, because the running job works on its own
// copy of the path. The new file is used by the next send.
void VideoEmbedView::_set_file(const QString &path)
{
    file_ = path;
    const QFileInfo info(path);
    // Integer division rounds down: 5,000,000 bytes read as 4 MB, and a file under 1,048,576 bytes
    // as 0 MB.
    file_label_->setText(QString("%1  (%2 MB)").arg(info.fileName()).arg(info.size() / 1048576));
    // The chosen file reads in the normal text colour.
    widgets::set_style_property(file_label_, "role", QString());
    // Clears what was said about the previous file, such as an error or a request to choose one.
    status_->show_status(QString());
}

// Runs in two halves: this thread checks and freezes the inputs, then the job optimizes, uploads
// and records. Both the success and the failure post must clear busy_ and restore the button, or
// no further send could start.
void VideoEmbedView::_send()
{
    // The disabled button stops clicks; this test also covers direct calls of this public method.
    if (busy_)
        return;
    if (file_.isEmpty()) {
        status_->show_status("Escolha um vídeo primeiro.", "orange");
        return;
    }
    busy_ = true;
    send_->setEnabled(false);
    send_->setText("⏳  Enviando...");
    // The bar may still stand full from an earlier success.
    progress_->set_value(0);
    progress_->show();
    // Copies made on the interface thread, so the job never reads the form and later edits cannot
    // change a send under way.
    const QString source = file_;
    const QString title = title_->text().trimmed();
    const bool optimize = optimize_->isChecked();
    runner_.start([this, source, title, optimize](const CancelToken &) {
        // Declared outside the try so that the removal at the end sees it after a failure too.
        QString web;
        try {
            QString sent = source;
            if (optimize) {
                ui::post(this, [](VideoEmbedView *v) {
                    v->status_->show_status("Otimizando vídeo pra web (pode demorar)...", "gray");
                });
                web = video_embed::optimize_for_web(source);
                // From here the converted copy is what gets uploaded, while source still supplies
                // the name for the history.
                sent = web;
            }
            ui::post(this, [](VideoEmbedView *v) { v->status_->show_status("Enviando pro servidor...", "gray"); });
            // Only the upload reports a fraction, so with optimizing on the bar stays at 0 until
            // the conversion is over.
            const nlohmann::json result = video_embed::upload(sent, title, [this](double fraction) {
                ui::post(this, [fraction](VideoEmbedView *v) { v->progress_->set_value(fraction); });
            });
            // A key absent from the reply gives an empty string here, and an empty box in
            // show_result. A value that is not a string throws, and the send ends in the catch
            // below.
            const QString page = QString::fromStdString(result.value("page", ""));
            const QString file = QString::fromStdString(result.value("file", ""));
            const QString embed = QString::fromStdString(result.value("embed", ""));
            // An untitled video is recorded under the name of the user's file, not that of the
            // converted copy.
            history::add(TOOL_NAME, page, title.isEmpty() ? QFileInfo(source).fileName() : title);
            status_bus::publish("Vídeo hospedado com sucesso", status_bus::GREEN);
            ui::post(this, [embed, page, file](VideoEmbedView *v) {
                v->busy_ = false;
                v->send_->setEnabled(true);
                v->send_->setText(SEND_TEXT);
                // The full bar stays visible after a success; a failure hides it.
                v->progress_->set_value(1);
                v->status_->show_status("✓ Vídeo no ar!", "green");
                v->show_result(embed, page, file);
                v->_load_list();
            });
        } catch (const std::exception &e) {
            // A KortavoError's text is shown as it stands; other exceptions go through
            // job::error_message. The log line below keeps the raw text in both cases.
            const QString message = dynamic_cast<const KortavoError *>(&e) ? QString::fromUtf8(e.what())
                                                                             : job::error_message(e);
            std::fprintf(stderr, "[video_embed] send failed: %s\n", e.what());
            ui::post(this, [message](VideoEmbedView *v) {
                v->busy_ = false;
                v->send_->setEnabled(true);
                v->send_->setText(SEND_TEXT);
                v->progress_->hide();
                v->status_->show_status("Erro: " + message, "red");
            });
        }
        // Runs after success and failure alike. web is set only by the optimizer, so with
        // optimizing off it is empty and the user's own file is never the one removed.
        if (!web.isEmpty())
            QFile::remove(web);
    });
}

// Replaces the previous result with three read-only boxes, each with a copy button, and a button
// that opens the page. Must run on the interface thread.
void VideoEmbedView::show_result(const QString &embed, const QString &page, const QString &file)
{
    clear_layout(result_layout_);
    const struct {
        const char *label;
        QString text;
    } rows[] = {{"Código embed (iframe)", embed}, {"Link da página", page}, {"Link direto do arquivo (MP4)", file}};
    for (const auto &row : rows) {
        result_layout_->addWidget(field_label(row.label, result_, 12, true));
        auto *line = new QHBoxLayout;
        auto *box = new QPlainTextEdit(row.text, result_);
        // The caption sits outside the box's row, where a buddy is not found.
        box->setAccessibleName(row.label);
        box->setReadOnly(true);
        QFont mono("DejaVu Sans Mono");
        mono.setPixelSize(11);
        box->setFont(mono);
        box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        box->setWordWrapMode(QTextOption::WrapAnywhere);
        // Text with a tag, such as the iframe code, gets the taller box of 54 pixels; a plain link
        // gets 30.
        box->setFixedHeight(row.text.contains('<') ? 54 : 30);
        line->addWidget(box, 1);
        auto *copy_button = new QPushButton(result_);
        copy_button->setIcon(theme::emoji_icon("📋", 16));
        copy_button->setFixedSize(36, 30);
        copy_button->setStyleSheet("padding: 0;");
        copy_button->setCursor(Qt::PointingHandCursor);
        copy_button->setToolTip("Copiar");
        copy_button->setAccessibleName(QString("Copiar — %1").arg(row.label));
        // A copy for the lambda, since rows is gone once this method returns while the button
        // lives on.
        const QString text = row.text;
        connect(copy_button, &QPushButton::clicked, this,
                [this, text] { copy(text, "Copiado pra área de transferência"); });
        line->addWidget(copy_button, 0, Qt::AlignTop);
        // setLayout moves the box and the button under the holder, so clear_layout removes the
        // whole row by deleting this one widget.
        auto *holder = new QWidget(result_);
        holder->setLayout(line);
        line->setContentsMargins(0, 0, 0, 0);
        result_layout_->addWidget(holder);
    }
    auto *open = new QPushButton("▶️  Abrir no navegador", result_);
    open->setFixedSize(170, 32);
    open->setCursor(Qt::PointingHandCursor);
    connect(open, &QPushButton::clicked, this, [this, page] { open_url(page); });
    result_layout_->addWidget(open);
}

// Confirms through the status bus rather than status_, so a copy does not overwrite the message of
// a send.
void VideoEmbedView::copy(const QString &text, const QString &message)
{
    QApplication::clipboard()->setText(text);
    status_bus::publish(message, status_bus::GREEN);
}

void VideoEmbedView::_load_list()
{
    // Counts listings started, not finished, and includes those begun after a send or a deletion.
    ++list_loads_;
    runner_.start([this](const CancelToken &) {
        std::vector<video_embed::HostedVideo> videos;
        QString error;
        try {
            videos = video_embed::list_videos();
        } catch (const std::exception &e) {
            // An empty error is what tells show_list that the listing worked, even when there are
            // no videos.
            error = QString::fromUtf8(e.what());
            std::fprintf(stderr, "[video_embed] listing failed: %s\n", e.what());
        }
        // Posted after success and failure alike. When listings overlap, the last post to arrive
        // decides what is shown.
        ui::post(this, [videos, error](VideoEmbedView *v) { v->show_list(videos, error); });
    });
}

// Shows one of three things: the error, a note that nothing is hosted, or one row per video. The
// old rows go first, so a failed listing leaves only its message.
void VideoEmbedView::show_list(const std::vector<video_embed::HostedVideo> &videos, const QString &error)
{
    clear_layout(list_layout_);
    if (!error.isEmpty()) {
        auto *line = new StatusLine(list_, 11);
        line->setWordWrap(true);
        line->show_status("Não consegui listar: " + error_text::friendly_error(error), "orange");
        list_layout_->addWidget(line);
        return;
    }
    if (videos.empty()) {
        list_layout_->addWidget(widgets::muted_label("Nenhum vídeo hospedado ainda.", 11, list_));
        return;
    }
    for (const auto &video : videos) {
        auto *row = new widgets::Tile(ROW_BACKGROUND, 6, list_);
        row->setObjectName("hostedVideo");
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(10, 6, 8, 6);
        line->setSpacing(6);
        auto *text = new QVBoxLayout;
        text->setSpacing(1);
        // A video without a title is shown by its slug.
        auto *name = widgets::emoji_label("🎬 " + (video.title.isEmpty() ? video.slug : video.title), 11, false, row);
        name->setTextInteractionFlags(Qt::NoTextInteraction);
        text->addWidget(name);
        // An unknown size counts as 0 and reads "0 MB". The first ten characters of created_at are
        // the day when the text begins in the form yyyy-MM-dd.
        text->addWidget(widgets::muted_label(QString("%1 MB · %2")
                                                 .arg(video.size.value_or(0) / 1048576)
                                                 .arg(video.created_at.left(10)),
                                             10, row));
        line->addLayout(text, 1);
        auto *play = widgets::compact_outlined_button("▶", {26, 22}, row);
        play->setToolTip("Abrir a página");
        // The handlers outlive the vector, so each row captures its own copies.
        const QString page = video.page, embed = video.embed, slug = video.slug;
        connect(play, &QPushButton::clicked, this, [this, page] { open_url(page); });
        line->addWidget(play);
        auto *copy_embed = widgets::compact_outlined_button("embed", {70, 22}, row);
        copy_embed->setIcon(theme::emoji_icon("📋", 12));
        connect(copy_embed, &QPushButton::clicked, this, [this, embed] { copy(embed, "Embed copiado"); });
        line->addWidget(copy_embed);
        auto *remove = new QPushButton("✕", row);
        remove->setObjectName("deleteVideo");
        remove->setProperty("role", "rowAction"); // red under the mouse
        remove->setFixedSize(26, 22);
        remove->setCursor(Qt::PointingHandCursor);
        // With no confirm_delete set, nothing is deleted: a missing question counts as a no.
        connect(remove, &QPushButton::clicked, this, [this, slug] {
            if (confirm_delete && confirm_delete(this))
                _delete(slug);
        });
        line->addWidget(remove);
        list_layout_->addWidget(row);
    }
}

// Asks nothing itself; the confirmation belongs to the row's button.
void VideoEmbedView::_delete(const QString &slug)
{
    runner_.start([this, slug](const CancelToken &) {
        try {
            video_embed::delete_video(slug);
        } catch (const std::exception &e) {
            status_bus::publish("Erro: " + QString::fromUtf8(e.what()), status_bus::RED);
        }
        // Reloads after a failure too, so the rows follow what the server reports instead of
        // assuming the deletion worked.
        ui::post(this, [](VideoEmbedView *v) { v->_load_list(); });
    });
}
