// Global shortcuts on Windows: RegisterHotKey on a hook thread that runs its own
// message loop. WM_HOTKEY arrives on the thread that registered the key, so
// every registration is made there; other threads post their requests with
// PostThreadMessage and wait for the answer.

#include "app/platform/global_hotkey.h"
#include "app/platform/hotkey_sequence.h"
#include "app/platform/windows/core/windows_keys.h"

#include <windows.h>

#include <future>
#include <map>
#include <memory>
#include <thread>

namespace {

constexpr UINT WM_HOOK_REQUEST = WM_APP + 1;
// RegisterHotKey accepts ids 0x0000 to 0xBFFF from applications.
constexpr int MAX_HOTKEY_ID = 0xBFFF;

struct Request {
    enum class Kind { Add, Remove, Stop };
    Kind kind = Kind::Stop;
    QString text;
    UINT modifiers = 0;
    UINT vk = 0;
    std::function<void()> callback;
    HotkeyHandle handle = 0;
    std::promise<HotkeyHandle> answer;
};

class WindowsGlobalHotkeyHook final : public GlobalHotkeyHook {
public:
    WindowsGlobalHotkeyHook() {
        std::promise<DWORD> started;
        auto thread_id = started.get_future();
        _thread = std::thread([this, &started] { run(started); });
        _thread_id = thread_id.get();
    }

    ~WindowsGlobalHotkeyHook() override {
        auto request = std::make_shared<Request>();
        request->kind = Request::Kind::Stop;
        if (post(request)) _thread.join();
        else _thread.detach();  // the loop is already gone
    }

    HotkeyHandle add_hotkey(const QString &sequence, std::function<void()> callback,
                            std::function<void()> /*on_release*/) override {
        const HotkeyStep step = single_hotkey_step(sequence, QStringLiteral("RegisterHotKey"));
        auto request = std::make_shared<Request>();
        request->kind = Request::Kind::Add;
        request->text = sequence;
        request->vk = virtual_key_for_keysym(step.keysym);
        if (request->vk == 0)
            throw HotkeyError(QStringLiteral("the key of '%1' has no virtual-key code here").arg(sequence));
        if (step.modifiers & HOTKEY_CTRL) request->modifiers |= MOD_CONTROL;
        if (step.modifiers & HOTKEY_ALT) request->modifiers |= MOD_ALT;
        if (step.modifiers & HOTKEY_SHIFT) request->modifiers |= MOD_SHIFT;
        if (step.modifiers & HOTKEY_META) request->modifiers |= MOD_WIN;
        request->callback = std::move(callback);
        return call(request);
    }

    void remove_hotkey(HotkeyHandle handle) override {
        auto request = std::make_shared<Request>();
        request->kind = Request::Kind::Remove;
        request->handle = handle;
        call(request);
    }

private:
    bool on_hook_thread() const { return GetCurrentThreadId() == _thread_id; }

    HotkeyHandle call(const std::shared_ptr<Request> &request) {
        auto answer = request->answer.get_future();
        if (on_hook_thread()) process(*request);  // from one of our own callbacks
        else if (!post(request)) throw HotkeyError(QStringLiteral("the keyboard hook's thread is not running"));
        return answer.get();
    }

    bool post(const std::shared_ptr<Request> &request) {
        auto *carried = new std::shared_ptr<Request>(request);
        if (!PostThreadMessageW(_thread_id, WM_HOOK_REQUEST, 0, reinterpret_cast<LPARAM>(carried))) {
            delete carried;
            return false;
        }
        return true;
    }

    void run(std::promise<DWORD> &started) {
        MSG msg;
        // Makes the system create this thread's message queue before anyone posts.
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        started.set_value(GetCurrentThreadId());
        bool stopping = false;
        while (!stopping && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_HOTKEY) {
                fire(int(msg.wParam));
            } else if (msg.message == WM_HOOK_REQUEST) {
                std::unique_ptr<std::shared_ptr<Request>> carried(reinterpret_cast<std::shared_ptr<Request> *>(msg.lParam));
                stopping = (*carried)->kind == Request::Kind::Stop;
                process(**carried);
            }
        }
        for (const auto &[id, entry] : _registrations) UnregisterHotKey(nullptr, id);
        _registrations.clear();
        // Requests that arrived after the stop still get an answer.
        while (PeekMessageW(&msg, nullptr, WM_HOOK_REQUEST, WM_HOOK_REQUEST, PM_REMOVE)) {
            std::unique_ptr<std::shared_ptr<Request>> carried(reinterpret_cast<std::shared_ptr<Request> *>(msg.lParam));
            (*carried)->answer.set_exception(
                std::make_exception_ptr(HotkeyError(QStringLiteral("the keyboard hook has stopped"))));
        }
    }

    void process(Request &request) {
        switch (request.kind) {
        case Request::Kind::Add: {
            const int id = next_free_id();
            if (id < 0) {
                request.answer.set_exception(
                    std::make_exception_ptr(HotkeyError(QStringLiteral("too many global shortcuts"))));
                return;
            }
            if (!RegisterHotKey(nullptr, id, request.modifiers, request.vk)) {
                const DWORD code = GetLastError();
                const QString why = code == ERROR_HOTKEY_ALREADY_REGISTERED
                                        ? QStringLiteral("'%1' is already taken by another application").arg(request.text)
                                        : QStringLiteral("RegisterHotKey failed for '%1' (error %2)").arg(request.text).arg(code);
                request.answer.set_exception(std::make_exception_ptr(HotkeyError(why)));
                return;
            }
            _registrations[id] = std::move(request.callback);
            request.answer.set_value(HotkeyHandle(id));
            return;
        }
        case Request::Kind::Remove:
            if (request.handle > 0 && request.handle <= MAX_HOTKEY_ID) {
                const int id = int(request.handle);
                if (_registrations.erase(id) > 0) UnregisterHotKey(nullptr, id);
            }
            break;
        case Request::Kind::Stop:
            break;
        }
        request.answer.set_value(0);
    }

    int next_free_id() {
        for (int tries = 0; tries < MAX_HOTKEY_ID; ++tries) {
            _next_id = _next_id % MAX_HOTKEY_ID + 1;
            if (!_registrations.count(_next_id)) return _next_id;
        }
        return -1;
    }

    void fire(int id) {
        const auto it = _registrations.find(id);
        if (it == _registrations.end()) return;
        const std::function<void()> callback = it->second;  // a copy: the callback may remove itself
        run_hotkey_callback(callback);
    }

    std::thread _thread;
    DWORD _thread_id = 0;
    // Hook thread only.
    std::map<int, std::function<void()>> _registrations;
    int _next_id = 0;
};

}  // namespace

bool global_hotkey_hook_available() { return true; }

std::unique_ptr<GlobalHotkeyHook> create_global_hotkey_hook() { return std::make_unique<WindowsGlobalHotkeyHook>(); }
