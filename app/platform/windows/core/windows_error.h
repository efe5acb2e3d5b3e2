#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

// A failed Win32 call: its error code, and a message in the style of the log
// ("[WinError 5] Access is denied."). Tests look at the code only; the text
// depends on the system's language (and differs under Wine).
class WindowsError : public std::runtime_error {
public:
    WindowsError(DWORD code, const std::string &context);
    DWORD code() const { return _code; }

private:
    DWORD _code;
};

// The system's text for an error code, without the trailing line break.
std::string windows_error_text(DWORD code);

// UTF-8 of a UTF-16 text, for messages.
std::string utf8_from_wide(const std::wstring &text);
