/*
 * Turns a pasted script and one reference image into a single video: _run makes one clip per
 * scene, join puts the clips together and finish shows the result. The engine's callbacks change
 * the window only through ui::post, and the list of finished clips is also written and read there.
 * The run button stays disabled from the start of the clips to the end of the join, and each
 * ending has to pass through restore().
 */
#include "ui/video_gen_script_window.h"

#include "tools/config.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "tools/video_gen.h"
#include "tools/video_generator.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/status_line.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <map>
#include <memory>

namespace {

// Used by the constructor and by restore(), so the idle text is the same before and after a run.
const char *RUN_TEXT = "🎬  Gerar todas as cenas e juntar";

// Places a bare file name in video_gen's output folder, going through the standard library's path
// type and back to a QString.
QString out_path(const QString &name)
{
    return QString::fromStdString((video_gen::output_dir() / name.toStdString()).string());
}

} // namespace

ScriptModeWindow::ScriptModeWindow(QWidget *parent) : QDialog(parent), engine_(std::make_unique<VideoGenerator>())
{
    setWindowTitle("Roteiro pronto → vídeo (Kling)");
    resize(620, 620);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 14, 18, 14);
    layout->setSpacing(8);
    layout->addWidget(widgets::emoji_label("📜 Roteiro pronto → vídeo", 18, true, this));
    auto *hint = widgets::muted_label("1 imagem de referência (a cena/foto) + cole o roteiro com as CENAS. Gera 1 "
                                      "clipe por cena e junta tudo.",
                                      11, this);
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->setMaximumWidth(560);
    layout->addWidget(hint);

    auto *image_row = new QHBoxLayout;
    auto *choose = new QPushButton("🖼️  Escolher imagem da cena", this);
    choose->setFixedHeight(34);
    choose->setCursor(Qt::PointingHandCursor);
    image_row->addWidget(choose);
    image_label_ = widgets::muted_label("Nenhuma imagem", 11, this);
    image_row->addWidget(image_label_, 1);
    layout->addLayout(image_row);

    auto *script_caption = widgets::field_label("Roteiro (cole as CENAS):", this, 12, true);
    layout->addWidget(script_caption);
    script_ = new QPlainTextEdit(this);
    script_->setMinimumHeight(240);
    script_caption->setBuddy(script_);
    script_->setFont(theme::font(11));
    script_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    layout->addWidget(script_, 1);

    auto *duration_row = new QHBoxLayout;
    duration_row->addWidget(widgets::field_label("Duração/cena:", this));
    duration_ = new widgets::Segmented({"5", "10"}, "5", this);
    duration_->setFixedWidth(120);
    duration_row->addWidget(duration_);
    duration_row->addStretch(1);
    layout->addLayout(duration_row);

    status_ = new StatusLine(this, 11);
    status_->setWordWrap(true);
    status_->setMaximumWidth(580);
    layout->addWidget(status_);
    run_ = new QPushButton(RUN_TEXT, this);
    run_->setFixedHeight(42);
    run_->setFont(theme::font(14, true));
    run_->setCursor(Qt::PointingHandCursor);
    layout->addWidget(run_);

    connect(choose, &QPushButton::clicked, this, &ScriptModeWindow::_choose_image);
    connect(run_, &QPushButton::clicked, this, &ScriptModeWindow::_run);
}

ScriptModeWindow::~ScriptModeWindow()
{
    // Done by hand so the engine goes while the other members and the child widgets, which its
    // callbacks lead to, still exist.
    engine_.reset();
}

void ScriptModeWindow::_choose_image()
{
    // A missing chooser and a cancelled dialog look the same: an empty path, which keeps the
    // earlier image.
    const QString chosen = choose_image ? choose_image(this) : QString();
    if (chosen.isEmpty())
        return;
    image_ = chosen;
    image_label_->setText(QFileInfo(chosen).fileName());
    // Drops the muted role, so a chosen name no longer looks like the "Nenhuma imagem"
    // placeholder.
    widgets::set_style_property(image_label_, "role", "");
}

// Touches only the button. The status line is left alone, so callers can keep or set the closing
// message themselves.
void ScriptModeWindow::restore()
{
    run_->setEnabled(true);
    run_->setText(RUN_TEXT);
}

// Checks keys, image and script in that order, each failure returning before the button is
// disabled. After that the work goes on in callbacks, and this method returns with the clips still
// to be made.
void ScriptModeWindow::_run()
{
    const QString access = config::get(settings::KLING_ACCESS_KEY).trimmed();
    const QString secret = config::get(settings::KLING_SECRET_KEY).trimmed();
    if (access.isEmpty() || secret.isEmpty()) {
        status_->show_status("Configure as chaves do Kling em ⚙️ Configurações.", "orange");
        return;
    }
    if (image_.isEmpty()) {
        status_->show_status("Escolha a imagem da cena.", "orange");
        return;
    }
    const auto scenes = video_gen::parse_script(script_->toPlainText());
    if (scenes.empty()) {
        status_->show_status("Não encontrei cenas no roteiro.", "orange");
        return;
    }
    VideoGenerator::ClipsRequest request;
    request.access_key = access;
    request.secret_key = secret;
    request.duration = duration_->value();
    request.poll_sleeper = poll_sleeper;
    // Scenes are numbered from 1 by position and all share the one image: three scenes give
    // roteiro_cena_1.mp4 to roteiro_cena_3.mp4. The names carry no time, so the next run uses the
    // same paths.
    for (size_t i = 0; i < scenes.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        request.scenes.push_back({n, scenes[i].motion_prompt, image_, out_path(QString("roteiro_cena_%1.mp4").arg(n))});
    }
    const int total = static_cast<int>(scenes.size());
    // Keeps a click from starting a second run on the same clip paths; only restore() enables the
    // button again.
    run_->setEnabled(false);
    run_->setText("⏳  Gerando...");
    status_->show_status(QString("Cena 1/%1: enviando pro Kling...").arg(total), "gray");

    // The clips made so far, by scene, kept on the interface thread.
    auto made = std::make_shared<std::map<int, QString>>();
    // The callbacks hand copies of their values to ui::post. A scene's failure does not end the
    // run; only on_done and on_error do.
    VideoGenerator::SceneCallbacks cb;
    cb.on_scene_progress = [this, total](VideoGenerator::JobId, int n, const QString &line) {
        // The engine's first line of a scene is its own "Enviando cena pro Kling...".
        const QString text = line == "Enviando cena pro Kling..." ? QString("enviando pro Kling...") : line;
        ui::post(this, [n, total, text](ScriptModeWindow *w) {
            // The engine's text goes in last, so a "%1" inside it is not taken for a placeholder
            // by a later arg().
            w->status_->show_status(QString("Cena %1/%2: %3").arg(n).arg(total).arg(text), "gray");
        });
    };
    cb.on_scene_done = [this, made](VideoGenerator::JobId, int n, const QString &path) {
        // Keyed by scene number, so clips finishing in the order 2, 1, 3 are still joined as 1, 2,
        // 3.
        ui::post(this, [made, n, path](ScriptModeWindow *) { (*made)[n] = path; });
    };
    cb.on_scene_error = [this](VideoGenerator::JobId, int n, const QString &message) {
        ui::post(this, [n, message](ScriptModeWindow *w) {
            w->status_->show_status(QString("Cena %1 falhou: %2").arg(n).arg(ui_utils::friendly_error(message)),
                                    "red");
        });
    };
    // Reads the map inside a post as well, so it runs behind the on_scene_done posts queued
    // earlier. Failed scenes are simply absent: if scene 2 of 3 fails, clips 1 and 3 are joined.
    cb.on_done = [this, made](VideoGenerator::JobId, int, int) {
        ui::post(this, [made](ScriptModeWindow *w) {
            QStringList clips;
            for (const auto &[n, path] : *made)
                clips << path;
            if (clips.isEmpty()) {
                w->restore(); // the last scene's failure stays shown
                return;
            }
            // No restore() here: the button stays disabled until the join ends.
            w->join(clips);
        });
    };
    cb.on_error = [this](VideoGenerator::JobId, const QString &message) {
        ui::post(this, [message](ScriptModeWindow *w) {
            // restore() leaves the status alone, so the error set next is what stays on screen.
            w->restore();
            w->status_->show_status("Erro: " + ui_utils::friendly_error(message), "red");
        });
    };
    engine_->clips(std::move(request), std::move(cb));
}

// The second stage, started from on_done on the interface thread with at least one clip, in scene
// order.
void ScriptModeWindow::join(const QStringList &clips)
{
    status_->show_status("Juntando os clipes...", "gray");
    // Taken now for the closing message; it counts the clips joined, which can be fewer than the
    // scenes in the script.
    const int count = static_cast<int>(clips.size());
    VideoGenerator::JoinCallbacks cb;
    cb.on_done = [this, count](VideoGenerator::JobId, const QString &path) {
        // Recorded only once the join has succeeded; the single clips are not added to the history
        // here.
        history::add(video_gen::HISTORY_TOOL, path, "Roteiro pronto");
        ui::post(this, [path, count](ScriptModeWindow *w) { w->finish(path, count); });
    };
    cb.on_error = [this](VideoGenerator::JobId, const QString &message) {
        ui::post(this, [message](ScriptModeWindow *w) {
            w->restore();
            w->status_->show_status("Erro ao juntar: " + ui_utils::friendly_error(message), "red");
        });
    };
    // The time in the name, down to the second, gives each run its own final video, unlike the
    // clips.
    const QString output =
        out_path("roteiro_final_" + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".mp4");
    engine_->join(clips, output, std::move(cb));
}

// The button comes back before reveal is called, and the success line is written last so that it
// replaces "Juntando os clipes...". Without a reveal function the result is only announced.
void ScriptModeWindow::finish(const QString &result, int clips)
{
    restore();
    if (reveal)
        reveal(result);
    status_->show_status(QString("✓ Pronto! %1 cena(s) geradas e juntadas.").arg(clips), "green");
}
