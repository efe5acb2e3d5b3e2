#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

class QPropertyAnimation;

// A small animated on/off switch: a rounded track, green when on and dark grey
// when off, with a white thumb that slides between its ends. It is an ordinary
// checkable button; owners read isChecked() when they need the value.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
    // The thumb's position along its travel, 0 (left, off) to 1 (right, on). The
    // animation moves the thumb through it; no change signal, no clamping.
    Q_PROPERTY(qreal offset READ get_offset WRITE set_offset)

public:
    explicit ToggleSwitch(QWidget *parent = nullptr, const QString &track_color_on = QStringLiteral("#4CAF50"),
                          const QString &track_color_off = QStringLiteral("#3a3a3a"), bool checked = false);

    // Slides the thumb towards the side of the current checked state, always from
    // the far end, restarting a slide that is still running.
    void start_animation();

    qreal get_offset() const;
    void set_offset(qreal value);

protected:
    bool hitButton(const QPoint &pos) const override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString _track_color_on;
    QString _track_color_off;
    QColor _thumb_color;
    qreal _thumb_offset;
    QPropertyAnimation *_animation;
};
