#pragma once

// The program as a screen reader reads it: its objects on the session's
// accessibility bus, through libatspi, the library screen readers use. For the
// end-to-end tests that find, read and press controls by their names.
//
// libatspi comes first: Qt's keyword macros must not meet GLib's headers.
#include <atspi/atspi.h>

#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

// Joins the session's accessibility bus, with the patience a screen reader
// has on a busy machine; false when there is no bus.
bool start_atspi();

// The roles a person acts on; everything else only shows.
bool interactive_role(AtspiRole role);

// A string libatspi handed over, freed.
QString take_string(gchar *text);

using AccessiblePtr = std::shared_ptr<AtspiAccessible>;
AccessiblePtr adopt(AtspiAccessible *accessible);

// One object of the tree as a screen reader reads it.
struct Control {
    AccessiblePtr object;
    QString window;  // the name of the top-level window it lies in
    AtspiRole role = ATSPI_ROLE_INVALID;
    QString role_name;
    QString name;
    QString label;  // the names of the objects it is labelled by
    QString description;
    bool showing = false;
    bool focusable = false;
    bool focused = false;
    bool enabled = false;

    // What a screen reader says it is. A combo box's name over AT-SPI is its
    // current entry; what it is for comes from its label.
    QString spoken_name() const { return role == ATSPI_ROLE_COMBO_BOX ? label : name; }
    QString describe() const;
    // Where it lies on the screen.
    QRect extents() const;
};

// Lets libatspi's D-Bus traffic through while waiting: its events come by the
// GLib main context, which Qt's event loop also runs here.
void pump(int ms);

// Reads one program: `app` is its object on the bus, found by its process.
class AtspiReader {
public:
    AccessiblePtr app;

    // The program of process `pid` on the bus, waiting up to `timeout_ms`.
    static AccessiblePtr find_application(qint64 pid, int timeout_ms);

    static Control read(const AccessiblePtr &object, const QString &window);
    static void walk(const AccessiblePtr &object, const QString &window, std::vector<Control> &out);

    // Every showing object of the program's showing window named `window`, or
    // of all its showing windows when `window` is empty.
    std::vector<Control> controls(const QString &window = QString());
    // The program's showing top-level objects themselves.
    std::vector<Control> windows();

    static std::vector<Control> interactive(const std::vector<Control> &all);
    static QString unnamed(const std::vector<Control> &all);
    static QStringList names_of(const std::vector<Control> &all);
    static void log_controls(const QString &where, const std::vector<Control> &all);

    // Waits until the window named `window` shows an interactive control named
    // `name`, and gives it.
    std::optional<Control> wait_for_control(const QString &window, const QString &name, int timeout_ms = 10000);
    bool wait_for_window(const QString &window, bool showing, int timeout_ms = 10000);

    // Presses a control through its accessible action, as a screen reader's
    // "activate" does.
    static bool press(const Control &control);
    // Runs the control's action named `action` (any case): "Press" for Qt's
    // buttons, "toggle" and "click" for GTK's check boxes and buttons.
    static bool do_action(const Control &control, const QString &action);
    bool press(const QString &window, const QString &name);

    // The object that has the keyboard focus in `window`, as "role: name".
    QString focused_in(const QString &window);
    // Presses Tab until the focus comes back to where it started, and gives
    // what it passed, the start first.
    QStringList tab_cycle(const QString &window, int limit = 40);
};

// Follows the objects of one program that take the keyboard focus, as a
// screen reader does. The entries of an open menu are met this way: a menu is
// a popup, which Qt does not list among the program's windows, and its
// entries take the focus as the mouse or the keyboard moves over them.
class FocusWatch {
public:
    // Listens from now on; atspi_init() must have run.
    FocusWatch();
    ~FocusWatch();
    FocusWatch(const FocusWatch &) = delete;
    FocusWatch &operator=(const FocusWatch &) = delete;

    // Only objects of this process count.
    qint64 pid = 0;

    // Forgets what was focused so far.
    void clear();
    // Waits for an object, focused since the last clear(), whose container (a
    // menu, say) is named `container` and, unless `name` is empty, that is
    // itself named `name`; gives the latest such one.
    std::optional<Control> wait_for(const QString &container, const QString &name = QString(),
                                    int timeout_ms = 10000);

    // Called by libatspi.
    void _take(AtspiAccessible *source);

private:
    AtspiEventListener *_listener = nullptr;
    std::vector<AccessiblePtr> _focused;
};

// The showing objects inside `container` (a menu's entries, in order).
std::vector<Control> children_of(const AccessiblePtr &container, const QString &name);
