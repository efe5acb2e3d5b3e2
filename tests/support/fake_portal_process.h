#pragma once

#include "support/desktop_driver.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

// The fake desktop portal (build/tools/fake_portal) as its own process on the
// test's session bus, the record of the calls it was asked, and the person at
// the keyboard it plays (its org.sonavel.FakePortal interface).
class FakePortalProcess {
public:
    explicit FakePortalProcess(const QString &record_path) : _record_path(record_path) {}

    // (Re)starts it with `arguments`, from an empty record; true once it owns
    // the portal's name.
    bool start(const QStringList &arguments);
    void stop() { _process.reset(); }
    // Forgets what was recorded so far, as between two runs of the program.
    void clear_record() const;

    // The calls of `interface`'s methods recorded so far, in order (property
    // reads and Session calls come under their own interfaces).
    QList<QJsonObject> calls(const QString &interface) const;
    QStringList methods(const QString &interface) const;

    // The keys of the shortcut bound with `trigger` ("CTRL+ALT+d") going down
    // or up; the desktop ending every session, as when the user revokes them.
    static bool press(const QString &trigger, bool down);
    static bool end_sessions();

private:
    QString _record_path;
    std::unique_ptr<ProgramProcess> _process;
};
