#include "app/platform/windows/core/windows_error.h"

namespace {

std::string describe(DWORD code, const std::string &context) {
    std::string message = "[WinError " + std::to_string(code) + "] " + windows_error_text(code);
    return context.empty() ? message : context + ": " + message;
}

}  // namespace

WindowsError::WindowsError(DWORD code, const std::string &context)
    : std::runtime_error(describe(code, context)), _code(code) {}

std::string windows_error_text(DWORD code) {
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring(L"unknown error");
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return utf8_from_wide(text);
}

std::string utf8_from_wide(const std::wstring &text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}
