#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <optional>

// Sets an environment variable for its lifetime and puts back what was there,
// an unset variable included, also when the test fails half-way.
class EnvOverride {
public:
    EnvOverride(const char *name, const QByteArray &value);
    ~EnvOverride();
    EnvOverride(const EnvOverride &) = delete;
    EnvOverride &operator=(const EnvOverride &) = delete;

private:
    const char *_name;
    bool _was_set;
    QByteArray _saved;
};

// Unsets an environment variable for its lifetime and puts back what was there.
class EnvUnset {
public:
    explicit EnvUnset(const char *name);

private:
    EnvOverride _restore;
};

// A stand-in program: a shell script named `name` in a folder of its own that
// goes first on PATH for the stand-in's lifetime.
class ProgramOnPath {
public:
    ProgramOnPath(const QString &name, const QByteArray &script);
    bool ok() const { return _ok; }
    // A file in the stand-in's folder, for it to leave its record in.
    QString file(const QString &name) const { return _dir.filePath(name); }
    QString folder() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
    bool _ok = false;
    std::optional<EnvOverride> _path;
};
