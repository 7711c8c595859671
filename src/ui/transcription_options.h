#pragma once

#include <QPair>
#include <QString>
#include <QVector>
#include <QWidget>

#include <optional>

class QComboBox;
class TranscribeProviderWidget;

// The transcription choices of a screen that downloads or converts and then
// transcribes: the provider selector, the Whisper model (shown only while the
// provider is Whisper, always in its place under the selector) and the
// language.
class TranscriptionOptions : public QWidget {
    Q_OBJECT
public:
    static const QVector<QPair<QString, QString>> &LANGUAGES();     // label → code ("" = detect)
    static const QVector<QPair<QString, QString>> &MODEL_OPTIONS(); // label → Whisper size

    explicit TranscriptionOptions(QWidget *parent = nullptr);

    QString provider() const;
    QString model_size() const;
    std::optional<QString> language() const; // none: detect

    TranscribeProviderWidget *provider_widget() const { return provider_; }
    QWidget *model_row() const { return model_row_; }
    QComboBox *model_combo() const { return model_; }
    QComboBox *language_combo() const { return language_; }

private:
    TranscribeProviderWidget *provider_ = nullptr;
    QWidget *model_row_ = nullptr;
    QComboBox *model_ = nullptr;
    QComboBox *language_ = nullptr;
};
