#pragma once

// Opening addresses on Windows: the shell's "open" verb for web addresses, and
// a direct, detached start of an installed browser.

#include <string>

// Whether `address` is an http or https address with something after "//".
// Only those go to the shell: for anything else it would as readily start a
// program ("calc"), open a file, or follow a "file:" or "shell:" address.
bool is_web_address(const std::wstring &address);

// The address as it is handed to the shell: blanks and double quotes, which
// are not allowed in an address and would split or end the browser's quoted
// "%1" argument, percent-encoded; everything else unchanged.
std::wstring shell_ready_address(const std::wstring &address);

// Opens a web address in the user's default browser through ShellExecute.
// False, without starting anything, for anything that is not a web address or
// holds control characters; false too when the shell reports failure.
bool shell_open_web_address(const std::wstring &address);

// The command-line form of one argument, quoted so that CommandLineToArgvW
// and the C runtime read it back unchanged.
std::wstring quote_command_line_argument(const std::wstring &argument);

// Starts `program` with `argument` as its one argument, detached from this
// process and without a console (DETACHED_PROCESS), without waiting for it.
// Throws WindowsError when the program cannot be started.
void start_detached(const std::wstring &program, const std::wstring &argument);
