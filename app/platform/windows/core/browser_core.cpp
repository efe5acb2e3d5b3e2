#include "app/platform/windows/core/browser_core.h"

#include "app/platform/windows/core/windows_error.h"

#include <windows.h>
#include <shellapi.h>

#include <cwctype>

namespace {

bool starts_with_ignoring_case(const std::wstring &text, const std::wstring &prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::towlower(text[i]) != prefix[i]) return false;
    }
    return true;
}

bool has_control_characters(const std::wstring &text) {
    for (wchar_t c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

bool is_web_address(const std::wstring &address) {
    for (const std::wstring prefix : {L"http://", L"https://"}) {
        if (starts_with_ignoring_case(address, prefix)) return address.size() > prefix.size();
    }
    return false;
}

std::wstring shell_ready_address(const std::wstring &address) {
    std::wstring out;
    for (wchar_t c : address) {
        if (c == L' ') out += L"%20";
        else if (c == L'"') out += L"%22";
        else out += c;
    }
    return out;
}

bool shell_open_web_address(const std::wstring &address) {
    if (!is_web_address(address) || has_control_characters(address)) return false;
    const std::wstring handed = shell_ready_address(address);
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", handed.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Values above 32 mean success; smaller ones are error codes.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

std::wstring quote_command_line_argument(const std::wstring &argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    // Backslashes are literal except before a quote: there each one is doubled,
    // and so are those before the closing quote.
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

void start_detached(const std::wstring &program, const std::wstring &argument) {
    std::wstring command_line = quote_command_line_argument(program) + L" " + quote_command_line_argument(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &process)) {
        throw WindowsError(GetLastError(), "cannot start " + utf8_from_wide(program));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}
