#pragma once

#include <QFrame>
#include <QPair>
#include <QString>
#include <QVector>

#include <functional>

class QComboBox;
class QLabel;
class QPushButton;
class StatusLine;

// The choice between Gemini and local Whisper for a screen that transcribes,
// with the state of the Gemini key and a dialog to change it. The choice is
// shared by every screen and remembered across starts.
class TranscribeProviderWidget : public QFrame {
    Q_OBJECT
public:
    // (label shown, provider id), in display order.
    static const QVector<QPair<QString, QString>> &PROVIDERS();

    explicit TranscribeProviderWidget(QWidget *parent = nullptr, std::function<void(const QString &)> on_change = {});

    QString get_provider() const;
    // The stored Gemini key, read anew and trimmed.
    static QString get_api_key();
    // "✓ AIzaSy...abcd", "✓ configurada" or "⚠️ não configurada".
    static QString key_status_text(const QString &key);

    QComboBox *combo() const { return combo_; }
    QFrame *key_box() const { return key_box_; }
    StatusLine *key_status() const { return key_status_; }
    QPushButton *key_button() const { return key_button_; }
    void refresh_key_status();

private:
    void open_key_dialog();

    std::function<void(const QString &)> on_change_;
    QComboBox *combo_ = nullptr;
    QFrame *key_box_ = nullptr;
    StatusLine *key_status_ = nullptr;
    QPushButton *key_button_ = nullptr;
};
