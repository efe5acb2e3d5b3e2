#pragma once

#include "app/platform/credential_store.h"

#include <QHash>
#include <QString>

// An in-memory credential store whose answers the test chooses.
class FakeCredentialStore : public CredentialStore {
public:
    QHash<QString, QString> entries;  // "service/account" -> secret
    QString failure;                  // when set, every call fails with it

    Result read(const QString &service, const QString &account) override;
    Result write(const QString &service, const QString &account, const QString &secret) override;
    Result remove(const QString &service, const QString &account) override;
};
