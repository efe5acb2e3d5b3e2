#include "app/components/accessible_widgets.h"

#include "app/components/audio_visualizer.h"
#include "app/components/status_popup.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QMouseEvent>

namespace {

// A widget that only reacts to a click, shown to assistive technology as a
// button whose press action clicks it. The click is posted, not sent: what it
// starts may open a modal question, and the screen reader's call must return.
class ClickableAccessible : public QAccessibleWidget {
public:
    explicit ClickableAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Button) {}

    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }

    void doAction(const QString &action_name) override {
        if (action_name != pressAction()) {
            QAccessibleWidget::doAction(action_name);
            return;
        }
        QWidget *target = widget();
        const QPointF centre = QRectF(target->rect()).center();
        const QPointF global = target->mapToGlobal(centre);
        QCoreApplication::postEvent(target, new QMouseEvent(QEvent::MouseButtonPress, centre, global, Qt::LeftButton,
                                                            Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(target, new QMouseEvent(QEvent::MouseButtonRelease, centre, global,
                                                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    }
};

// The status bubble as a notification: its name is the text it shows, and its
// text is what it last announced, which each announcement replaces.
class LiveStatusAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit LiveStatusAccessible(StatusPopup *popup) : QAccessibleWidget(popup, QAccessible::Notification) {}

    void *interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) return popup()->text();
        return QAccessibleWidget::text(kind);
    }

    // The announced text, read-only, without a caret or a selection.
    QString text(int start, int end) const override { return spoken().mid(start, end - start); }
    int characterCount() const override { return int(spoken().size()); }
    void selection(int, int *start, int *end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *start, int *end) const override {
        *start = *end = offset;
        return QString();
    }

private:
    StatusPopup *popup() const { return static_cast<StatusPopup *>(widget()); }
    QString spoken() const { return popup()->spoken(); }
};

QAccessibleInterface *make_accessible(const QString &class_name, QObject *object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (class_name == QLatin1String("StatusPopup")) return new LiveStatusAccessible(static_cast<StatusPopup *>(object));
    if (class_name == QLatin1String("AudioVisualizer") || class_name == QLatin1String("SpinnerLabel")) {
        return new ClickableAccessible(static_cast<QWidget *>(object));
    }
    return nullptr;
}

}  // namespace

void install_accessible_factory() {
    static const bool installed = [] {
        QAccessible::installFactory(make_accessible);
        return true;
    }();
    Q_UNUSED(installed);
}
