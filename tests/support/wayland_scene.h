#pragma once

#include "support/desktop_driver.h"
#include "support/environment.h"
#include "support/fake_server_process.h"
#include "support/sway_session.h"
#include "support/wayland_compositor.h"

#include <QJsonObject>
#include <QPoint>
#include <QProcessEnvironment>
#include <QString>

#include <memory>

// The Wayland desktop a dictation happens on, as a person meets it: a real
// compositor started by the test (support/wayland_compositor.h), a native
// Wayland text window (the text target on Qt's wayland platform) holding the
// keyboard, the real sonavel binary as a user starts it there (its pill
// through XWayland), the API key in the real Secret Service and the fake
// Gemini server as its own process. A person's keys reach the compositor as
// input of its own, so the compositor decides who gets them. Needs the
// headless session (scripts/headless-session.sh) around it for the bus, the
// keyring and the virtual microphone.
class WaylandDesktopScene {
public:
    WaylandDesktopScene(const QString &work_dir, WaylandCompositor &desktop) : _work_dir(work_dir), _desktop(desktop) {}
    virtual ~WaylandDesktopScene() = default;  // each scene stops itself before its compositor goes
    WaylandDesktopScene(const WaylandDesktopScene &) = delete;
    WaylandDesktopScene &operator=(const WaylandDesktopScene &) = delete;

    // Starts the compositor, the server, the key and the text window; what
    // went wrong, or an empty text. The program is started by start_program.
    QString start(const QString &target_title);
    void stop();

    // (Re)starts the program with `config` in its config.json; what went
    // wrong, or an empty text.
    QString start_program(const QJsonObject &config = {});
    // The program's command line once more (`sonavel --toggle`), as a key
    // binding runs it; its exit status.
    int command(const QString &option);
    QProcessEnvironment program_environment() const;

    QString target_text() const;
    // Types `letter` as the person in the text window goes on writing; true
    // when it landed there, so that window has the keyboard.
    bool target_has_the_keyboard(const QString &letter) const;
    bool clear_target() const;

    // One dictation from the command line: `start_option`, the sentence
    // spoken, `stop_option`. What went wrong, or an empty text.
    QString dictate(const QString &start_option, const QString &sentence, const QString &stop_option);
    // The same, and then the wait until the program has delivered it (pasted,
    // or left it on the clipboard), up to `timeout_ms`.
    QString dictate_until_delivered(const QString &start_option, const QString &sentence, const QString &stop_option,
                                    int timeout_ms = 30000);
    // How many deliveries the program has reported so far.
    int deliveries() const;

    // The program's latest diagnostic lines.
    QString diagnostics() const;

    FakeServerProcess server;
    std::unique_ptr<ProgramProcess> target;
    std::unique_ptr<ProgramProcess> sonavel;
    XWindow pill;
    QString target_title;

protected:
    QString _work_dir;

private:
    WaylandCompositor &_desktop;
    // xdotool, in this process, looks at XWayland.
    std::unique_ptr<EnvOverride> _x_display;
    std::unique_ptr<EnvOverride> _x_authority;
    bool _key_stored = false;
};

// The scene on headless sway (support/sway_session.h).
class WaylandScene : public WaylandDesktopScene {
public:
    explicit WaylandScene(const QString &work_dir) : WaylandDesktopScene(work_dir, sway) {}
    ~WaylandScene() override { stop(); }

    // A person's click at a point of the screen.
    bool click(const QPoint &at) const;
    QPoint mic_centre() const { return pill.geometry.topLeft() + QPoint(80, 35); }
    QPoint retry_cancel_centre() const { return pill.geometry.topLeft() + QPoint(160 - 12 - 13, 35); }
    // The title of the window sway gives the keyboard, or "(nobody)".
    QString focused() const;

    SwaySession sway;
};
