#pragma once

#include "ui/view.h"

#include "tools/character_store.h"
#include "tools/kling_video.h"
#include "tools/video_gen.h"
#include "tools/video_generator.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class JobRunner;
class QComboBox;
class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class ScriptModeWindow;
class StatusLine;
namespace widgets {
class ReferenceStrip;
class Segmented;
class Thumbnail;
} // namespace widgets

// "Gerar Vídeo IA": an idea becomes a storyboard of scene cards whose image
// prompts the user may edit, then one still per scene, one Kling clip per
// still and one joined video. Reference pictures (files or saved characters)
// keep people and products alike across scenes. Every step runs on a worker;
// each result carries the storyboard it belongs to, so a new storyboard never
// receives what an older run still delivers.
class VideoGenView : public View {
    Q_OBJECT
public:
    struct Choice {
        QString label;
        QString id;
    };
    static const QVector<Choice> &PROMPT_PROVIDERS();
    static const QVector<Choice> &IMAGE_PROVIDERS();
    static constexpr int MAX_REFERENCES = 4;
    static constexpr const char *EXAMPLE_IDEA =
        "Ex: um comercial de 15s de um tênis esportivo correndo na cidade ao amanhecer";

    // One scene card: its widgets and the still and clip made for it so far.
    struct SceneCard {
        QFrame *frame = nullptr;
        QPlainTextEdit *prompt = nullptr;
        widgets::Thumbnail *thumb = nullptr;
        StatusLine *status = nullptr;
        QString image;
        QString video;
    };

    explicit VideoGenView(QWidget *parent = nullptr);
    ~VideoGenView() override;

    // The dialogs, the file manager, the browser and Kling's waits between
    // polls; tests replace them.
    std::function<QStringList(QWidget *)> choose_references;
    std::function<QString(QWidget *)> choose_scene_image;
    std::function<void(const QString &path)> reveal;
    std::function<void(const QUrl &url)> open_url;
    video_gen::PollSleeper poll_sleeper;

    void _gen_storyboard();
    // Replaces the cards with those of a new storyboard.
    void _render_scenes(const std::vector<video_gen::Scene> &scenes);
    void _gen_images();
    void _gen_videos();
    void _join();
    void _add_reference();
    void add_references(const QStringList &paths);
    void _remove_ref(const QString &path);
    void _use_character();
    // Adds a saved character's front view (or its first picture) as a reference.
    void pick_character(const QString &folder);
    void _open_script_mode();

    QPlainTextEdit *idea_box() const { return idea_; }
    widgets::Segmented *scene_count() const { return count_; }
    QLineEdit *style_entry() const { return style_; }
    QComboBox *prompt_provider() const { return prompt_provider_; }
    QComboBox *image_provider() const { return image_provider_; }
    QPushButton *storyboard_button() const { return storyboard_button_; }
    QPushButton *add_reference_button() const { return add_ref_button_; }
    QPushButton *character_button() const { return character_button_; }
    widgets::ReferenceStrip *reference_strip() const { return strip_; }
    QFrame *media_box() const { return media_box_; }
    QPushButton *images_button() const { return images_button_; }
    QPushButton *videos_button() const { return videos_button_; }
    QPushButton *join_button() const { return join_button_; }
    StatusLine *status() const { return status_; }
    QPushButton *script_button() const { return script_button_; }
    // The key row of a setting: its entry and its "Salvar" button.
    QLineEdit *key_entry(const char *setting) const;
    QPushButton *key_save_button(const char *setting) const;
    const std::vector<SceneCard> &cards() const { return cards_; }
    const std::vector<video_gen::Scene> &scenes() const { return scenes_; }
    QStringList ref_images() const { return ref_images_; }
    QDialog *character_picker() const { return picker_; }
    ScriptModeWindow *script_window() const;
    // Whether a step is running (its button disabled).
    bool busy() const;

private:
    QFrame *build_idea_box(QWidget *parent);
    QFrame *build_media_box(QWidget *parent);
    void add_key_row(QVBoxLayout *layout, QWidget *parent, const QString &label, const char *setting,
                     const QString &placeholder, const QString &url);
    void _render_refs();
    void _finish_join(const QString &path);
    enum class Step { Stills, Clips };
    // What a stills or clips batch reports, bound to the storyboard shown now.
    VideoGenerator::SceneCallbacks scene_callbacks(Step step);
    void open_picker(const std::vector<character_store::Character> &characters);
    video_gen::Keys keys() const;
    void set_button(QPushButton *button, bool busy, const QString &idle_text);

    std::uint64_t generation_ = 0;
    std::vector<video_gen::Scene> scenes_;
    std::vector<SceneCard> cards_;
    QStringList ref_images_;

    QPushButton *script_button_ = nullptr;
    QPlainTextEdit *idea_ = nullptr;
    widgets::Segmented *count_ = nullptr;
    QLineEdit *style_ = nullptr;
    QComboBox *prompt_provider_ = nullptr;
    QComboBox *image_provider_ = nullptr;
    QPushButton *add_ref_button_ = nullptr;
    QPushButton *character_button_ = nullptr;
    widgets::ReferenceStrip *strip_ = nullptr;
    QPushButton *storyboard_button_ = nullptr;
    QVBoxLayout *cards_layout_ = nullptr;
    QFrame *media_box_ = nullptr;
    QPushButton *images_button_ = nullptr;
    QPushButton *videos_button_ = nullptr;
    QPushButton *join_button_ = nullptr;
    StatusLine *status_ = nullptr;
    QPointer<QDialog> picker_;
    QPointer<ScriptModeWindow> script_window_;

    // Last: their jobs end before the widgets they report to go. The media
    // jobs of a storyboard are cancelled when a new one replaces it.
    std::unique_ptr<JobRunner> loader_;
    std::unique_ptr<VideoGenerator> storyboarder_;
    std::unique_ptr<VideoGenerator> media_;
    std::unique_ptr<VideoGenerator> joiner_;
};
