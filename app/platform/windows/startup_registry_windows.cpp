#include "app/platform/startup_registry.h"

#include "app/utils/constants.h"

#include <QCoreApplication>
#include <QDir>

#include <stdexcept>
#include <string>

#include <windows.h>

namespace {

std::string system_message(LONG code) {
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text = length ? QString::fromWCharArray(buffer, static_cast<int>(length)).trimmed()
                          : QStringLiteral("unknown error");
    if (buffer) LocalFree(buffer);
    return QStringLiteral("[WinError %1] %2").arg(code).arg(text).toStdString();
}

class RunKey {
public:
    RunKey() {
        const std::wstring path = STARTUP_REG_PATH.toStdWString();
        const LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &_key);
        if (rc != ERROR_SUCCESS) throw std::runtime_error(system_message(rc));
    }
    ~RunKey() { RegCloseKey(_key); }
    RunKey(const RunKey &) = delete;
    RunKey &operator=(const RunKey &) = delete;
    HKEY handle() const { return _key; }

private:
    HKEY _key = nullptr;
};

}  // namespace

void apply_startup_registry_value(bool enabled) {
    const std::wstring name = APP_NAME.toStdWString();
    if (enabled) {
        const QString program = QCoreApplication::applicationFilePath();
        if (program.isEmpty()) throw std::runtime_error("cannot determine the program's path");
        // Quoted, so a path with blanks is started as one path.
        const std::wstring data = (QLatin1Char('"') + QDir::toNativeSeparators(program) + QLatin1Char('"')).toStdWString();
        RunKey key;
        const LONG rc = RegSetValueExW(key.handle(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(data.c_str()),
                                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) throw std::runtime_error(system_message(rc));
    } else {
        RunKey key;
        const LONG rc = RegDeleteValueW(key.handle(), name.c_str());
        // Nothing to remove is what was wanted.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) throw std::runtime_error(system_message(rc));
    }
}
