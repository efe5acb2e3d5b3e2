#pragma once

#include "app/core/audio_manager.h"

#include <QByteArray>
#include <QColor>
#include <QPainterPath>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <mutex>

// The live waveform shown in place of the microphone button while recording: the
// envelope of the newest half second of sound, redrawn about thirty times a second.
class AudioVisualizer : public QWidget, public FrameListener {
    Q_OBJECT
public:
    static constexpr int BUFFER_CAPACITY = 32;
    static constexpr int DRAWN_CHUNKS = 4;

    explicit AudioVisualizer(QWidget *parent = nullptr);
    ~AudioVisualizer() override;

    void start(Recorder *recorder);
    void stop();
    QSize sizeHint() const override;

    // Capture thread: keeps the chunk for drawing.
    void on_frame(const QByteArray &chunk) override;
    void _on_chunk(const QByteArray &data);

    // The band for `samples` (signed 16-bit) inside the inner rectangle `inner`;
    // empty when there is nothing to draw.
    static QPainterPath _waveform_path(const QByteArray &samples, const QRect &inner);

    QTimer _timer;
    std::deque<QByteArray> _buffer;  // guarded by _buffer_lock, at most BUFFER_CAPACITY chunks
    bool _active = false;
    Recorder *_recorder = nullptr;
    int _corner_radius = 10;
    QColor _fill_top{82, 168, 255, 200};
    QColor _fill_bottom{30, 144, 255, 200};
    QColor _line_color{30, 144, 255};

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    std::mutex _buffer_lock;
};
