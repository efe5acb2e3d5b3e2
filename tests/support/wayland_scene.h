#pragma once

#include "support/desktop_driver.h"
#include "support/environment.h"
#include "support/fake_server_process.h"
#include "support/sway_session.h"

#include <QJsonObject>
#include <QPoint>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// The Wayland desktop a dictation happens on, as a person meets it, whatever
// the compositor: a native Wayland text window (the text target on Qt's
// wayland platform) holding the keyboard, the real sonavel binary as a user
// starts it there (its pill through XWayland), the API key in the real Secret
// Service and the fake Gemini server as its own process. A person's keys reach
// the compositor as input devices of its own kind do, so the compositor
// decides who gets them. The compositor's part (starting it, its environment,
// its input) is the subclass's.
class WaylandDesktopScene {
public:
    explicit WaylandDesktopScene(const QString &work_dir) : _work_dir(work_dir) {}
    virtual ~WaylandDesktopScene();
    WaylandDesktopScene(const WaylandDesktopScene &) = delete;
    WaylandDesktopScene &operator=(const WaylandDesktopScene &) = delete;

    // (Re)starts the program with `config` in its config.json; what went
    // wrong, or an empty text.
    QString start_program(const QJsonObject &config = {});
    // The program's command line once more (`sonavel --toggle`), as a key
    // binding runs it; its exit status.
    int command(const QString &option);
    virtual QProcessEnvironment program_environment() const;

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

    // The desktop as the user's programs see it (WAYLAND_DISPLAY, XWayland's
    // DISPLAY, ...), a person's keys there (build/tools/wayland_input's
    // arguments), and the compositor's log for failure messages.
    virtual QProcessEnvironment session_environment() const = 0;
    virtual bool input(const QStringList &arguments) const = 0;
    virtual QString desktop_log() const = 0;

    FakeServerProcess server;
    std::unique_ptr<ProgramProcess> target;
    std::unique_ptr<ProgramProcess> sonavel;
    XWindow pill;
    QString target_title;

protected:
    // Once the compositor runs: the server, the key, and the text window,
    // until `has_focus` says the compositor gave it the keyboard and keys
    // typed land there. What went wrong, or an empty text.
    QString _start_programs(const QString &title, const std::function<bool()> &has_focus);
    // Ends the programs and removes the key; the compositor is the subclass's.
    void _stop_programs();

    QString _work_dir;

private:
    // xdotool, in this process, looks at XWayland.
    std::unique_ptr<EnvOverride> _x_display;
    std::unique_ptr<EnvOverride> _x_authority;
    bool _key_stored = false;
};

// The scene on headless sway (support/sway_session.h). Needs the headless
// session (scripts/headless-session.sh) around it for the bus, the keyring and
// the virtual microphone.
class WaylandScene : public WaylandDesktopScene {
public:
    explicit WaylandScene(const QString &work_dir) : WaylandDesktopScene(work_dir) {}
    ~WaylandScene() override;

    // Starts sway, the server, the key and the text window; what went wrong, or
    // an empty text. The program is started by start_program.
    QString start(const QString &target_title);
    void stop();

    // A person's click at a point of the screen.
    bool click(const QPoint &at) const;
    QPoint mic_centre() const { return pill.geometry.topLeft() + QPoint(80, 35); }
    QPoint retry_cancel_centre() const { return pill.geometry.topLeft() + QPoint(160 - 12 - 13, 35); }

    // The title of the window sway gives the keyboard, or "(nobody)".
    QString focused() const;

    QProcessEnvironment session_environment() const override { return sway.session_environment(); }
    bool input(const QStringList &arguments) const override { return sway.input(arguments); }
    QString desktop_log() const override { return sway.log(); }

    SwaySession sway;
};
