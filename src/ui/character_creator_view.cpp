/*
 * Builds a scrolling screen with three boxes: the person's references, the poses to generate, and
 * the saved characters. Video frames or chosen photos fill refs_, which the strip displays and
 * _generate passes on together with the name, the key and the ticked poses. Extraction,
 * generation, listing and deletion run as jobs on runner_, work on values captured at the start,
 * and bring their results back through ui::post. A successful generation shows its pictures and
 * then reloads the saved list. Rows of that list are found again by object names built from the
 * character's folder.
 */
#include "ui/character_creator_view.h"

#include "tools/character_creator.h"
#include "tools/config.h"
#include "tools/job_runner.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/reference_strip.h"
#include "ui/widgets/status_line.h"
#include "ui/widgets/thumbnail.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Used when the button is created and again after success or failure, so the label always returns
// to the same text.
const char *GENERATE_TEXT = "✨  Gerar personagem";

QFrame *box(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setProperty("role", "box");
    return frame;
}

QVBoxLayout *box_layout(QFrame *frame)
{
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(16, 12, 16, 14);
    layout->setSpacing(8);
    return layout;
}

// Empties a layout so it can be filled again; takeAt(0) returns null once nothing is left. Only
// direct widgets and spacers are handled: widgets inside a nested layout would stay behind, so
// rows and cells are added as single widgets.
void clear_layout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Deleted later: a button of the row may be the one being clicked.
            w->hide();
            // Detaching takes effect at once, while deleteLater waits for the event loop. Without
            // it findChild could still return a button of an old row that has the same object name
            // as a new one.
            w->setParent(nullptr);
            w->deleteLater();
        }
        // takeAt hands the item over to the caller. Deleting the item does not delete the widget
        // it held.
        delete item;
    }
}

// Reads a string field and gives an empty string when the value is not an object, the key is
// missing or the field has another type, so incomplete metadata does not raise an error here.
QString json_text(const json_file::Json &object, const char *key)
{
    // The tests run left to right, so the key is looked up only once the value is known to be an
    // object that holds it.
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        return {};
    return QString::fromStdString(object[key].get<std::string>());
}

// The picture a saved character is recognised by: its first pose, else its first reference.
QString face_of(const character_store::Character &c)
{
    const auto &meta = c.meta;
    // Entries of "images" are objects with a "path", while entries of "refs" are plain strings.
    // Once there is a first image its path is the answer, even if empty; the references are tried
    // only when there are no images.
    if (meta.contains("images") && meta["images"].is_array() && !meta["images"].empty())
        return json_text(meta["images"][0], "path");
    if (meta.contains("refs") && meta["refs"].is_array() && !meta["refs"].empty() && meta["refs"][0].is_string())
        return QString::fromStdString(meta["refs"][0].get<std::string>());
    return {};
}

} // namespace

CharacterCreatorView::CharacterCreatorView(QWidget *parent) : View(parent), runner_(std::make_unique<JobRunner>())
{
    // The dialogs and the reveal action are members read at click time, so they can be replaced
    // after construction.
    choose_video = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Vídeo da pessoa", QString(),
                                            "Vídeos (*.mp4 *.m4v *.webm *.mov *.avi *.mkv *.wmv);;Todos (*.*)");
    };
    choose_photos = [](QWidget *owner) {
        return QFileDialog::getOpenFileNames(owner, "Fotos da pessoa", QString(),
                                             "Imagens (*.png *.jpg *.jpeg *.webp);;Todos (*.*)");
    };
    // Only an explicit Yes counts, so closing the question keeps the character.
    confirm = [](QWidget *owner, const QString &title, const QString &text) {
        return QMessageBox::question(owner, title, text) == QMessageBox::Yes;
    };
    reveal = [](const QString &path) { ui_utils::reveal_in_explorer(path); };

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 12, 12);
    // The returned parts have separate jobs: body is the parent of the boxes, layout arranges
    // them, and scroll is what goes into the outer layout.
    const auto area = widgets::vertical_scroll(this);
    QVBoxLayout *column = area.layout;
    column->setContentsMargins(0, 0, 12, 12);
    column->setSpacing(12);
    QWidget *body = area.body;
    column->addWidget(widgets::emoji_label("🧑‍🎨 Criador de Personagem", 26, true, body));
    auto *subtitle = widgets::muted_label("Pegue um vídeo (ou fotos) de uma pessoa e gere o rosto em vários ângulos e "
                                          "expressões pra reusar nos seus projetos",
                                          13, body);
    subtitle->setWordWrap(true);
    column->addWidget(subtitle);

    // 1. Who.
    QFrame *who = box(body);
    QVBoxLayout *who_layout = box_layout(who);
    who_layout->addWidget(widgets::emoji_heading("1️⃣", "Quem é o personagem?", 14, true, who));
    name_ = new QLineEdit(who);
    name_->setPlaceholderText("Nome do personagem (ex: João, Apresentadora)");
    name_->setAccessibleName("Nome do personagem");
    name_->setFixedHeight(32);
    who_layout->addWidget(name_);
    auto *sources = new QHBoxLayout;
    video_button_ = new QPushButton("🎬  Extrair rosto de um vídeo", who);
    video_button_->setFixedHeight(36);
    video_button_->setCursor(Qt::PointingHandCursor);
    photos_button_ = widgets::outlined_button("🖼️  Ou escolher fotos", who);
    photos_button_->setFixedHeight(36);
    sources->addWidget(video_button_, 1);
    sources->addWidget(photos_button_, 1);
    who_layout->addLayout(sources);
    extract_status_ = new StatusLine(who, 11);
    extract_status_->setWordWrap(true);
    extract_status_->setMaximumWidth(640);
    who_layout->addWidget(extract_status_);
    who_layout->addWidget(widgets::field_label("Referências (o rosto que será usado):", who, 11));
    strip_ = new widgets::ReferenceStrip(70, who);
    who_layout->addWidget(strip_);
    column->addWidget(who);

    // 2. What.
    QFrame *what = box(body);
    QVBoxLayout *what_layout = box_layout(what);
    what_layout->addWidget(widgets::emoji_heading("2️⃣", "O que gerar", 14, true, what));
    // Fills one row of check boxes from a pose table. The parameters are auto so tables of
    // different types can be passed, and boxes is a reference because the caller's member list is
    // being filled. The text of a box is more than a caption: pose_box finds a box by it and
    // _generate sends it to create_character.
    const auto tick_row = [what, what_layout](const QString &caption, const auto &table, auto &boxes) {
        auto *row = new QHBoxLayout;
        auto *label = widgets::field_label(caption, what, 12, true);
        label->setFixedWidth(90);
        row->addWidget(label);
        for (const auto &pose : table) {
            auto *tick = new QCheckBox(QString::fromUtf8(pose.label), what);
            // Everything starts ticked, so a user who changes nothing asks for the full set.
            tick->setChecked(true);
            tick->setFont(theme::font(12));
            boxes.push_back(tick);
            row->addWidget(tick);
        }
        row->addStretch(1);
        what_layout->addLayout(row);
    };
    tick_row("Ângulos:", character_creator::ANGLES, angle_boxes_);
    tick_row("Expressões:", character_creator::EXPRESSIONS, expression_boxes_);
    generate_ = new QPushButton(GENERATE_TEXT, what);
    generate_->setFixedHeight(42);
    generate_->setFont(theme::font(14, true));
    generate_->setCursor(Qt::PointingHandCursor);
    what_layout->addWidget(generate_);
    generate_status_ = new StatusLine(what, 11);
    generate_status_->setWordWrap(true);
    generate_status_->setMaximumWidth(640);
    what_layout->addWidget(generate_status_);
    results_ = new QWidget(what);
    results_row_ = new QHBoxLayout(results_);
    results_row_->setContentsMargins(0, 0, 0, 0);
    results_row_->setSpacing(8);
    what_layout->addWidget(results_);
    auto *hint = widgets::muted_label("💡 Usa a IA Nano Banana (sua chave Gemini). Os personagens ficam salvos e "
                                      "podem ser usados no Gerar Vídeo IA.",
                                      10, what);
    hint->setWordWrap(true);
    hint->setMaximumWidth(640);
    what_layout->addWidget(hint);
    column->addWidget(what);

    // 3. Saved characters.
    QFrame *saved = box(body);
    QVBoxLayout *saved_layout = box_layout(saved);
    auto *saved_head = new QHBoxLayout;
    saved_head->addWidget(widgets::emoji_label("🗂️  Meus personagens", 14, true, saved));
    saved_head->addStretch(1);
    refresh_ = widgets::compact_outlined_button("↻", {30, 26}, saved);
    refresh_->setFont(theme::font(15));
    refresh_->setToolTip("Atualizar a lista");
    saved_head->addWidget(refresh_);
    saved_layout->addLayout(saved_head);
    // Parent of all rows, and the widget that open_button and delete_button search for their
    // object names.
    list_ = new QWidget(saved);
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(0, 0, 0, 0);
    list_layout_->setSpacing(6);
    saved_layout->addWidget(list_);
    column->addWidget(saved);
    column->addStretch(1);
    outer->addWidget(area.scroll, 1);

    connect(video_button_, &QPushButton::clicked, this, &CharacterCreatorView::_extract_from_video);
    connect(photos_button_, &QPushButton::clicked, this, &CharacterCreatorView::_choose_photos);
    connect(strip_, &widgets::ReferenceStrip::remove_requested, this, &CharacterCreatorView::_remove_ref);
    connect(generate_, &QPushButton::clicked, this, &CharacterCreatorView::_generate);
    connect(refresh_, &QPushButton::clicked, this, &CharacterCreatorView::refresh_characters);
    // Runs last because the posted result fills list_layout_, which has to exist by then.
    refresh_characters();
}

CharacterCreatorView::~CharacterCreatorView()
{
    // Jobs capture this, so the runner is destroyed first, while the other members are still
    // alive.
    runner_.reset();
}

// Searches the angles before the expressions, so an angle wins if both held the same label. Gives
// null when no box has that text, so the result has to be checked.
QCheckBox *CharacterCreatorView::pose_box(const QString &label) const
{
    for (QCheckBox *b : angle_boxes_)
        if (b->text() == label)
            return b;
    for (QCheckBox *b : expression_boxes_)
        if (b->text() == label)
            return b;
    return nullptr;
}

// --- references -------------------------------------------------------------------

void CharacterCreatorView::_extract_from_video()
{
    const QString video = choose_video ? choose_video(this) : QString();
    if (!video.isEmpty())
        extract(video);
}

// Replaces the references with frames taken from the video. A failure leaves refs_ and the strip
// as they were.
void CharacterCreatorView::extract(const QString &video)
{
    // One extraction at a time: each one empties the shared frames folder
    // that the other would be writing to.
    video_button_->setEnabled(false);
    extract_status_->show_status("Analisando o vídeo e escolhendo os melhores frames...", "gray");
    // The path is captured by value because the job may run after this call has returned. Widgets
    // are not touched here directly; progress and result both go through ui::post.
    runner_->start([this, video](const CancelToken &) {
        QStringList frames;
        QString error;
        try {
            frames = character_creator::extract_best_frames(
                video, character_creator::DEFAULT_FRAMES, character_creator::DEFAULT_SAMPLES,
                [this](const QString &line) {
                    ui::post(this, [line](CharacterCreatorView *v) { v->extract_status_->show_status(line, "gray"); });
                });
        } catch (const std::exception &e) {
            // The exception is turned into text inside the job, so the posted lambda has something
            // to show and the button is still enabled again.
            error = job::error_message(e);
        }
        // One lambda serves both endings, with an empty error meaning success. The button is
        // enabled before the error check, since that branch returns early.
        ui::post(this, [frames, error](CharacterCreatorView *v) {
            v->video_button_->setEnabled(true);
            if (!error.isEmpty()) {
                v->extract_status_->show_status("Erro: " + ui_utils::friendly_error(error), "red");
                return;
            }
            v->refs_ = frames;
            v->strip_->set_paths(v->refs_);
            v->extract_status_->show_status(
                QString("✓ %1 frames do rosto extraídos. Remova os ruins clicando no ✕.").arg(frames.size()), "green");
        });
    });
}

void CharacterCreatorView::_choose_photos()
{
    const QStringList photos = choose_photos ? choose_photos(this) : QStringList();
    if (!photos.isEmpty())
        set_photos(photos);
}

// Keeps the first MAX_PHOTOS paths, or all of them if there are fewer. The message counts what was
// kept: with two more than the limit chosen, the last two are dropped and MAX_PHOTOS is reported.
void CharacterCreatorView::set_photos(const QStringList &paths)
{
    refs_ = paths.mid(0, character_creator::MAX_PHOTOS);
    strip_->set_paths(refs_);
    extract_status_->show_status(QString("✓ %1 foto(s) selecionada(s).").arg(refs_.size()), "green");
}

void CharacterCreatorView::_remove_ref(const QString &path)
{
    // Removes every entry equal to the path, duplicates included. The strip is then set again from
    // refs_, which holds the real list.
    refs_.removeAll(path);
    strip_->set_paths(refs_);
}

// --- generation ----------------------------------------------------------------------

void CharacterCreatorView::_generate()
{
    // Trimmed first, so a name made only of spaces is refused like an empty one. All checks come
    // before anything is changed, so a refused click leaves the button and the earlier results
    // alone.
    const QString name = name_->text().trimmed();
    if (name.isEmpty()) {
        generate_status_->show_status("Dê um nome ao personagem.", "orange");
        return;
    }
    if (refs_.isEmpty()) {
        generate_status_->show_status("Adicione um vídeo ou fotos da pessoa primeiro.", "orange");
        return;
    }
    // Read at each click and not kept in the view.
    const QString key = config::get(settings::GEMINI_API_KEY).trimmed();
    if (key.isEmpty()) {
        generate_status_->show_status("Configure a chave Gemini em ⚙️ Configurações.", "orange");
        return;
    }
    // Labels are collected in table order, because the boxes were added in that order.
    QStringList angles, expressions;
    for (QCheckBox *b : angle_boxes_)
        if (b->isChecked())
            angles << b->text();
    for (QCheckBox *b : expression_boxes_)
        if (b->isChecked())
            expressions << b->text();
    // One group alone is enough: three angles and no expression passes, and the empty list is
    // handed on as it is.
    if (angles.isEmpty() && expressions.isEmpty()) {
        generate_status_->show_status("Escolha pelo menos um ângulo ou expressão.", "orange");
        return;
    }
    generate_->setEnabled(false);
    generate_->setText("⏳  Gerando...");
    // Empty lists clear the pictures of the previous run, so they are not taken for the new
    // character's.
    show_results({}, {});
    // The job works on a copy, so removing a reference from the strip during generation does not
    // alter the current run.
    const QStringList refs = refs_;
    runner_->start([this, key, name, refs, angles, expressions](const CancelToken &) {
        json_file::Json meta;
        QString error;
        try {
            meta = character_creator::create_character(key, name, refs, angles, expressions, [this](const QString &l) {
                ui::post(this, [l](CharacterCreatorView *v) { v->generate_status_->show_status(l, "gray"); });
            });
        } catch (const std::exception &e) {
            error = job::error_message(e);
        }
        // Failure has its own post and ends the job here, so the code below can count on meta
        // being filled by create_character.
        if (!error.isEmpty()) {
            ui::post(this, [error](CharacterCreatorView *v) {
                v->generate_->setEnabled(true);
                v->generate_->setText(GENERATE_TEXT);
                v->generate_status_->show_status("Erro: " + ui_utils::friendly_error(error), "red");
            });
            return;
        }
        // Taken from the returned metadata and not from the text field, which can be edited while
        // the job runs.
        const QString saved = json_text(meta, "name");
        QStringList labels, paths;
        // Without an "images" entry the default empty array skips the loop, and the success
        // message then counts 0 images.
        for (const auto &image : meta.value("images", json_file::Json::array())) {
            QString label = json_text(image, "label");
            // Drops one leading marker to get a readable caption: "expr_feliz" becomes "feliz".
            // The ^ keeps the same letters further inside a label untouched.
            label.remove(QRegularExpression("^(angulo_|expr_)"));
            // The two lists grow together, so labels[i] describes paths[i] in show_results.
            labels << label;
            paths << json_text(image, "path");
        }
        status_bus::publish(QString("Personagem '%1' criado").arg(saved), status_bus::GREEN);
        ui::post(this, [saved, labels, paths](CharacterCreatorView *v) {
            v->generate_->setEnabled(true);
            v->generate_->setText(GENERATE_TEXT);
            v->generate_status_->show_status(
                QString("✓ Personagem '%1' criado com %2 imagens!").arg(saved).arg(paths.size()), "green");
            v->show_results(labels, paths);
            // Starts a separate listing job, so the new character appears among the saved ones.
            v->refresh_characters();
        });
    });
}

// Replaces the whole row with one cell per path. Called with empty lists it only clears the row.
void CharacterCreatorView::show_results(const QStringList &labels, const QStringList &paths)
{
    clear_layout(results_row_);
    for (int i = 0; i < paths.size(); ++i) {
        auto *cell = new QWidget(results_);
        auto *column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto *picture = new widgets::Thumbnail(QSize(90, 90), QString(), cell);
        picture->setObjectName(QString("result_%1").arg(i));
        column->addWidget(picture, 0, Qt::AlignHCenter);
        // value(i) gives an empty caption if there are fewer labels than paths, where an index
        // would run past the end.
        auto *caption = widgets::muted_label(labels.value(i), 9, cell);
        caption->setAlignment(Qt::AlignCenter);
        column->addWidget(caption);
        // An image that cannot be read is left out.
        cell->hide();
        // Connected before set_path, so the outcome is not missed even if it is reported during
        // that call. With the cell as context, the connection ends when the cell is deleted.
        connect(picture, &widgets::Thumbnail::finished, cell, [cell](bool ok) { cell->setVisible(ok); });
        picture->set_path(paths[i]);
        results_row_->addWidget(cell);
    }
    // Pushes the cells to the left. It is an item without a widget, which clear_layout removes
    // along with the rest.
    results_row_->addStretch(1);
}

// --- saved characters -------------------------------------------------------------------

void CharacterCreatorView::refresh_characters()
{
    // Stays true until the posted lambda runs, just before the rows are rebuilt.
    listing_ = true;
    runner_->start([this](const CancelToken &) {
        auto characters = character_store::list_characters();
        // The list is moved into the lambda, which then owns it after the job has finished.
        ui::post(this, [characters = std::move(characters)](CharacterCreatorView *v) {
            v->listing_ = false;
            v->show_characters(characters);
        });
    });
}

// Rebuilds all rows and, in step with them, listed_, which holds the folders in the order shown.
// With no characters a single hint takes the place of the rows and listed_ stays empty.
void CharacterCreatorView::show_characters(const std::vector<character_store::Character> &characters)
{
    clear_layout(list_layout_);
    listed_.clear();
    if (characters.empty()) {
        list_layout_->addWidget(widgets::muted_label("Nenhum personagem ainda — crie o primeiro acima.", 11, list_));
        return;
    }
    for (const auto &c : characters) {
        listed_ << c.folder;
        auto *row = new QFrame(list_);
        row->setProperty("role", "characterRow");
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(8, 6, 8, 6);
        layout->setSpacing(8);
        auto *face = new widgets::Thumbnail(QSize(40, 40), "🧑", row);
        face->setFont(theme::font(22));
        face->set_path(face_of(c));
        layout->addWidget(face);
        auto *label = new QLabel(QString("%1  ·  %2 imagens").arg(c.name()).arg(c.image_count()), row);
        label->setFont(theme::font(12));
        layout->addWidget(label, 1);
        auto *open = new QPushButton("📂", row);
        // The folder is the key for finding a row's buttons and for deleting; the character's name
        // is used only in texts.
        open->setObjectName("open_" + c.folder);
        open->setProperty("role", "rowMove");
        open->setFixedSize(30, 24);
        open->setCursor(Qt::PointingHandCursor);
        open->setToolTip("Abrir a pasta");
        layout->addWidget(open);
        auto *remove = new QPushButton("✕", row);
        remove->setObjectName("delete_" + c.folder);
        remove->setProperty("role", "rowAction");
        remove->setFixedSize(26, 24);
        remove->setCursor(Qt::PointingHandCursor);
        remove->setToolTip("Excluir");
        layout->addWidget(remove);
        // Copies, because c is a reference into a list that may be gone by the time a button is
        // clicked.
        const QString folder = c.folder;
        const QString name = c.name();
        const QString path = QString::fromStdString((character_store::characters_dir() / folder.toStdString()).string());
        connect(open, &QPushButton::clicked, this, [this, path] {
            if (reveal)
                reveal(path);
        });
        // The queued connection runs this from the event loop, after the button's click handling
        // has returned, so neither the question dialog nor the deletion starts inside it. Without
        // a confirm function nothing is deleted.
        connect(remove, &QPushButton::clicked, this, [this, folder, name] {
            if (confirm && confirm(this, "Excluir personagem", QString("Excluir '%1' e todas as imagens dele?").arg(name)))
                delete_character(folder);
        }, Qt::QueuedConnection);
        list_layout_->addWidget(row);
    }
}

// Deletes and lists again within one job, so the list is read after the deletion. Starting
// refresh_characters separately would make that order depend on how the runner schedules its jobs.
void CharacterCreatorView::delete_character(const QString &folder)
{
    listing_ = true;
    runner_->start([this, folder](const CancelToken &) {
        character_store::delete_character(folder);
        auto characters = character_store::list_characters();
        ui::post(this, [characters = std::move(characters)](CharacterCreatorView *v) {
            v->listing_ = false;
            v->show_characters(characters);
        });
    });
}

QPushButton *CharacterCreatorView::open_button(const QString &folder) const
{
    // Gives null when no row for that folder is currently shown. A pointer obtained earlier must
    // not be kept, because each rebuild of the list replaces the buttons.
    return list_->findChild<QPushButton *>("open_" + folder);
}

QPushButton *CharacterCreatorView::delete_button(const QString &folder) const
{
    return list_->findChild<QPushButton *>("delete_" + folder);
}
