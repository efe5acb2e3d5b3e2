#pragma once

#include "app/platform/credential_store.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

// An in-memory credential store whose answers the test chooses.
class FakeCredentialStore : public CredentialStore {
public:
    QHash<QString, QString> entries;  // "service/account" -> secret
    QString failure;                  // when set, every call fails with it
    // When set, reads fail with it as a read that timed out does, and wait in
    // `late_reads` for answer_late_reads() (a keyring slow to unlock, say).
    QString time_out;
    QList<LateAnswer> late_reads;
    // Runs at the start of every read: what reaches the program while a real
    // store keeps it waiting (the store's calls run the event loop meanwhile).
    std::function<void()> while_reading;
    // When set, a read takes this long, running the event loop meanwhile with
    // user input held back, as the real store's bounded wait does.
    int read_wait_ms = 0;

    Result read(const QString &service, const QString &account, LateAnswer late = {}) override;
    Result write(const QString &service, const QString &account, const QString &secret) override;
    Result remove(const QString &service, const QString &account) override;

    // The store answers the reads that timed out: each hears what a read
    // would give now.
    void answer_late_reads(const QString &service, const QString &account);
};
