// Checks the Windows platform cores for real: built with mingw-w64 and run under
// Wine in the headless X session by run-wine-test.sh. xdotool, started from in
// here as a Unix program, is the user's keyboard and mouse; notepad is Wine's own.
//
// What Wine cannot tell: the Qt adapters, the real Windows focus rules, and
// anything about texts of the system's messages (they differ under Wine).
// Hot keys reach Wine only while one of its windows has the X focus, so every
// check first gives the focus to one by clicking it.
//
// Report: one PASS or FAIL line per check, then "Totals: N passed, N failed",
// appended to the file SONAVEL_WINE_REPORT names (else standard output); the
// exit code is the number of failures.

#include "app/platform/windows/core/browser_core.h"
#include "app/platform/windows/core/focus_return_core.h"
#include "app/platform/windows/core/global_hotkey_core.h"
#include "app/platform/windows/core/keystroke_core.h"
#include "app/platform/windows/core/startup_core.h"
#include "app/platform/windows/core/window_activation_core.h"
#include "app/platform/windows/core/windows_error.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Reporting

struct CheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

#define CHECK(condition, what)                                                                               \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            throw CheckFailed(std::string(what) + " [" #condition ", line " + std::to_string(__LINE__) + "]"); \
    } while (0)

int passed = 0;
int failed = 0;

std::wstring environment(const wchar_t *name) {
    wchar_t buffer[4096];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
    return length > 0 && length < 4096 ? std::wstring(buffer, length) : std::wstring();
}

// Appends one line to the report file that run-wine-test.sh prints. A file
// opened for each line, not standard output: under Wine the driver's standard
// output has been seen to fall silent after a check that holds Ctrl.
void report(const std::string &line) {
    static const std::wstring path = environment(L"SONAVEL_WINE_REPORT");
    const std::string text = line + "\n";
    if (path.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
}

// SONAVEL_WINE_CHECKS, when set, names the checks to run (comma-separated),
// for working on one of them.
bool selected(const std::string &name) {
    const char *only = std::getenv("SONAVEL_WINE_CHECKS");
    if (!only || !*only) return true;
    const std::string list = std::string(",") + only + ",";
    return list.find("," + name + ",") != std::string::npos;
}

void run_check(const std::string &name, const std::function<void()> &check) {
    if (!selected(name)) return;
    try {
        check();
        ++passed;
        report("PASS   : " + name);
    } catch (const std::exception &e) {
        ++failed;
        report("FAIL!  : " + name + ": " + e.what());
    }
}

std::string narrow(const std::wstring &text) { return utf8_from_wide(text); }

// ---------------------------------------------------------------------------
// Time, messages, processes

using Clock = std::chrono::steady_clock;

// Generous: Wine and a busy CI machine are slow, and a pass never waits this long.
constexpr int WAIT_MS = 8000;

void pump_messages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void pump_for(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        pump_messages();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

bool pump_until(const std::function<bool()> &done, int timeout_ms = WAIT_MS) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() >= end) return false;
        pump_for(10);
    }
    return true;
}

// A Unix path as Wine's Z: drive shows it.
std::wstring dos_path(const std::wstring &unix_path) {
    std::wstring path = L"Z:" + unix_path;
    for (wchar_t &c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

std::string read_file(const std::wstring &path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
    CloseHandle(file);
    return content;
}

// Runs xdotool, a Unix program, from inside Wine (Wine starts ELF files as they
// are, but cannot wait for them: xdotool-marked.sh writes the exit status to a
// file). Keys and clicks go through XTest, as from a real keyboard and mouse.
void xdotool(const std::wstring &arguments) {
    static int runs = 0;
    const std::wstring wrapper = environment(L"SONAVEL_XDOTOOL");
    const std::wstring work = environment(L"SONAVEL_WINE_WORK");
    if (wrapper.empty() || work.empty()) throw CheckFailed("run-wine-test.sh sets SONAVEL_XDOTOOL and SONAVEL_WINE_WORK");
    const std::wstring status_file = work + L"/xdotool-" + std::to_wstring(++runs);
    std::wstring command_line = L"xdotool-marked.sh " + status_file + L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(wrapper.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        throw CheckFailed("cannot start xdotool: error " + std::to_string(GetLastError()));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::string status;
    const bool ended = pump_until([&] { return !(status = read_file(dos_path(status_file))).empty(); }, 15000);
    if (!ended || status != "0\n")
        throw CheckFailed("xdotool " + narrow(arguments) + (ended ? " failed with " + status : " hung"));
}

// The running processes: id and executable name.
std::map<DWORD, std::wstring> processes() {
    std::map<DWORD, std::wstring> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) throw CheckFailed("no process snapshot");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        found[entry.th32ProcessID] = entry.szExeFile;
    CloseHandle(snapshot);
    return found;
}

// ---------------------------------------------------------------------------
// Windows of the driver

struct WindowRecord {
    int clicks = 0;
    bool refuses_mouse_activation = false;  // answers WM_MOUSEACTIVATE as Qt does for a pill
};
std::map<HWND, WindowRecord> records;

LRESULT CALLBACK driver_window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_LBUTTONDOWN) ++records[window].clicks;
    if (message == WM_MOUSEACTIVATE && records[window].refuses_mouse_activation) return MA_NOACTIVATE;
    return DefWindowProcW(window, message, w, l);
}

HWND make_window(const wchar_t *title, DWORD style, DWORD ex_style, int x, int y, int width, int height) {
    static const bool registered = [] {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = driver_window_proc;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"SonavelDriverWindow";
        window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        return RegisterClassW(&window_class) != 0;
    }();
    if (!registered) throw CheckFailed("cannot register the driver's window class");
    HWND window = CreateWindowExW(ex_style, L"SonavelDriverWindow", title, style, x, y, width, height, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (!window) throw CheckFailed("cannot create a window");
    records[window] = {};
    ShowWindow(window, SW_SHOWNOACTIVATE);
    pump_for(200);
    return window;
}

HWND make_edit(HWND parent) {
    RECT client{};
    GetClientRect(parent, &client);
    HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0,
                                client.right, client.bottom, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!edit) throw CheckFailed("cannot create an edit control");
    return edit;
}

std::wstring window_text(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return L"<no answer>";
    std::wstring text(size_t(length) + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, WPARAM(text.size()), reinterpret_cast<LPARAM>(text.data()),
                        SMTO_ABORTIFHUNG, 2000, &copied);
    text.resize(size_t(copied));
    return text;
}

void clear_text(HWND window) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""), SMTO_ABORTIFHUNG, 2000, &ignored);
}

void click_at(int x, int y) { xdotool(L"mousemove " + std::to_wstring(x) + L" " + std::to_wstring(y) + L" click 1"); }

void click_window(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    click_at((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
}

// Gives the keyboard to `window` (of any process) as a person would: a click.
void focus_by_click(HWND window, HWND top_level) {
    click_window(window);
    if (!pump_until([&] { return GetForegroundWindow() == top_level; }))
        throw CheckFailed("the clicked window did not become the foreground window");
    pump_for(100);
}

void set_clipboard(HWND owner, const std::wstring &text) {
    bool opened = false;
    for (int attempt = 0; attempt < 50 && !opened; ++attempt) {
        opened = OpenClipboard(owner);
        if (!opened) pump_for(20);
    }
    if (!opened) throw CheckFailed("cannot open the clipboard");
    EmptyClipboard();
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    std::memcpy(GlobalLock(memory), text.c_str(), bytes);
    GlobalUnlock(memory);
    const bool set = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    CloseClipboard();
    if (!set) throw CheckFailed("cannot set the clipboard");
}

// Wine's notepad, started fresh, with its window and its edit control.
class Notepad {
public:
    Notepad() {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring command_line = L"notepad.exe";
        if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &_process))
            throw CheckFailed("cannot start notepad");
        if (!pump_until([&] { return (window = find_window()) != nullptr; }))
            throw CheckFailed("notepad's window did not appear");
        edit = FindWindowExW(window, nullptr, L"Edit", nullptr);
        if (!edit) throw CheckFailed("notepad has no edit control");
        pump_for(300);
    }
    ~Notepad() {
        TerminateProcess(_process.hProcess, 0);
        WaitForSingleObject(_process.hProcess, 5000);
        CloseHandle(_process.hThread);
        CloseHandle(_process.hProcess);
    }
    Notepad(const Notepad &) = delete;
    Notepad &operator=(const Notepad &) = delete;

    HWND window = nullptr;
    HWND edit = nullptr;

private:
    HWND find_window() const {
        HWND found = nullptr;
        while ((found = FindWindowExW(nullptr, found, L"Notepad", nullptr))) {
            DWORD pid = 0;
            GetWindowThreadProcessId(found, &pid);
            if (pid == _process.dwProcessId && IsWindowVisible(found)) return found;
        }
        return nullptr;
    }
    PROCESS_INFORMATION _process{};
};

// The driver's main window with a text field, where the keyboard usually is.
struct Desk {
    HWND window = nullptr;
    HWND edit = nullptr;
};
Desk desk;

void focus_desk() {
    focus_by_click(desk.edit, desk.window);
    clear_text(desk.edit);
}

const std::vector<UINT> PASTE{VK_CONTROL, 'V'};

// ---------------------------------------------------------------------------
// Global hotkey

struct Counter {
    std::atomic<int> value{0};
    std::function<void()> bump() {
        return [this] { ++value; };
    }
};

void hotkey_press_reaches_callback_once() {
    focus_desk();
    WindowsHotkeyCore core;
    Counter presses;
    core.add({MOD_ALT, 'X'}, presses.bump());
    xdotool(L"keydown alt keydown x sleep 0.05 keyup x keyup alt");
    CHECK(pump_until([&] { return presses.value == 1; }), "Alt+X did not reach the callback");
    pump_for(300);
    CHECK(presses.value == 1, "one press was reported " + std::to_string(presses.value) + " times");
}

void second_registration_is_refused() {
    struct Row {
        const char *name;
        bool from_another_hook;
    };
    for (const Row &row : {Row{"same hook", false}, Row{"another hook", true}}) {
        WindowsHotkeyCore core;
        core.add({MOD_ALT, 'X'}, [] {});
        WindowsHotkeyCore other;
        WindowsHotkeyCore &second = row.from_another_hook ? other : core;
        bool refused = false;
        try {
            second.add({MOD_ALT, 'X'}, [] {});
        } catch (const HotkeyCoreError &e) {
            refused = e.reason() == HotkeyCoreError::Reason::Taken && e.code() == ERROR_HOTKEY_ALREADY_REGISTERED;
        }
        CHECK(refused, std::string(row.name) + ": the second registration was not refused as taken");
    }
}

void removed_registration_leaves_nothing() {
    focus_desk();
    Counter presses;
    WindowsHotkeyCore core;
    const auto handle = core.add({MOD_ALT, 'X'}, presses.bump());
    core.remove(handle);
    core.remove(handle);  // twice, and an unknown handle, are quiet
    core.remove(4242);
    // Another registration of the same keys is accepted: nothing holds them.
    HWND probe = make_window(L"probe", WS_OVERLAPPED, 0, 0, 0, 10, 10);
    const bool free_again = RegisterHotKey(probe, 7, MOD_ALT, 'X');
    if (free_again) UnregisterHotKey(probe, 7);
    DestroyWindow(probe);
    CHECK(free_again, "the keys are still registered after the removal");
    xdotool(L"keydown alt keydown x sleep 0.05 keyup x keyup alt");
    pump_for(500);
    CHECK(presses.value == 0, "a removed registration still fired");
}

void press_hold_release() {
    struct Row {
        const char *name;
        WindowsHotkeyKeys keys;
        const wchar_t *x_modifiers;
        const wchar_t *x_key;
    };
    const Row rows[] = {
        {"alt+x", {MOD_ALT, 'X'}, L"alt", L"x"},
        {"ctrl+shift+f7", {MOD_CONTROL | MOD_SHIFT, VK_F7}, L"ctrl+shift", L"F7"},
    };
    for (const Row &row : rows) {
        const std::string name = row.name;
        focus_desk();
        WindowsHotkeyCore core;
        Counter presses, releases;
        core.add(row.keys, presses.bump(), releases.bump());
        for (int round = 1; round <= 2; ++round) {
            xdotool(std::wstring(L"keydown ") + row.x_modifiers + L" keydown " + row.x_key);
            CHECK(pump_until([&] { return presses.value == round; }), name + ": the press was not reported");
            // Long enough for the X server's auto-repeat to send a stream of presses.
            pump_for(1500);
            CHECK(presses.value == round, name + ": a held key was reported as " + std::to_string(presses.value) + " presses");
            CHECK(releases.value == round - 1, name + ": a release was reported while the key was held");
            xdotool(std::wstring(L"keyup ") + row.x_key);
            CHECK(pump_until([&] { return releases.value == round; }), name + ": the release was not reported");
            xdotool(std::wstring(L"keyup ") + row.x_modifiers);
            pump_for(200);
            CHECK(presses.value == round && releases.value == round,
                  name + ": after the release: " + std::to_string(presses.value) + " presses, " +
                      std::to_string(releases.value) + " releases");
        }
    }
}

// The fault: the hot key swallows X, the application sees Alt go down and up
// alone, enters menu mode, and the paste that follows goes to the menu.
void paste_after_alt_shortcut_lands() {
    Notepad notepad;
    focus_by_click(notepad.edit, notepad.window);
    struct Row {
        const char *name;
        const wchar_t *keys;  // xdotool's actions
        bool with_shortcut;
        bool paste_lands;
    };
    // Wine forgets the lone Alt when X's key-up reaches the application, so
    // under Wine the fault shows only when Alt is let go first, as people
    // often do; on Windows any order can show it.
    const Row rows[] = {
        {"Alt+X tapped, Alt let go first", L"keydown alt keydown x sleep 0.05 keyup alt keyup x", true, true},
        {"Alt+X held to talk, Alt let go first", L"keydown alt keydown x sleep 1.2 keyup alt keyup x", true, true},
        {"Alt+X tapped, X let go first", L"keydown alt keydown x sleep 0.05 keyup x keyup alt", true, true},
        // Without a shortcut, a lone Alt must still open the menu here, or the
        // rows above could not tell the fault from its absence.
        {"lone Alt (the fault itself)", L"keydown alt sleep 0.05 keyup alt", false, false},
    };
    int round = 0;
    std::string failures;  // every row is tried, so a failure shows which orders break
    for (const Row &row : rows) {
        const std::string name = row.name;
        WindowsHotkeyCore core;
        Counter presses, releases;
        if (row.with_shortcut) core.add({MOD_ALT, 'X'}, presses.bump(), releases.bump());
        xdotool(row.keys);
        if (row.with_shortcut) {
            CHECK(pump_until([&] { return releases.value == 1; }), name + ": the shortcut was not reported");
            CHECK(presses.value == 1, name + ": " + std::to_string(presses.value) + " presses");
        }
        pump_for(300);
        const std::wstring marker = L"[pasted " + std::to_wstring(++round) + L"]";
        set_clipboard(desk.window, marker);
        send_chord(PASTE);
        const bool landed =
            pump_until([&] { return window_text(notepad.edit).find(marker) != std::wstring::npos; }, row.paste_lands ? WAIT_MS : 1500);
        if (!landed) xdotool(L"key Escape");  // leave menu mode for the next row
        if (landed != row.paste_lands)
            failures += name + (row.paste_lands ? ": the paste was lost; " : ": the paste landed, Wine no longer enters menu mode here; ");
        pump_for(200);
    }
    CHECK(failures.empty(), failures);
}

// ---------------------------------------------------------------------------
// Keystroke sender

// Gives the keyboard to the driver's own edit control, or to a notepad
// started into `notepad`, and empties it; the field that has it.
HWND focus_text_field(bool in_notepad, std::unique_ptr<Notepad> &notepad) {
    HWND target = desk.edit;
    if (in_notepad) {
        notepad = std::make_unique<Notepad>();
        target = notepad->edit;
        focus_by_click(notepad->edit, notepad->window);
    } else {
        focus_desk();
    }
    clear_text(target);
    return target;
}


const std::wstring DICTATED = L"Gr\u00fc\u00dfe, caf\u00e9 \u2013 \u6771\u4eac \U0001F3A4 ok";

void paste_and_enter_land_whole() {
    struct Row {
        const char *name;
        bool notepad;
    };
    for (const Row &row : {Row{"edit control", false}, Row{"notepad", true}}) {
        std::unique_ptr<Notepad> notepad;
        const HWND target = focus_text_field(row.notepad, notepad);
        set_clipboard(desk.window, DICTATED);
        send_chord(PASTE);
        send_chord({VK_RETURN});
        const std::wstring expected = DICTATED + L"\r\n";
        const bool landed = pump_until([&] { return window_text(target) == expected; });
        CHECK(landed, std::string(row.name) + ": the text reads '" + narrow(window_text(target)) + "'");
    }
}

// Wine learns of a key from the X server only when one of its threads reads the
// event, so a check first waits until the key state shows what xdotool did.
bool key_state_is(int vk, bool down) {
    return pump_until([&] { return bool(GetAsyncKeyState(vk) & 0x8000) == down; });
}

void held_modifier_delays_the_chord() {
    struct Row {
        const char *name;
        const wchar_t *held;
        int vk;
        int release_after_ms;  // -1: released only after the chord went out
        int wait_ms;
        bool released_in_time;
    };
    const Row rows[] = {
        {"shift released after 400 ms", L"shift", VK_SHIFT, 400, 3000, true},
        {"ctrl held past the wait", L"ctrl", VK_CONTROL, -1, 500, false},
    };
    for (const Row &row : rows) {
        const std::string name = row.name;
        focus_desk();
        set_clipboard(desk.window, L"after the wait");
        xdotool(std::wstring(L"keydown ") + row.held);
        CHECK(key_state_is(row.vk, true), name + ": the modifier never showed as held");
        const auto started = Clock::now();
        std::atomic<bool> done{false};
        std::atomic<bool> result{false};
        Clock::time_point sent_at{};
        std::thread sender([&] {
            result = send_chord(PASTE, std::chrono::milliseconds(row.wait_ms));
            sent_at = Clock::now();
            done = true;
        });
        Clock::time_point released_at = Clock::time_point::max();
        bool sent_while_held = false;
        if (row.release_after_ms >= 0) {
            pump_for(row.release_after_ms);
            sent_while_held = done;
            released_at = Clock::now();
            xdotool(std::wstring(L"keyup ") + row.held);
        }
        const bool finished = pump_until([&] { return done.load(); }, row.wait_ms + WAIT_MS);
        sender.join();
        if (row.release_after_ms < 0) xdotool(std::wstring(L"keyup ") + row.held);
        CHECK(key_state_is(row.vk, false), name + ": the modifier stayed down");
        CHECK(finished, name + ": the chord never went out");
        CHECK(!sent_while_held, name + ": the chord went out while the modifier was held");
        CHECK(result == row.released_in_time, name + ": the wait's report is wrong");
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(sent_at - started).count();
        if (row.released_in_time) {
            CHECK(sent_at >= released_at, name + ": sent before the release");
        } else {
            CHECK(waited >= row.wait_ms && waited < row.wait_ms + 2000,
                  name + ": sent after " + std::to_string(waited) + " ms instead of the bounded wait");
        }
        CHECK(pump_until([&] { return window_text(desk.edit) == L"after the wait"; }),
              name + ": the text reads '" + narrow(window_text(desk.edit)) + "'");
    }
}

// Typing: the text comes as Unicode key events, so the keyboard layout plays
// no part; an emoji goes as its two UTF-16 halves and must land as one
// character.
const std::u32string TYPED = U"Gr\u00fc\u00dfe, caf\u00e9 5\u20ac \U0001F3A4 \u6771\u4eac\tend\nnext line";

// Runs the typing on a thread while this one pumps the windows' messages;
// the failure's message, if any.
std::string type_while_pumping(const std::u32string &text, std::chrono::milliseconds per_character,
                               const std::function<void()> &meanwhile = {}) {
    std::atomic<bool> done{false};
    std::string failure;
    std::thread typist([&] {
        try {
            type_text(text, false, MODIFIER_RELEASE_WAIT, per_character);
        } catch (const std::exception &e) {
            failure = e.what();
        }
        done = true;
    });
    if (meanwhile) meanwhile();
    const bool finished = pump_until([&] { return done.load(); }, 60000);
    typist.join();
    if (!finished) throw CheckFailed("the typing did not end");
    return failure;
}

void typed_text_lands_whole() {
    struct Row {
        const char *name;
        bool notepad;
    };
    const std::wstring expected = L"Gr\u00fc\u00dfe, caf\u00e9 5\u20ac \U0001F3A4 \u6771\u4eac\tend\r\nnext line";
    for (const Row &row : {Row{"edit control", false}, Row{"notepad", true}}) {
        std::unique_ptr<Notepad> notepad;
        const HWND target = focus_text_field(row.notepad, notepad);
        const std::string failure = type_while_pumping(TYPED, std::chrono::milliseconds(0));
        CHECK(failure.empty(), std::string(row.name) + ": " + failure);
        const bool landed = pump_until([&] { return window_text(target) == expected; });
        CHECK(landed, std::string(row.name) + ": the text reads '" + narrow(window_text(target)) + "'");
    }
}

void typing_stops_when_the_window_closes() {
    auto notepad = std::make_unique<Notepad>();
    focus_by_click(notepad->edit, notepad->window);
    std::u32string text;
    while (text.size() < 5000) text += TYPED;
    const HWND edit = notepad->edit;
    // Paced, so that the window can close while keys are still to come.
    const std::string failure = type_while_pumping(text, std::chrono::milliseconds(2), [&] {
        pump_until([&] { return window_text(edit).size() >= 50; });
        notepad.reset();
    });
    CHECK(!failure.empty(), "the typing went on to the end");
    CHECK(failure.find("the window that had the keyboard closed") != std::string::npos, failure);
    CHECK(failure.find("typing stopped after ") != std::string::npos, failure);
}

// ---------------------------------------------------------------------------
// Run at login

const std::wstring RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value's type and data, or the registry's error code.
struct RegistryRead {
    LONG code = 0;
    DWORD type = 0;
    std::wstring data;
};

RegistryRead read_value(const std::wstring &key, const std::wstring &name) {
    RegistryRead read;
    wchar_t buffer[1024] = {};
    DWORD bytes = sizeof buffer;
    read.code = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &read.type, buffer,
                             &bytes);
    if (read.code == ERROR_SUCCESS) read.data = buffer;
    return read;
}

void run_value_written_quoted_and_removed() {
    struct Row {
        const char *name;
        std::wstring path;
    };
    const Row rows[] = {
        {"plain path", L"C:\\Sonavel\\sonavel.exe"},
        {"path with blanks", L"C:\\Program Files\\Sonavel App\\sonavel.exe"},
    };
    for (const Row &row : rows) {  // the second row also replaces the first's value
        set_run_value(RUN_KEY, L"Sonavel", row.path);
        const RegistryRead read = read_value(RUN_KEY, L"Sonavel");
        CHECK(read.code == ERROR_SUCCESS, std::string(row.name) + ": the value is missing");
        CHECK(read.type == REG_SZ, std::string(row.name) + ": not REG_SZ");
        CHECK(read.data == L"\"" + row.path + L"\"", std::string(row.name) + ": the data is " + narrow(read.data));
    }
    delete_run_value(RUN_KEY, L"Sonavel");
    CHECK(read_value(RUN_KEY, L"Sonavel").code == ERROR_FILE_NOT_FOUND, "the value is still there");
    delete_run_value(RUN_KEY, L"Sonavel");  // twice is fine
    const std::wstring missing_key = L"Software\\Sonavel Wine Test\\No Such Key";
    delete_run_value(missing_key, L"Sonavel");  // no key at all is fine too
    set_run_value(missing_key, L"Sonavel", L"C:\\x.exe");  // and enabling creates it
    CHECK(read_value(missing_key, L"Sonavel").data == L"\"C:\\x.exe\"", "the missing key was not created");
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Sonavel Wine Test");
    bool refused = false;
    try {
        set_run_value(RUN_KEY, L"Sonavel", L"");
    } catch (const WindowsError &e) {
        refused = e.code() == ERROR_INVALID_PARAMETER;
    }
    CHECK(refused && read_value(RUN_KEY, L"Sonavel").code == ERROR_FILE_NOT_FOUND, "an empty path was written");
}

// ---------------------------------------------------------------------------
// Link opener

std::wstring browser_log_path() { return dos_path(environment(L"SONAVEL_BROWSER_LOG")); }

void web_address_reaches_browser_as_one_argument() {
    // Wine's browser launcher starts the programs listed here; ours only logs.
    const std::wstring browser = environment(L"SONAVEL_LOG_BROWSER");
    CHECK(!browser.empty() && !environment(L"SONAVEL_BROWSER_LOG").empty(), "run-wine-test.sh sets up the browser");
    CHECK(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", L"Browsers", REG_SZ, browser.c_str(),
                          DWORD((browser.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS,
          "cannot point Wine at the logging browser");
    struct Row {
        const char *name;
        std::wstring address;
        std::string argument;  // what the browser must receive, UTF-8
    };
    const Row rows[] = {
        {"https", L"https://example.com/help", "https://example.com/help"},
        // Wine's launcher writes the scheme in lower case; the address is the same.
        {"upper-case scheme, query", L"HTTP://example.com/a?b=1&c=2", "http://example.com/a?b=1&c=2"},
        {"blanks and quotes", L"https://example.com/a b?q=\"x\"", "https://example.com/a%20b?q=%22x%22"},
        {"non-ASCII", L"https://example.com/caf\u00e9", "https://example.com/caf\xc3\xa9"},
    };
    for (const Row &row : rows) {
        const std::string name = row.name;
        DeleteFileW(browser_log_path().c_str());
        CHECK(shell_open_web_address(row.address), name + ": the shell refused");
        CHECK(pump_until([&] { return read_file(browser_log_path()).find("argc=") != std::string::npos; }),
              name + ": the browser was not started");
        pump_for(200);
        const std::string log = read_file(browser_log_path());
        CHECK(log == "argc=1\narg=" + row.argument + "\n", name + ": the browser got: " + log);
    }
}

// Wine starts its own service hosts on demand, at moments of its choosing (the
// device host came up during this check in two runs of four); a shell asked to
// open an address never starts one of them.
bool is_wine_service(const std::wstring &name) {
    static const std::set<std::wstring> services = {L"winedevice.exe", L"services.exe", L"plugplay.exe",
                                                    L"svchost.exe", L"rpcss.exe"};
    std::wstring lower = name;
    for (wchar_t &c : lower) c = towlower(c);
    return services.count(lower) > 0;
}

void other_addresses_start_nothing() {
    const std::wstring refused[] = {
        L"notepad",
        L"calc.exe",
        L"C:\\windows\\notepad.exe",
        L"file:///C:/windows/notepad.exe",
        L"mailto:someone@example.com",
        L"shell:startup",
        L"javascript:alert(1)",
        L"-h",
        L"",
        L"https://",
        L"https://example.com/\nnotepad",
        L" https://example.com/",
    };
    DeleteFileW(browser_log_path().c_str());
    for (const std::wstring &address : refused) {
        pump_for(100);
        const std::map<DWORD, std::wstring> before = processes();
        const bool opened = shell_open_web_address(address);
        pump_for(300);
        std::map<DWORD, std::wstring> after = processes();
        // A process caught while Wine is still creating it has no name yet;
        // a moment later it has one, or it has already ended, which a program
        // opened by the shell (notepad, calc) would not do on its own.
        if (std::any_of(after.begin(), after.end(), [&](const auto &p) { return !before.count(p.first) && p.second.empty(); })) {
            pump_for(300);
            const std::map<DWORD, std::wstring> later = processes();
            for (auto it = after.begin(); it != after.end();) {
                const auto now = later.find(it->first);
                if (!it->second.empty()) {
                    ++it;
                } else if (now == later.end()) {
                    it = after.erase(it);
                } else {
                    it->second = now->second.empty() ? L"(unnamed, id " + std::to_wstring(it->first) + L")" : now->second;
                    ++it;
                }
            }
        }
        std::string started;
        for (const auto &[id, name] : after) {
            if (!before.count(id) && !is_wine_service(name)) started += " " + narrow(name);
        }
        CHECK(!opened, "'" + narrow(address) + "' was accepted");
        CHECK(started.empty(), "'" + narrow(address) + "' started a process:" + started);
    }
    CHECK(read_file(browser_log_path()).empty(), "the browser was started");
}

// The driver started with SONAVEL_ECHO_ARGS set writes what it was given there.
int echo_arguments(const std::wstring &path) {
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string text = "argc=" + std::to_string(count) + "\n";
    for (int i = 1; i < count; ++i) text += "arg=" + narrow(arguments[i]) + "\n";
    LocalFree(arguments);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
    return 0;
}

std::wstring own_path() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

void detached_start_passes_one_argument() {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    const std::wstring echo_file = std::wstring(folder) + L"sonavel-echo.txt";
    SetEnvironmentVariableW(L"SONAVEL_ECHO_ARGS", echo_file.c_str());
    const std::wstring arguments[] = {
        L"https://example.com/a b?q=\"x\"&r=1",
        L"C:\\Program Files\\trailing\\",
        L"a\\\\\"b",
        L"mailto:someone@example.com",
        L"-h",
        L"",
    };
    for (const std::wstring &argument : arguments) {
        DeleteFileW(echo_file.c_str());
        start_detached(own_path(), argument);
        CHECK(pump_until([&] { return read_file(echo_file).find('\n') != std::string::npos; }),
              "'" + narrow(argument) + "': the program did not start");
        pump_for(200);
        const std::string echoed = read_file(echo_file);
        CHECK(echoed == "argc=2\narg=" + narrow(argument) + "\n", "'" + narrow(argument) + "' arrived as: " + echoed);
    }
    SetEnvironmentVariableW(L"SONAVEL_ECHO_ARGS", nullptr);
    DWORD code = 0;
    try {
        start_detached(L"C:\\no\\such\\browser.exe", L"https://example.com/");
    } catch (const WindowsError &e) {
        code = e.code();
    }
    CHECK(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND,
          "a missing program gave error " + std::to_string(code));
}

// ---------------------------------------------------------------------------
// Non-activation

// The pill on Windows: Qt answers WM_MOUSEACTIVATE with MA_NOACTIVATE for a
// window with WindowDoesNotAcceptFocus, and the core adds WS_EX_NOACTIVATE,
// which also keeps it from activating when shown or when the window under it
// closes. Wine 8 itself ignores the style on a click (its DefWindowProc answers
// MA_ACTIVATE whatever the style), so whether the style alone stops a click
// needs a Windows machine; here the click checks the program's combination.
void clicked_pill_does_not_activate() {
    struct Row {
        const char *name;
        bool pill;  // the style from the core and Qt's answer
    };
    // The plain window shows that a click does activate here, so the pill's
    // row can see the difference.
    for (const Row &row : {Row{"pill", true}, Row{"plain window", false}}) {
        const std::string name = row.name;
        focus_desk();
        HWND window = make_window(L"pill", WS_POPUP, WS_EX_TOPMOST | WS_EX_TOOLWINDOW, 700, 500, 160, 60);
        if (row.pill) {
            records[window].refuses_mouse_activation = true;
            add_no_activate_style(window);
            add_no_activate_style(window);  // again, as after every change of flags: harmless
            const LONG_PTR style = GetWindowLongPtrW(window, GWL_EXSTYLE);
            CHECK(style & WS_EX_NOACTIVATE, name + ": the style is not set");
            CHECK((style & WS_EX_TOPMOST) && (style & WS_EX_TOOLWINDOW), name + ": the other styles were lost");
        }
        click_window(window);
        const bool clicked = pump_until([&] { return records[window].clicks == 1; });
        pump_for(300);
        const HWND foreground = GetForegroundWindow();
        DestroyWindow(window);
        CHECK(clicked, name + ": the click did not reach the window");
        if (row.pill) CHECK(foreground == desk.window, name + ": the pill took the foreground");
        else CHECK(foreground == window, name + ": a plain click did not activate; this check cannot see the difference");
    }
}

// ---------------------------------------------------------------------------
// Focus return

// The foreground of another program is noted, a dialog of ours takes it, and
// once the dialog has gone the other program has it back. Wine's notepad is
// the other program.
void focus_returns_to_the_other_program() {
    HWND other = nullptr;
    {
        Notepad notepad;
        other = notepad.window;
        focus_by_click(other, other);
        CHECK(foreign_foreground_window() == other, "notepad's window is not seen as another program's");

        HWND dialog = make_window(L"dialog", WS_OVERLAPPEDWINDOW, 0, 300, 300, 300, 200);
        ShowWindow(dialog, SW_SHOW);
        focus_by_click(dialog, dialog);
        CHECK(foreign_foreground_window() == nullptr, "our own foreground window was taken for another program's");
        DestroyWindow(dialog);
        pump_for(100);
        CHECK(restore_foreground_window(other), "handing the foreground back was refused");
        CHECK(pump_until([&] { return GetForegroundWindow() == other; }), "notepad did not get the foreground back");
        CHECK(!restore_foreground_window(nullptr), "a missing window was accepted");
    }
    CHECK(!restore_foreground_window(other), "a window that has gone was accepted");
}

}  // namespace

int wmain() {
    if (const std::wstring echo = environment(L"SONAVEL_ECHO_ARGS"); !echo.empty()) return echo_arguments(echo);

    desk.window = make_window(L"Sonavel Wine driver", WS_OVERLAPPEDWINDOW, 0, 100, 100, 500, 300);
    desk.edit = make_edit(desk.window);
    ShowWindow(desk.window, SW_SHOW);
    pump_for(300);

    const auto started = Clock::now();
    run_check("hotkey_press_reaches_callback_once", hotkey_press_reaches_callback_once);
    run_check("second_registration_is_refused", second_registration_is_refused);
    run_check("removed_registration_leaves_nothing", removed_registration_leaves_nothing);
    run_check("press_hold_release", press_hold_release);
    run_check("paste_after_alt_shortcut_lands", paste_after_alt_shortcut_lands);
    run_check("paste_and_enter_land_whole", paste_and_enter_land_whole);
    run_check("held_modifier_delays_the_chord", held_modifier_delays_the_chord);
    run_check("typed_text_lands_whole", typed_text_lands_whole);
    run_check("typing_stops_when_the_window_closes", typing_stops_when_the_window_closes);
    run_check("run_value_written_quoted_and_removed", run_value_written_quoted_and_removed);
    run_check("web_address_reaches_browser_as_one_argument", web_address_reaches_browser_as_one_argument);
    run_check("other_addresses_start_nothing", other_addresses_start_nothing);
    run_check("detached_start_passes_one_argument", detached_start_passes_one_argument);
    run_check("clicked_pill_does_not_activate", clicked_pill_does_not_activate);
    run_check("focus_returns_to_the_other_program", focus_returns_to_the_other_program);
    const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    char took[64];
    std::snprintf(took, sizeof took, "Checks took %.1f s", seconds);
    report(took);
    report("Totals: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
    DestroyWindow(desk.window);
    return failed;
}
