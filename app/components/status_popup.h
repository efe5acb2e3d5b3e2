#pragma once

#include <QTimer>
#include <QWidget>

class QLabel;

// A small always-on-top bubble that floats just above its host window and shows
// one status text at a time. It never takes focus and lets clicks through, so
// showing it never disturbs the application the user is typing into.
class StatusPopup : public QWidget {
    Q_OBJECT
public:
    explicit StatusPopup(QWidget *host);

    // Every new message, and every hide, cancels a pending timed hide: a hide
    // meant for an older message must never take a newer one away.
    // The text is also announced to assistive technology, as `spoken` when
    // that is given: an empty one announces nothing, for a counter's tick or a
    // word that the next one replaces at once. What the bubble is still showing
    // and has said already is not said again.
    void showMessage(const QString &text);
    void showMessage(const QString &text, const QString &spoken);
    void hideMessage();
    // Hides the bubble after `msec`, replacing any timed hide still pending.
    void hideAfter(int msec);
    void followHost();

    QString text() const;
    // What the bubble last announced.
    QString spoken() const { return _spoken; }

private:
    void _place();

    QWidget *_host;
    QLabel *_label;
    QTimer _hide_timer;
    QString _spoken;
};

// Integer division rounding toward minus infinity, also for negative numerators.
int floor_div(int numerator, int denominator);
