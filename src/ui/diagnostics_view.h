#pragma once

#include "ui/view.h"

#include "tools/audio_diagnostics.h"

#include <QMap>
#include <QPointer>
#include <QString>

#include <memory>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;
class StatusLine;
namespace widgets {
class LevelBar;
}

// "Diagnóstico de Áudio": every output and input of the computer, one per
// row, with a test tone for outputs and a live level and a record-and-play-
// back test for microphones.
class DiagnosticsView : public View {
    Q_OBJECT
public:
    explicit DiagnosticsView(QWidget *parent = nullptr, Navigate navigate = {});
    ~DiagnosticsView() override;

    // "✓ Teste completo! Nível captado: 50%" for a peak of 0.5.
    static QString record_done_text(double peak);
    // The level bar's fill and colour for a measurement.
    static double level_fraction(double rms);
    static QColor level_colour(double peak);

    // Reads the inventory again on a worker thread.
    void refresh_devices();
    void toggle_level(const QString &mic_id);
    void record_and_play(const QString &mic_id);
    void play_tone(const QString &speaker_id);

    AudioDiagnostics &diagnostics() { return *diag_; }
    bool loading() const { return loading_; }
    QString measured_mic() const { return measured_; }
    QPushButton *refresh_button() const { return refresh_; }
    QWidget *content() const { return content_; }

    struct OutputRow {
        QPointer<QPushButton> play;
        QPointer<StatusLine> status;
    };
    struct InputRow {
        QPointer<QPushButton> level;
        QPointer<QPushButton> record;
        QPointer<widgets::LevelBar> bar;
        QPointer<StatusLine> status;
    };
    const QMap<QString, OutputRow> &output_rows() const { return outputs_; }
    const QMap<QString, InputRow> &input_rows() const { return inputs_; }

private:
    void clear_content();
    void render(const audio_io::Inventory &inventory);
    void add_output_row(const audio_io::Device &device, bool is_default);
    void add_input_row(const audio_io::Device &device, bool is_default);
    void stop_level();
    void set_level_idle(const QString &mic_id);
    QString playback_speaker() const;

    Navigate navigate_;
    std::unique_ptr<AudioDiagnostics> diag_;
    audio_io::Inventory inventory_;
    QString measured_;
    bool loading_ = false;
    int generation_ = 0; // which inventory read is the latest
    QPushButton *refresh_ = nullptr;
    QWidget *content_ = nullptr;
    QVBoxLayout *content_layout_ = nullptr;
    QMap<QString, OutputRow> outputs_;
    QMap<QString, InputRow> inputs_;
};
