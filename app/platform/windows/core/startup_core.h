#pragma once

// The Run value that starts the program at login, under HKEY_CURRENT_USER.

#include <string>

// The value's data: the program path between double quotes, so a path with
// blanks is started as one path.
std::wstring run_value_data(const std::wstring &program_path);

// Sets `name` under the key `key_path` (created when missing) to the quoted
// program path as REG_SZ, replacing an earlier value. Throws WindowsError.
void set_run_value(const std::wstring &key_path, const std::wstring &name, const std::wstring &program_path);

// Deletes the value. A value or key that is not there is what was wanted, not
// a failure. Throws WindowsError on any other failure.
void delete_run_value(const std::wstring &key_path, const std::wstring &name);
