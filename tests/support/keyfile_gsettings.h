#pragma once

#include "support/environment.h"

#include <QFile>
#include <QTemporaryDir>

// GSettings on GLib's keyfile backend in a folder of the test's own (its
// glib-2.0/settings/keyfile), with the schemas the machine has installed: the
// desktop's settings without touching the user's. Made before GIO's first use,
// since the backend is chosen once per process.
class KeyfileGSettings {
public:
    bool ok() const { return _dir.isValid(); }
    QString path() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
    EnvOverride _backend{"GSETTINGS_BACKEND", "keyfile"};
    EnvOverride _config_home{"XDG_CONFIG_HOME", QFile::encodeName(_dir.path())};
};
