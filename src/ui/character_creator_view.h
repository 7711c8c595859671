#pragma once

#include "ui/view.h"

#include "tools/character_store.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class JobRunner;
class QCheckBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class StatusLine;
namespace widgets {
class ReferenceStrip;
}

// "Criador de Personagem": the sharpest, well-spread frames of a video of one
// person (or up to six photos) become face references, the image model draws
// that face in the ticked angles and expressions, and the result is saved as
// a character that "Gerar Vídeo IA" offers as a reference.
class CharacterCreatorView : public View {
    Q_OBJECT
public:
    explicit CharacterCreatorView(QWidget *parent = nullptr);
    ~CharacterCreatorView() override;

    // The dialogs and the file manager; tests replace them.
    std::function<QString(QWidget *)> choose_video;
    std::function<QStringList(QWidget *)> choose_photos;
    std::function<bool(QWidget *, const QString &title, const QString &text)> confirm;
    std::function<void(const QString &path)> reveal;

    void _extract_from_video();
    void extract(const QString &video);
    void _choose_photos();
    void set_photos(const QStringList &paths);
    void _remove_ref(const QString &path);
    void _generate();
    void refresh_characters();
    void delete_character(const QString &folder);

    QLineEdit *name_entry() const { return name_; }
    QPushButton *video_button() const { return video_button_; }
    QPushButton *photos_button() const { return photos_button_; }
    StatusLine *extract_status() const { return extract_status_; }
    widgets::ReferenceStrip *reference_strip() const { return strip_; }
    QStringList refs() const { return refs_; }
    // The tick box of an angle or expression label.
    QCheckBox *pose_box(const QString &label) const;
    QPushButton *generate_button() const { return generate_; }
    StatusLine *generate_status() const { return generate_status_; }
    QWidget *results() const { return results_; }
    QWidget *character_list() const { return list_; }
    QPushButton *refresh_button() const { return refresh_; }
    // The folders of the characters listed, in order.
    QStringList listed() const { return listed_; }
    bool listing() const { return listing_; }
    // The "📂" and "✕" buttons of a listed character.
    QPushButton *open_button(const QString &folder) const;
    QPushButton *delete_button(const QString &folder) const;

private:
    void show_results(const QStringList &labels, const QStringList &paths);
    void show_characters(const std::vector<character_store::Character> &characters);

    QStringList refs_;
    QStringList listed_;
    bool listing_ = false;
    QLineEdit *name_ = nullptr;
    QPushButton *video_button_ = nullptr;
    QPushButton *photos_button_ = nullptr;
    StatusLine *extract_status_ = nullptr;
    widgets::ReferenceStrip *strip_ = nullptr;
    std::vector<QCheckBox *> angle_boxes_;
    std::vector<QCheckBox *> expression_boxes_;
    QPushButton *generate_ = nullptr;
    StatusLine *generate_status_ = nullptr;
    QWidget *results_ = nullptr;
    QHBoxLayout *results_row_ = nullptr;
    QPushButton *refresh_ = nullptr;
    QWidget *list_ = nullptr;
    QVBoxLayout *list_layout_ = nullptr;
    std::unique_ptr<JobRunner> runner_; // last: its jobs end before the widgets go
};
