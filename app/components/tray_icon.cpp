#include "app/components/tray_icon.h"

#include "app/core/recording_workflow_manager.h"
#include "app/main.h"
#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <utility>

namespace {

QColor state_colour(const QString &state) {
    if (state == QLatin1String("recording")) return QColor(0xE5, 0x39, 0x35);     // red, as the recording mic
    if (state == QLatin1String("transcribing")) return QColor(0xFF, 0xB3, 0x00);  // amber: busy
    if (state == QLatin1String("failed")) return QColor(0x90, 0x90, 0x90);        // grey: waiting for a retry
    if (state == QLatin1String("no speech")) return QColor(0x1E, 0x88, 0xE5);     // blue: a take waits, nothing failed
    return QColor();
}

}  // namespace

QIcon tray_state_icon(const QIcon &base, const QString &state) {
    const QColor colour = state_colour(state);
    if (!colour.isValid()) return base;
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        base.paint(&painter, pixmap.rect());
        // A dot a little under half the icon's size, ringed so it shows on any panel.
        const qreal dot = size * 0.45;
        const QRectF where(size - dot - 0.5, size - dot - 0.5, dot, dot);
        painter.setPen(QPen(Qt::white, qMax(1.0, size / 16.0)));
        painter.setBrush(colour);
        painter.drawEllipse(where);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

TrayIcon::TrayIcon(DictationWindow *window, QMenu *menu) : _window(window) {
    _base = QApplication::windowIcon();
    if (_base.isNull()) _base = QIcon(ICON_PATH());
    if (_base.isNull()) {
        // Without the asset files the tray still gets a visible mark.
        QPixmap round(32, 32);
        round.fill(Qt::transparent);
        QPainter painter(&round);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(0x19, 0x19, 0x19));
        painter.setPen(QPen(Qt::white, 2));
        painter.drawEllipse(QRectF(2, 2, 28, 28));
        painter.end();
        _base = QIcon(round);
    }
    icon = new QSystemTrayIcon(this);
    icon->setIcon(_base);
    icon->setToolTip(tool_tip());
    icon->setContextMenu(menu);
    connect(icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) _window->_toggle_window();
    });
    _timer.setInterval(WATCH_MS);
    connect(&_timer, &QTimer::timeout, this, &TrayIcon::_watch);
    _timer.start();
    _watch();
}

TrayIcon::~TrayIcon() {
    // The menu belongs to the window; the icon lets go of it first.
    icon->setContextMenu(nullptr);
}

QString TrayIcon::tool_tip() const {
    if (_state == QLatin1String("failed")) return QStringLiteral("Sonavel: transcription failed");
    if (_state == QLatin1String("no speech")) return QStringLiteral("Sonavel: no speech detected");
    return QStringLiteral("Sonavel: ") + _state;
}

void TrayIcon::update_state() {
    QString state = QStringLiteral("idle");
    if (_window->is_recording) {
        state = QStringLiteral("recording");
    } else if (_window->is_processing) {
        state = QStringLiteral("transcribing");
    } else if (_window->retry_mode) {
        // A take without speech was never sent: nothing has failed yet.
        state = _window->recording_workflow->holds_silent_take() ? QStringLiteral("no speech")
                                                                 : QStringLiteral("failed");
    }
    if (state == _state) return;
    _state = state;
    icon->setIcon(tray_state_icon(_base, _state));
    icon->setToolTip(tool_tip());
}

void TrayIcon::_watch() {
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (_looked && available == _in_tray) return;
    const bool was_in_tray = std::exchange(_in_tray, available);
    _looked = true;
    if (available) {
        // Shown afresh: an icon shown while there was no tray never reached one.
        icon->hide();
        icon->show();
        print_line(QStringLiteral("DEBUG: System tray found; the icon is in it"));
        return;
    }
    icon->hide();
    print_line(QStringLiteral("DEBUG: No system tray; the pill's menu is the way in"));
    // A hidden pill with no tray left would leave only the shortcut, which the
    // user may not remember.
    if (was_in_tray && !_window->isVisible()) {
        _window->show();
        _window->raise();
    }
}
