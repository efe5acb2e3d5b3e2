#include "app/platform/windows/core/global_hotkey_core.h"

#include "app/platform/windows/core/keystroke_core.h"
#include "app/platform/windows/core/windows_error.h"

#include <future>
#include <map>

namespace {

constexpr UINT WM_HOOK_REQUEST = WM_APP + 1;
// RegisterHotKey accepts ids 0x0000 to 0xBFFF from applications.
constexpr int MAX_HOTKEY_ID = 0xBFFF;
constexpr wchar_t WINDOW_CLASS[] = L"SonavelHotkeyWindow";

void run_callback(const WindowsHotkeyCore::Callback &callback) {
    // An exception leaving here would end the hook thread; the adapter's
    // callbacks log their own failures.
    try {
        if (callback) callback();
    } catch (...) {
    }
}

}  // namespace

struct WindowsHotkeyCore::Request {
    enum class Kind { Add, Remove, Stop };
    Kind kind = Kind::Stop;
    WindowsHotkeyKeys keys;
    Callback on_press;
    Callback on_release;
    Handle handle = 0;
    std::promise<Handle> answer;
};

// Everything the hook thread owns.
struct WindowsHotkeyCore::Loop {
    struct Registration {
        WindowsHotkeyKeys keys;
        Callback on_press;
        Callback on_release;
        bool down = false;  // pressed, release not seen yet
    };

    HWND window = nullptr;
    std::map<int, Registration> registrations;
    int next_id = 0;

    // Wine's server crashes when it delivers a hot key registered for a thread
    // (no window), so the registrations belong to a message-only window.
    void create_window() {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = WINDOW_CLASS;
        if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            throw WindowsError(GetLastError(), "cannot register the keyboard hook's window class");
        window = CreateWindowExW(0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 window_class.hInstance, nullptr);
        if (!window) throw WindowsError(GetLastError(), "cannot create the keyboard hook's window");
    }

    void process(Request &request) {
        switch (request.kind) {
        case Request::Kind::Add:
            try {
                request.answer.set_value(add(request));
            } catch (...) {
                request.answer.set_exception(std::current_exception());
            }
            return;
        case Request::Kind::Remove:
            remove(request.handle);
            break;
        case Request::Kind::Stop:
            break;
        }
        request.answer.set_value(0);
    }

    Handle add(Request &request) {
        const int id = next_free_id();
        if (id < 0) throw HotkeyCoreError(HotkeyCoreError::Reason::TooMany, 0, "too many global shortcuts");
        if (!RegisterHotKey(window, id, request.keys.modifiers | MOD_NOREPEAT, request.keys.vk)) {
            const DWORD code = GetLastError();
            if (code == ERROR_HOTKEY_ALREADY_REGISTERED)
                throw HotkeyCoreError(HotkeyCoreError::Reason::Taken, code, "the combination is already registered");
            throw HotkeyCoreError(HotkeyCoreError::Reason::Refused, code,
                                  std::string("RegisterHotKey failed: ") + WindowsError(code, "").what());
        }
        registrations[id] = Registration{request.keys, std::move(request.on_press), std::move(request.on_release)};
        return Handle(id);
    }

    void remove(Handle handle) {
        if (handle == 0 || handle > Handle(MAX_HOTKEY_ID)) return;
        const int id = int(handle);
        if (registrations.erase(id) == 0) return;
        KillTimer(window, UINT_PTR(id));
        UnregisterHotKey(window, id);
    }

    int next_free_id() {
        for (int tries = 0; tries < MAX_HOTKEY_ID; ++tries) {
            next_id = next_id % MAX_HOTKEY_ID + 1;
            if (!registrations.count(next_id)) return next_id;
        }
        return -1;
    }

    void pressed(int id) {
        const auto it = registrations.find(id);
        if (it == registrations.end() || it->second.down) return;  // an auto-repeat of a held key
        Registration &registration = it->second;
        registration.down = true;
        if (registration.keys.modifiers & (MOD_ALT | MOD_WIN)) {
            try {
                send_inputs(chord_inputs({NEUTRAL_VIRTUAL_KEY}));
            } catch (const WindowsError &) {
                // Input blocked (an elevated window has the focus): it would
                // not reach that window's menu either.
            }
        }
        // Windows tells nothing when a hot key goes up, so the key is watched.
        SetTimer(window, UINT_PTR(id), RELEASE_POLL_MS, nullptr);
        const Callback callback = registration.on_press;  // a copy: the callback may remove itself
        run_callback(callback);
    }

    void poll_release(int id) {
        const auto it = registrations.find(id);
        if (it == registrations.end()) {
            KillTimer(window, UINT_PTR(id));
            return;
        }
        if (GetAsyncKeyState(int(it->second.keys.vk)) & 0x8000) return;
        KillTimer(window, UINT_PTR(id));
        it->second.down = false;
        const Callback callback = it->second.on_release;
        run_callback(callback);
    }

    void release_all() {
        for (const auto &[id, registration] : registrations) {
            KillTimer(window, UINT_PTR(id));
            UnregisterHotKey(window, id);
        }
        registrations.clear();
        if (window) DestroyWindow(window);
        window = nullptr;
    }
};

WindowsHotkeyCore::WindowsHotkeyCore() : _loop(std::make_unique<Loop>()) {
    std::promise<DWORD> started;
    auto thread_id = started.get_future();
    _thread = std::thread([this, &started] {
        MSG msg;
        // Makes the system create this thread's message queue before anyone posts.
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        try {
            _loop->create_window();
        } catch (...) {
            started.set_exception(std::current_exception());
            return;
        }
        started.set_value(GetCurrentThreadId());
        bool stopping = false;
        while (!stopping && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_HOTKEY && msg.hwnd == _loop->window) {
                _loop->pressed(int(msg.wParam));
            } else if (msg.message == WM_TIMER && msg.hwnd == _loop->window) {
                _loop->poll_release(int(msg.wParam));
            } else if (msg.message == WM_HOOK_REQUEST && msg.hwnd == nullptr) {
                std::unique_ptr<std::shared_ptr<Request>> carried(reinterpret_cast<std::shared_ptr<Request> *>(msg.lParam));
                stopping = (*carried)->kind == Request::Kind::Stop;
                _loop->process(**carried);
            } else {
                DispatchMessageW(&msg);
            }
        }
        _loop->release_all();
        // Requests that arrived after the stop still get an answer.
        while (PeekMessageW(&msg, nullptr, WM_HOOK_REQUEST, WM_HOOK_REQUEST, PM_REMOVE)) {
            std::unique_ptr<std::shared_ptr<Request>> carried(reinterpret_cast<std::shared_ptr<Request> *>(msg.lParam));
            (*carried)->answer.set_exception(std::make_exception_ptr(
                HotkeyCoreError(HotkeyCoreError::Reason::Stopped, 0, "the keyboard hook has stopped")));
        }
    });
    try {
        _thread_id = thread_id.get();
    } catch (...) {
        _thread.join();
        throw;
    }
}

WindowsHotkeyCore::~WindowsHotkeyCore() {
    auto request = std::make_shared<Request>();
    request->kind = Request::Kind::Stop;
    if (post(request)) _thread.join();
    else _thread.detach();  // the loop is already gone
}

WindowsHotkeyCore::Handle WindowsHotkeyCore::add(WindowsHotkeyKeys keys, Callback on_press, Callback on_release) {
    auto request = std::make_shared<Request>();
    request->kind = Request::Kind::Add;
    request->keys = keys;
    request->on_press = std::move(on_press);
    request->on_release = std::move(on_release);
    auto answer = request->answer.get_future();
    call(request);
    return answer.get();
}

void WindowsHotkeyCore::remove(Handle handle) {
    auto request = std::make_shared<Request>();
    request->kind = Request::Kind::Remove;
    request->handle = handle;
    auto answer = request->answer.get_future();
    call(request);
    answer.get();
}

bool WindowsHotkeyCore::on_hook_thread() const { return GetCurrentThreadId() == _thread_id; }

void WindowsHotkeyCore::call(const std::shared_ptr<Request> &request) {
    if (on_hook_thread()) {
        _loop->process(*request);  // from one of our own callbacks
    } else if (!post(request)) {
        throw HotkeyCoreError(HotkeyCoreError::Reason::Stopped, GetLastError(), "the keyboard hook's thread is not running");
    }
}

bool WindowsHotkeyCore::post(const std::shared_ptr<Request> &request) {
    auto *carried = new std::shared_ptr<Request>(request);
    if (!PostThreadMessageW(_thread_id, WM_HOOK_REQUEST, 0, reinterpret_cast<LPARAM>(carried))) {
        delete carried;
        return false;
    }
    return true;
}
