#pragma once

#include <QString>

#include <cstdint>
#include <vector>

// A person's keyboard on headless mutter (bare, or under gnome-shell), which
// has none of its own: a session of mutter's own org.gnome.Mutter.RemoteDesktop
// interface on the session bus, pressing keys by X keysym.
class MutterKeyboard {
public:
    MutterKeyboard() = default;
    ~MutterKeyboard() { stop(); }
    MutterKeyboard(const MutterKeyboard &) = delete;
    MutterKeyboard &operator=(const MutterKeyboard &) = delete;

    // Opens and starts the session; what went wrong, or an empty text.
    QString start();
    void stop();

    // Presses `keysyms` together and lets go in reverse order; true when
    // mutter took every key.
    bool press(const std::vector<uint32_t> &keysyms) const;

private:
    bool _key(uint32_t keysym, bool down) const;

    QString _session;  // the session's object path, while it runs
};
