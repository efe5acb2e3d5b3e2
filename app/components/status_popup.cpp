#include "app/components/status_popup.h"

#include "app/components/accessible_widgets.h"

#include <QAccessible>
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
    _label->setStyleSheet(
        QStringLiteral("color:#ffffff;background:#202020;padding:6px 14px;border-radius:10px;font-weight:bold;"));
    _label->resize(_label->sizeHint());
    resize(_label->size());
    _hide_timer.setSingleShot(true);
    connect(&_hide_timer, &QTimer::timeout, this, &QWidget::hide);
    hide();
}

void StatusPopup::showMessage(const QString &text) { showMessage(text, text); }

void StatusPopup::showMessage(const QString &text, const QString &spoken) {
    _hide_timer.stop();
    const bool was_showing = isVisible();
    _label->setText(text);
    // Named after its text, so screen readers and window tools can read it.
    setWindowTitle(text);
    setAccessibleName(text);
    _label->adjustSize();
    resize(_label->size());
    _place();
    show();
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
    hide();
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
