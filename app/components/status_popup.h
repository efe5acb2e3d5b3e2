#pragma once

#include <QTimer>
#include <QWidget>

class QLabel;

// A small always-on-top bubble that floats just above its host window and shows
// one status text at a time. It never takes focus and lets clicks through, so
// showing it never disturbs the application the user is typing into. It goes
// with its host: while the host is hidden so is the bubble, and a message still
// up comes back when the host shows again.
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
    // A message is up: shown, or held back only while the host is hidden.
    bool holds_message() const { return _holds_message; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _place();
    // Shows the bubble where it belongs, unless the host is hidden.
    void _show_beside_host();
    void _drop_message();

    QWidget *_host;
    QLabel *_label;
    QTimer _hide_timer;
    QString _spoken;
    bool _holds_message = false;
};

// Integer division rounding toward minus infinity, also for negative numerators.
int floor_div(int numerator, int denominator);
