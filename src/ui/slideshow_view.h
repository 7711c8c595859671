#pragma once

#include "ui/view.h"

#include "tools/slideshow.h"

#include <QHash>
#include <QVector>
#include <QImage>
#include <QStringList>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
class ScriptAssistant;
class StatusLine;

// "Fotos → Vídeo": an ordered list of photos (and short videos) turned into
// one MP4 with transitions, a slow zoom, music and an optional narration,
// which the script assistant can write and voice.
class SlideshowView : public View {
    Q_OBJECT
public:
    struct PhotoTime {
        QString label;
        double seconds;
    };
    static const QVector<PhotoTime> &PER_IMAGE();
    // The transition time the screen always asks for.
    static constexpr double TRANSITION_SECONDS = 0.7;
    static constexpr const char *TOOL_NAME = "Vídeo de fotos";

    explicit SlideshowView(QWidget *parent = nullptr, Navigate navigate = {});
    ~SlideshowView() override;

    // The dialogs and the system player; tests replace them.
    std::function<QStringList(QWidget *)> choose_photos;
    std::function<QString(QWidget *)> choose_music;
    std::function<QString(QWidget *)> choose_save_path;
    std::function<void(const QString &path)> open_file;

    void add_items(const QStringList &paths);
    void move_item(int row, int delta);
    void remove_item(int row);
    void clear_items();
    void set_music(const QString &path);
    void clear_music();
    // A narration WAV made by the assistant (or any audio): shown, and the
    // fit option appears.
    void attach_narration(const QString &path);
    // "Só usar o texto" of the assistant.
    void use_script_text(const QString &script);
    void open_assistant();
    void _generate();

    QStringList items() const { return items_; }
    QString music() const { return music_; }
    QString narration() const { return narration_; }
    QString script() const { return script_; }
    bool busy() const { return busy_; }
    // The cached thumbnail of a path: null while unknown or when none can be made.
    QImage thumbnail(const QString &path) const { return thumbs_.value(path); }
    bool thumbnail_known(const QString &path) const { return thumbs_.contains(path); }

    QPushButton *add_button() const { return add_; }
    QLabel *count_label() const { return count_; }
    QPushButton *assistant_button() const { return assistant_button_; }
    QLabel *narration_label() const { return narration_label_; }
    QComboBox *size_combo() const { return size_; }
    QComboBox *transition_combo() const { return transition_; }
    QComboBox *per_image_combo() const { return per_image_; }
    QCheckBox *zoom_box() const { return zoom_; }
    QLabel *music_label() const { return music_label_; }
    QPushButton *music_clear_button() const { return music_clear_; }
    QPushButton *generate_button() const { return generate_; }
    StatusLine *status() const { return status_; }
    QCheckBox *fit_box() const { return fit_; }
    QPushButton *clear_button() const { return clear_; }
    QWidget *list() const { return list_; }
    // The buttons of a row: 0 "▲", 1 "▼", 2 "✕"; null when absent.
    QPushButton *row_button(int row, int which) const;
    ScriptAssistant *assistant() const { return assistant_; }

    // "Nenhuma foto", "1 foto", "N fotos".
    static QString count_text(int n);

private:
    void rebuild_list();
    void update_count();
    void request_thumbnails();
    void set_busy(bool busy);

    Navigate navigate_;
    QStringList items_;
    QHash<QString, QImage> thumbs_; // a null image: no thumbnail can be made
    QStringList thumbs_pending_;
    QString music_;
    QString narration_;
    QString script_;
    bool busy_ = false;

    QPushButton *add_ = nullptr;
    QLabel *count_ = nullptr;
    QPushButton *assistant_button_ = nullptr;
    QLabel *narration_label_ = nullptr;
    QComboBox *size_ = nullptr;
    QComboBox *transition_ = nullptr;
    QComboBox *per_image_ = nullptr;
    QCheckBox *zoom_ = nullptr;
    QLabel *music_label_ = nullptr;
    QPushButton *music_clear_ = nullptr;
    QPushButton *generate_ = nullptr;
    StatusLine *status_ = nullptr;
    QCheckBox *fit_ = nullptr;
    QPushButton *clear_ = nullptr;
    QWidget *list_ = nullptr;
    QVBoxLayout *rows_ = nullptr;
    ScriptAssistant *assistant_ = nullptr;

    // Last: their jobs end before the widgets they report to go.
    std::unique_ptr<JobRunner> thumbnailer_;
    std::unique_ptr<SlideshowBuilder> builder_;
};
