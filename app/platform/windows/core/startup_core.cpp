#include "app/platform/windows/core/startup_core.h"

#include "app/platform/windows/core/windows_error.h"

#include <windows.h>

namespace {

class RegistryKey {
public:
    explicit RegistryKey(HKEY key) : _key(key) {}
    ~RegistryKey() { RegCloseKey(_key); }
    RegistryKey(const RegistryKey &) = delete;
    RegistryKey &operator=(const RegistryKey &) = delete;
    HKEY handle() const { return _key; }

private:
    HKEY _key;
};

}  // namespace

std::wstring run_value_data(const std::wstring &program_path) { return L"\"" + program_path + L"\""; }

void set_run_value(const std::wstring &key_path, const std::wstring &name, const std::wstring &program_path) {
    if (program_path.empty()) throw WindowsError(ERROR_INVALID_PARAMETER, "the program's path is empty");
    HKEY opened = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                              nullptr, &opened, nullptr);
    if (rc != ERROR_SUCCESS) throw WindowsError(DWORD(rc), "cannot open the Run key");
    RegistryKey key(opened);
    const std::wstring data = run_value_data(program_path);
    rc = RegSetValueExW(key.handle(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(data.c_str()),
                        DWORD((data.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) throw WindowsError(DWORD(rc), "cannot set the Run value");
}

void delete_run_value(const std::wstring &key_path, const std::wstring &name) {
    HKEY opened = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &opened);
    if (rc == ERROR_FILE_NOT_FOUND) return;
    if (rc != ERROR_SUCCESS) throw WindowsError(DWORD(rc), "cannot open the Run key");
    RegistryKey key(opened);
    rc = RegDeleteValueW(key.handle(), name.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) throw WindowsError(DWORD(rc), "cannot delete the Run value");
}
