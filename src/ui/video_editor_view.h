#pragma once

#include "ui/view.h"

#include "tools/video_editor.h"

#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QTabWidget;
class QVBoxLayout;
class StatusLine;
class TimelineWidget;

// "Editor de Vídeo": cut one interval out of a video on the timeline, join
// videos end to end, and remove, replace or mix a video's sound. Every result
// is an MP4 at a path the user picks; the three tabs may run jobs at the same
// time, all reporting to the one status line.
class VideoEditorView : public View {
    Q_OBJECT
public:
    struct AudioMode {
        QString label;
        QString mode;   // "remove", "replace", "mix"
        QString suffix; // of the proposed output name
    };
    static const QVector<AudioMode> &AUDIO_MODES();

    explicit VideoEditorView(QWidget *parent = nullptr, Navigate navigate = {});
    ~VideoEditorView() override;

    // The dialogs; tests replace them.
    std::function<QString(QWidget *)> choose_video;
    std::function<QStringList(QWidget *)> choose_videos;
    std::function<QString(QWidget *)> choose_audio;
    std::function<QString(QWidget *, const QString &title, const QString &suggested)> choose_save_path;

    void set_cut_video(const QString &path);
    void add_join_videos(const QStringList &paths);
    void clear_join_list();
    void move_join_video(int row, int delta);
    void remove_join_video(int row);
    void set_audio_video(const QString &path);
    void set_new_audio(const QString &path);

    void _cut();
    void _join();
    void _process_audio();
    void _open_folder();

    QString last_output() const { return last_output_; }
    QStringList join_files() const { return join_files_; }
    bool busy() const { return cut_busy_ || join_busy_ || audio_busy_; }
    double own_volume() const;
    double new_volume() const;

    QTabWidget *tabs() const { return tabs_; }
    TimelineWidget *timeline() const { return timeline_; }
    QLabel *cut_file_label() const { return cut_file_; }
    QCheckBox *stream_copy_box() const { return stream_copy_; }
    QLabel *stream_copy_hint() const { return stream_copy_hint_; }
    QPushButton *cut_button() const { return cut_button_; }
    QPushButton *join_button() const { return join_button_; }
    QWidget *join_list() const { return join_list_; }
    // The buttons of a join row: 0 "↑", 1 "↓", 2 "✕".
    QPushButton *join_row_button(int row, int which) const;
    QLabel *audio_file_label() const { return audio_file_; }
    QLabel *new_audio_label() const { return new_audio_file_; }
    QComboBox *audio_mode_combo() const { return audio_mode_; }
    QWidget *new_audio_block() const { return new_audio_block_; }
    QSlider *own_volume_slider() const { return own_volume_; }
    QSlider *new_volume_slider() const { return new_volume_; }
    QLabel *own_volume_label() const { return own_volume_value_; }
    QLabel *new_volume_label() const { return new_volume_value_; }
    QPushButton *audio_button() const { return audio_button_; }
    StatusLine *status() const { return status_; }
    QPushButton *open_button() const { return open_; }

private:
    enum class Tab { Cut, Join, Audio };
    QWidget *build_cut_tab();
    QWidget *build_join_tab();
    QWidget *build_audio_tab();
    void rebuild_join_list();
    void on_audio_mode_changed();
    void set_busy(Tab tab, bool busy);
    VideoEditor::Callbacks callbacks(Tab tab);
    void check_stream_copy(const QString &path);

    Navigate navigate_;
    QString cut_input_;
    double selection_start_ = 0, selection_end_ = 0;
    QStringList join_files_;
    QString audio_input_;
    QString new_audio_;
    QString last_output_;
    bool cut_busy_ = false, join_busy_ = false, audio_busy_ = false;

    QTabWidget *tabs_ = nullptr;
    QLabel *cut_file_ = nullptr;
    TimelineWidget *timeline_ = nullptr;
    QCheckBox *stream_copy_ = nullptr;
    QLabel *stream_copy_hint_ = nullptr;
    QPushButton *cut_button_ = nullptr;
    QWidget *join_list_ = nullptr;
    QVBoxLayout *join_rows_ = nullptr;
    QPushButton *join_button_ = nullptr;
    QLabel *audio_file_ = nullptr;
    QComboBox *audio_mode_ = nullptr;
    QWidget *new_audio_block_ = nullptr;
    QLabel *new_audio_file_ = nullptr;
    QSlider *own_volume_ = nullptr;
    QSlider *new_volume_ = nullptr;
    QLabel *own_volume_value_ = nullptr;
    QLabel *new_volume_value_ = nullptr;
    QPushButton *audio_button_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *open_ = nullptr;

    // Last: its jobs end (FFmpeg killed) before the widgets they report to go.
    std::unique_ptr<VideoEditor> editor_;
};
