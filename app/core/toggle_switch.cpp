#include "app/core/toggle_switch.h"

#include <QPainter>
#include <QPropertyAnimation>

ToggleSwitch::ToggleSwitch(QWidget *parent, const QString &track_color_on, const QString &track_color_off,
                           bool checked)
    : QAbstractButton(parent) {
    setCheckable(true);
    setChecked(checked);
    setFixedSize(40, 20);
    _track_color_on = track_color_on;
    _track_color_off = track_color_off;
    _thumb_color = QColor(255, 255, 255);
    // The initial state is shown as is, without sliding into place.
    _thumb_offset = checked ? 1.0 : 0.0;
    _animation = new QPropertyAnimation(this, QByteArrayLiteral("offset"), this);
    _animation->setDuration(120);
    // A checkable button has already flipped its state when it emits clicked, so
    // the slide goes towards the new state. Changes made in code don't animate.
    connect(this, &QAbstractButton::clicked, this, &ToggleSwitch::start_animation);
}

void ToggleSwitch::start_animation() {
    _animation->stop();
    if (isChecked()) {
        _animation->setStartValue(0.0);
        _animation->setEndValue(1.0);
    } else {
        _animation->setStartValue(1.0);
        _animation->setEndValue(0.0);
    }
    _animation->start();
}

qreal ToggleSwitch::get_offset() const { return _thumb_offset; }

void ToggleSwitch::set_offset(qreal value) {
    _thumb_offset = value;
    update();
}

bool ToggleSwitch::hitButton(const QPoint &pos) const { return contentsRect().contains(pos); }

void ToggleSwitch::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const qreal w = width();
    const qreal h = height();
    const qreal track_height = h * 0.8;
    const qreal track_width = w - 4;
    const qreal track_radius = track_height / 2;
    const qreal thumb_radius = track_height * 0.8 / 2;
    const qreal thumb_x = _thumb_offset * (track_width - 2 * thumb_radius) + 2 + thumb_radius;
    const qreal thumb_y = h / 2;

    // A faint outline keeps the dark track visible on a dark background.
    painter.setPen(QPen(QColor(255, 255, 255, 40), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(2, (h - track_height) / 2, track_width, track_height), track_radius,
                            track_radius);

    // The colour follows the checked state at once; only the thumb slides.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(isChecked() ? _track_color_on : _track_color_off));
    painter.drawRoundedRect(QRectF(3, (h - track_height + 2) / 2, track_width - 2, track_height - 2),
                            track_radius - 1, track_radius - 1);

    painter.setBrush(_thumb_color);
    painter.drawEllipse(QPointF(thumb_x, thumb_y), thumb_radius, thumb_radius);
}
