#include "app/components/audio_visualizer.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cstring>
#include <vector>

AudioVisualizer::AudioVisualizer(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground, true);
    _timer.setParent(this);
    _timer.setInterval(33);
    connect(&_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

AudioVisualizer::~AudioVisualizer() {
    // The recorder must not call into a view that is gone.
    if (_recorder) _recorder->remove_frame_listener(this);
}

QSize AudioVisualizer::sizeHint() const { return QSize(45, 45); }

void AudioVisualizer::start(Recorder *recorder) {
    if (_active) return;
    {
        std::lock_guard<std::mutex> guard(_buffer_lock);
        _buffer.clear();
    }
    _active = true;
    _recorder = recorder;
    if (_recorder) _recorder->add_frame_listener(this);
    _timer.start();
    show();
}

void AudioVisualizer::stop() {
    if (!_active) return;
    _active = false;
    _timer.stop();
    // Takes the recorder's lock: once this returns no chunk arrives any more.
    if (_recorder) _recorder->remove_frame_listener(this);
    _recorder = nullptr;
    {
        std::lock_guard<std::mutex> guard(_buffer_lock);
        _buffer.clear();
    }
    hide();
}

void AudioVisualizer::on_frame(const QByteArray &chunk) { _on_chunk(chunk); }

void AudioVisualizer::_on_chunk(const QByteArray &data) {
    std::lock_guard<std::mutex> guard(_buffer_lock);
    _buffer.push_back(data);
    while (_buffer.size() > static_cast<size_t>(BUFFER_CAPACITY)) _buffer.pop_front();
}

QPainterPath AudioVisualizer::_waveform_path(const QByteArray &samples, const QRect &inner) {
    QPainterPath path;
    if (samples.isEmpty() || samples.size() % 2 != 0) return path;
    const qsizetype n = samples.size() / 2;
    auto sample_at = [&samples](qsizetype i) {
        qint16 v;
        std::memcpy(&v, samples.constData() + 2 * i, sizeof v);
        return qint32(v);
    };

    const int w = std::max(1, inner.width());
    const int h = std::max(1, inner.height());
    const qsizetype step = std::max<qsizetype>(1, n / w);
    const double half = h / 2.0;
    qint32 peak = 1;
    for (qsizetype i = 0; i < n; ++i) {
        const qint32 v = sample_at(i);
        peak = std::max(peak, v < 0 ? -v : v);  // widened: -32768 gives 32768
    }
    const double scale = (half - 2) / peak;
    const int cy = (inner.top() + inner.bottom()) / 2;

    std::vector<QPointF> upper(static_cast<size_t>(w));
    std::vector<QPointF> lower(static_cast<size_t>(w));
    qsizetype index = 0;
    for (int k = 0; k < w; ++k) {
        const qsizetype end = std::min(n, index + step);
        qint32 lo = 0;
        qint32 hi = 0;
        if (end > index) {
            lo = hi = sample_at(index);
            for (qsizetype i = index + 1; i < end; ++i) {
                const qint32 v = sample_at(i);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        index = end;
        const double x = inner.left() + k;
        upper[static_cast<size_t>(k)] = QPointF(x, cy - hi * scale);
        lower[static_cast<size_t>(k)] = QPointF(x, cy - lo * scale);
    }

    path.moveTo(upper.front());
    for (size_t k = 1; k < upper.size(); ++k) path.lineTo(upper[k]);
    for (size_t k = lower.size(); k-- > 0;) path.lineTo(lower[k]);
    path.closeSubpath();
    return path;
}

void AudioVisualizer::paintEvent(QPaintEvent *) {
    if (!_active) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const QRect inner = rect().adjusted(2, 2, -2, -2);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(inner), _corner_radius, _corner_radius);
    painter.setClipPath(clip);

    // Copy under the lock, draw after releasing it: the capture thread never waits on painting.
    QByteArray joined;
    {
        std::lock_guard<std::mutex> guard(_buffer_lock);
        const size_t from = _buffer.size() > static_cast<size_t>(DRAWN_CHUNKS) ? _buffer.size() - DRAWN_CHUNKS : 0;
        for (size_t i = from; i < _buffer.size(); ++i) joined.append(_buffer[i]);
    }
    const QPainterPath band = _waveform_path(joined, inner);
    if (band.isEmpty()) return;

    const QRectF r(inner);
    QLinearGradient gradient(0, r.top(), 0, r.bottom());
    gradient.setColorAt(0, _fill_top);
    gradient.setColorAt(1, _fill_bottom);
    painter.fillPath(band, gradient);

    QColor outline = _line_color;
    outline.setAlpha(70);
    QPen pen(outline, 3);
    pen.setCapStyle(Qt::RoundCap);
    painter.strokePath(band, pen);
}

void AudioVisualizer::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) emit clicked();
    // Left unaccepted by the base handler, the press travels on to the parent
    // (the main window drags itself on such presses).
    QWidget::mousePressEvent(event);
}
