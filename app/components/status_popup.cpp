#include "app/components/status_popup.h"

#include "app/components/accessible_widgets.h"

#include <QAccessible>
#include <QEvent>
#include <QLabel>

#include <utility>

int floor_div(int numerator, int denominator) {
    int q = numerator / denominator;
    if ((numerator % denominator != 0) && ((numerator < 0) != (denominator < 0))) --q;
    return q;
}

StatusPopup::StatusPopup(QWidget *host) : QWidget(nullptr), _host(host) {
    // A screen reader meets the bubble as a live status.
    install_accessible_factory();
    // The attribute alone keeps Qt from handling the clicks; the window flag makes
    // the window system pass them on to whatever lies beneath the bubble. On X11
    // the window manager is kept out too: it would put the bubble in a frame of
    // its own, which takes the clicks the bubble lets through.
    setWindowFlags(Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                   Qt::X11BypassWindowManagerHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _label = new QLabel(this);
    _label->setAlignment(Qt::AlignCenter);
    // Much of what the bubble shows comes from outside (a microphone's name
    // from the sound server, the service's error messages, the transcript's
    // progress): it is shown as the words it is, never read as markup.
    _label->setTextFormat(Qt::PlainText);
    _label->setStyleSheet(
        QStringLiteral("color:#ffffff;background:#202020;padding:6px 14px;border-radius:10px;font-weight:bold;"));
    _label->resize(_label->sizeHint());
    resize(_label->size());
    _hide_timer.setSingleShot(true);
    connect(&_hide_timer, &QTimer::timeout, this, &StatusPopup::_drop_message);
    // A bubble left on the screen by a hidden pill would float over nothing,
    // its counter still running.
    if (_host) _host->installEventFilter(this);
    hide();
}

void StatusPopup::showMessage(const QString &text) { showMessage(text, text); }

void StatusPopup::showMessage(const QString &text, const QString &spoken) {
    _hide_timer.stop();
    const bool was_showing = _holds_message;
    _holds_message = true;
    _label->setText(text);
    // Named after its text, so screen readers and window tools can read it.
    setWindowTitle(text);
    setAccessibleName(text);
    _label->adjustSize();
    resize(_label->size());
    _show_beside_host();
    // Quiet, or said already and still on show: nothing new to hear.
    if (spoken.isEmpty() || (was_showing && spoken == _spoken)) return;
    // The bubble's accessible text is what it last announced; a screen reader
    // hears the news as that text being replaced.
    const QString previous = std::exchange(_spoken, spoken);
    QAccessibleTextUpdateEvent event(this, 0, previous, spoken);
    QAccessible::updateAccessibility(&event);
}

void StatusPopup::hideMessage() {
    _hide_timer.stop();
    _drop_message();
}

void StatusPopup::_drop_message() {
    _holds_message = false;
    hide();
}

void StatusPopup::_show_beside_host() {
    if (_host && !_host->isVisible()) return;
    _place();
    show();
}

bool StatusPopup::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _host) {
        if (event->type() == QEvent::Hide) {
            hide();
        } else if (event->type() == QEvent::Show && _holds_message) {
            _show_beside_host();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void StatusPopup::hideAfter(int msec) { _hide_timer.start(msec); }

void StatusPopup::followHost() {
    if (isVisible()) _place();
}

QString StatusPopup::text() const { return _label->text(); }

void StatusPopup::_place() {
    if (!_host) return;
    const QRect host = _host->frameGeometry();
    const int x = host.left() + floor_div(host.width() - width(), 2);
    const int y = host.top() - height() - 10;
    move(x, y);
}
