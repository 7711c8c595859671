#pragma once

#include "ui/view.h"

#include "tools/job_runner.h"
#include "tools/video_embed.h"

#include <functional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class StatusLine;
namespace widgets {
class DropZone;
class LevelBar;
} // namespace widgets

// "🌐 Vídeo → Embed": sends a video (optionally made web-friendly first) to
// the user's kortavo-host server and shows the iframe code and the links,
// with the list of hosted videos beside it. The send, each listing and each
// deletion run as jobs of the screen's runner; every change of a widget is
// posted back to the interface thread.
class VideoEmbedView : public View {
    Q_OBJECT
public:
    explicit VideoEmbedView(QWidget *parent = nullptr);
    ~VideoEmbedView() override;

    void on_show() override;

    void _set_file(const QString &path);
    void _send();
    void _load_list();
    void _delete(const QString &slug);

    // Dialogs and the browser; tests replace them.
    std::function<QString(QWidget *parent)> choose_file;
    std::function<bool(QWidget *parent)> confirm_delete;
    std::function<void(const QString &url)> open_url;

    bool busy() const { return busy_; }
    QString file() const { return file_; }
    widgets::DropZone *drop_zone() const { return drop_; }
    QLabel *file_label() const { return file_label_; }
    QLineEdit *title_entry() const { return title_; }
    QCheckBox *optimize_box() const { return optimize_; }
    QPushButton *send_button() const { return send_; }
    StatusLine *status() const { return status_; }
    widgets::LevelBar *progress_bar() const { return progress_; }
    QWidget *result_area() const { return result_; }
    QWidget *list_area() const { return list_; }
    QPushButton *reload_button() const { return reload_; }
    int list_loads() const { return list_loads_; }

private:
    void show_result(const QString &embed, const QString &page, const QString &file);
    void show_list(const std::vector<video_embed::HostedVideo> &videos, const QString &error);
    void copy(const QString &text, const QString &message);

    JobRunner runner_;
    QString file_;
    bool busy_ = false;
    bool listed_once_ = false;
    int list_loads_ = 0;

    widgets::DropZone *drop_ = nullptr;
    QLabel *file_label_ = nullptr;
    QLineEdit *title_ = nullptr;
    QCheckBox *optimize_ = nullptr;
    QPushButton *send_ = nullptr;
    StatusLine *status_ = nullptr;
    widgets::LevelBar *progress_ = nullptr;
    QWidget *result_ = nullptr;
    QVBoxLayout *result_layout_ = nullptr;
    QWidget *list_ = nullptr;
    QVBoxLayout *list_layout_ = nullptr;
    QPushButton *reload_ = nullptr;
};
