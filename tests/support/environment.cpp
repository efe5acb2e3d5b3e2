#include "support/environment.h"

#include <QFile>

EnvOverride::EnvOverride(const char *name, const QByteArray &value)
    : _name(name), _was_set(qEnvironmentVariableIsSet(name)), _saved(qgetenv(name)) {
    qputenv(name, value);
}

EnvOverride::~EnvOverride() {
    if (_was_set) qputenv(_name, _saved);
    else qunsetenv(_name);
}

EnvUnset::EnvUnset(const char *name) : _restore(name, qgetenv(name)) { qunsetenv(name); }

ProgramOnPath::ProgramOnPath(const QString &name, const QByteArray &script) {
    QFile file(_dir.filePath(name));
    if (!_dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(script) != script.size()) return;
    file.close();
    if (!file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) return;
    _path.emplace("PATH", _dir.path().toUtf8() + ':' + qgetenv("PATH"));
    _ok = true;
}
