#include "support/fake_credential_store.h"

CredentialStore::Result FakeCredentialStore::read(const QString &service, const QString &account) {
    if (!failure.isEmpty()) return {Status::Error, {}, failure};
    const QString k = service + QLatin1Char('/') + account;
    if (!entries.contains(k)) return {Status::NotFound, {}, {}};
    return {Status::Ok, entries.value(k), {}};
}

CredentialStore::Result FakeCredentialStore::write(const QString &service, const QString &account,
                                                   const QString &secret) {
    if (!failure.isEmpty()) return {Status::Error, {}, failure};
    entries.insert(service + QLatin1Char('/') + account, secret);
    return {Status::Ok, {}, {}};
}

CredentialStore::Result FakeCredentialStore::remove(const QString &service, const QString &account) {
    if (!failure.isEmpty()) return {Status::Error, {}, failure};
    entries.remove(service + QLatin1Char('/') + account);
    return {Status::Ok, {}, {}};
}
