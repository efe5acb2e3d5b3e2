// libatspi comes first: Qt's keyword macros must not meet GLib's headers.
#include "atspi/atspi_reader.h"

#include "support/x11_tools.h"

#include <QDeadlineTimer>
#include <QTest>

namespace {

struct GObjectRelease {
    void operator()(void *object) const {
        if (object) g_object_unref(object);
    }
};

}  // namespace

bool start_atspi() {
    atspi_set_timeout(10000, 20000);
    return atspi_init() >= 0;
}

bool interactive_role(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
        case ATSPI_ROLE_CHECK_BOX:
        case ATSPI_ROLE_RADIO_BUTTON:
        case ATSPI_ROLE_COMBO_BOX:
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_PASSWORD_TEXT:
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PAGE_TAB:
        case ATSPI_ROLE_SLIDER:
        case ATSPI_ROLE_SPIN_BUTTON:
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_LINK:
            return true;
        default:
            return false;
    }
}

QString take_string(gchar *text) {
    const QString value = text ? QString::fromUtf8(text) : QString();
    g_free(text);
    return value;
}

AccessiblePtr adopt(AtspiAccessible *accessible) { return AccessiblePtr(accessible, GObjectRelease()); }

QString Control::describe() const {
    return QStringLiteral("%1 \"%2\" in \"%3\"%4").arg(role_name, spoken_name(), window,
                                                      description.isEmpty() ? QString()
                                                                            : QStringLiteral(" (") + description +
                                                                                  QLatin1Char(')'));
}

QRect Control::extents() const {
    AtspiComponent *component = atspi_accessible_get_component_iface(object.get());
    if (!component) return {};
    AtspiRect *rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
    g_object_unref(component);
    if (!rect) return {};
    const QRect extents(rect->x, rect->y, rect->width, rect->height);
    g_free(rect);
    return extents;
}

void pump(int ms) { QTest::qWait(ms); }

AccessiblePtr AtspiReader::find_application(qint64 pid, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    do {
        AccessiblePtr desktop = adopt(atspi_get_desktop(0));
        const int count = atspi_accessible_get_child_count(desktop.get(), nullptr);
        for (int i = 0; i < count; ++i) {
            AccessiblePtr child = adopt(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
            if (child && atspi_accessible_get_process_id(child.get(), nullptr) == pid) return child;
        }
        pump(200);
    } while (!deadline.hasExpired());
    return nullptr;
}

Control AtspiReader::read(const AccessiblePtr &object, const QString &window) {
    Control control;
    control.object = object;
    control.window = window;
    control.role = atspi_accessible_get_role(object.get(), nullptr);
    control.role_name = take_string(atspi_accessible_get_role_name(object.get(), nullptr));
    control.name = take_string(atspi_accessible_get_name(object.get(), nullptr));
    control.description = take_string(atspi_accessible_get_description(object.get(), nullptr));
    if (GArray *relations = atspi_accessible_get_relation_set(object.get(), nullptr)) {
        QStringList labels;
        for (guint i = 0; i < relations->len; ++i) {
            AtspiRelation *relation = g_array_index(relations, AtspiRelation *, i);
            if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
                for (int t = 0; t < atspi_relation_get_n_targets(relation); ++t) {
                    AccessiblePtr target = adopt(atspi_relation_get_target(relation, t));
                    if (target) labels << take_string(atspi_accessible_get_name(target.get(), nullptr));
                }
            }
            g_object_unref(relation);
        }
        g_array_free(relations, TRUE);
        control.label = labels.join(QLatin1Char(' '));
    }
    AtspiStateSet *states = atspi_accessible_get_state_set(object.get());
    control.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    control.focusable = atspi_state_set_contains(states, ATSPI_STATE_FOCUSABLE);
    control.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    control.enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
    g_object_unref(states);
    return control;
}

void AtspiReader::walk(const AccessiblePtr &object, const QString &window, std::vector<Control> &out) {
    const int count = atspi_accessible_get_child_count(object.get(), nullptr);
    for (int i = 0; i < count; ++i) {
        AccessiblePtr child = adopt(atspi_accessible_get_child_at_index(object.get(), i, nullptr));
        if (!child) continue;
        Control control = read(child, window);
        // What is not showing is not met, and neither is anything inside it.
        if (!control.showing) continue;
        out.push_back(control);
        walk(child, window, out);
    }
}

std::vector<Control> AtspiReader::controls(const QString &window) {
    std::vector<Control> out;
    const int count = atspi_accessible_get_child_count(app.get(), nullptr);
    for (int i = 0; i < count; ++i) {
        AccessiblePtr top = adopt(atspi_accessible_get_child_at_index(app.get(), i, nullptr));
        if (!top) continue;
        const Control top_control = read(top, QString());
        if (!top_control.showing || (!window.isEmpty() && top_control.name != window)) continue;
        walk(top, top_control.name, out);
    }
    return out;
}

std::vector<Control> AtspiReader::windows() {
    std::vector<Control> out;
    const int count = atspi_accessible_get_child_count(app.get(), nullptr);
    for (int i = 0; i < count; ++i) {
        AccessiblePtr top = adopt(atspi_accessible_get_child_at_index(app.get(), i, nullptr));
        if (!top) continue;
        Control control = read(top, QString());
        if (control.showing) out.push_back(control);
    }
    return out;
}

std::vector<Control> AtspiReader::interactive(const std::vector<Control> &all) {
    std::vector<Control> out;
    for (const Control &control : all) {
        if (interactive_role(control.role)) out.push_back(control);
    }
    return out;
}

QString AtspiReader::unnamed(const std::vector<Control> &all) {
    QStringList names;
    for (const Control &control : interactive(all)) {
        if (control.spoken_name().trimmed().isEmpty()) names << control.describe();
    }
    return names.join(QStringLiteral("; "));
}

QStringList AtspiReader::names_of(const std::vector<Control> &all) {
    QStringList names;
    for (const Control &control : interactive(all)) names << control.spoken_name();
    return names;
}

void AtspiReader::log_controls(const QString &where, const std::vector<Control> &all) {
    for (const Control &control : interactive(all)) {
        qInfo("%s: %s", qPrintable(where), qPrintable(control.describe()));
    }
}

std::optional<Control> AtspiReader::wait_for_control(const QString &window, const QString &name, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    do {
        for (const Control &control : interactive(controls(window))) {
            if (control.spoken_name() == name) return control;
        }
        pump(100);
    } while (!deadline.hasExpired());
    return std::nullopt;
}

bool AtspiReader::wait_for_window(const QString &window, bool showing, int timeout_ms) {
    return QTest::qWaitFor([&] { return !controls(window).empty() == showing; }, timeout_ms);
}

bool AtspiReader::press(const Control &control) { return do_action(control, QStringLiteral("Press")); }

bool AtspiReader::do_action(const Control &control, const QString &wanted) {
    AtspiAction *action = atspi_accessible_get_action_iface(control.object.get());
    if (!action) return false;
    bool done = false;
    const int count = atspi_action_get_n_actions(action, nullptr);
    for (int i = 0; i < count && !done; ++i) {
        const QString name = take_string(atspi_action_get_action_name(action, i, nullptr));
        if (name.compare(wanted, Qt::CaseInsensitive) == 0) {
            done = atspi_action_do_action(action, i, nullptr);
        }
    }
    g_object_unref(action);
    return done;
}

bool AtspiReader::press(const QString &window, const QString &name) {
    const auto control = wait_for_control(window, name);
    return control && press(*control);
}

// The object that has the keyboard focus in `window`, as "role: name". A
// widget that hands its focus on (a tab widget to its tab bar) says it is
// focused too, so the innermost one is taken: that is where the keys go.
// Fillers (a tab widget, a text's viewport) are passed over, as a screen
// reader does. Qt marks the chosen tab focused whether or not its tab bar
// has the focus; it counts only when the tab bar has it.
QString AtspiReader::focused_in(const QString &window) {
    QString focused;
    bool tab_bar_focused = false;
    for (const Control &control : controls(window)) {
        if (control.role == ATSPI_ROLE_PAGE_TAB_LIST) tab_bar_focused = control.focused;
        if (!control.focused || control.role == ATSPI_ROLE_FILLER ||
            (control.role == ATSPI_ROLE_PAGE_TAB && !tab_bar_focused)) {
            continue;
        }
        focused = control.role_name + QStringLiteral(": ") + control.spoken_name();
    }
    return focused;
}

// Presses Tab until the focus comes back to where it started, and gives
// what it passed, the start first. A text with links keeps the focus for
// a press per link, so a few presses may pass before the focus moves on.
QStringList AtspiReader::tab_cycle(const QString &window, int limit) {
    QStringList visited;
    QString current;
    if (!QTest::qWaitFor([&] { return !(current = focused_in(window)).isEmpty(); }, 5000)) return {};
    visited << current;
    for (int i = 0; i < limit; ++i) {
        const QString before = current;
        bool moved = false;
        for (int press = 0; press < 4 && !moved; ++press) {
            if (!xdotool({QStringLiteral("key"), QStringLiteral("Tab")})) return visited << QStringLiteral("<no key>");
            moved = QTest::qWaitFor([&] { return (current = focused_in(window)) != before; }, 1500);
        }
        if (!moved) return visited << QStringLiteral("<stuck>");
        if (current == visited.first()) return visited;
        visited << current;
    }
    return visited << QStringLiteral("<no way back>");
}


namespace {

void on_focus(AtspiEvent *event, void *data) {
    if (event->detail1 == 1 && event->source) static_cast<FocusWatch *>(data)->_take(event->source);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

}  // namespace

FocusWatch::FocusWatch() {
    _listener = atspi_event_listener_new(on_focus, this, nullptr);
    atspi_event_listener_register(_listener, "object:state-changed:focused", nullptr);
}

FocusWatch::~FocusWatch() {
    atspi_event_listener_deregister(_listener, "object:state-changed:focused", nullptr);
    g_object_unref(_listener);
}

void FocusWatch::_take(AtspiAccessible *source) {
    if (pid != 0 && atspi_accessible_get_process_id(source, nullptr) != pid) return;
    _focused.push_back(adopt(static_cast<AtspiAccessible *>(g_object_ref(source))));
}

void FocusWatch::clear() { _focused.clear(); }

std::optional<Control> FocusWatch::wait_for(const QString &container, const QString &name, int timeout_ms) {
    std::optional<Control> found;
    QTest::qWaitFor(
        [&] {
            // A copy: asking the bus lets new focus events in, which grow the list.
            const std::vector<AccessiblePtr> focused = _focused;
            for (auto it = focused.rbegin(); it != focused.rend(); ++it) {
                AccessiblePtr parent = adopt(atspi_accessible_get_parent(it->get(), nullptr));
                if (!parent) continue;
                const QString parent_name = take_string(atspi_accessible_get_name(parent.get(), nullptr));
                if (parent_name != container) continue;
                Control control = AtspiReader::read(*it, parent_name);
                if (!name.isEmpty() && control.name != name) continue;
                found = control;
                return true;
            }
            return false;
        },
        timeout_ms);
    return found;
}

std::vector<Control> children_of(const AccessiblePtr &container, const QString &name) {
    std::vector<Control> out;
    const int count = atspi_accessible_get_child_count(container.get(), nullptr);
    for (int i = 0; i < count; ++i) {
        AccessiblePtr child = adopt(atspi_accessible_get_child_at_index(container.get(), i, nullptr));
        if (!child) continue;
        Control control = AtspiReader::read(child, name);
        if (control.showing) out.push_back(control);
    }
    return out;
}
