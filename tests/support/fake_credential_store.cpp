#include "support/fake_credential_store.h"

#include <QEventLoop>
#include <QTimer>

#include <utility>

CredentialStore::Result FakeCredentialStore::read(const QString &service, const QString &account, LateAnswer late) {
    if (while_reading) while_reading();
    if (read_wait_ms > 0) {
        QEventLoop loop;
        QTimer::singleShot(read_wait_ms, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!time_out.isEmpty()) {
        if (late) late_reads.append(std::move(late));
        return {Status::Error, {}, time_out};
    }
    if (!failure.isEmpty()) return {Status::Error, {}, failure};
    const QString k = service + QLatin1Char('/') + account;
    if (!entries.contains(k)) return {Status::NotFound, {}, {}};
    return {Status::Ok, entries.value(k), {}};
}

void FakeCredentialStore::answer_late_reads(const QString &service, const QString &account) {
    time_out.clear();
    const QList<LateAnswer> waiting = std::exchange(late_reads, {});
    for (const LateAnswer &late : waiting) late(read(service, account));
}

CredentialStore::Result FakeCredentialStore::write(const QString &service, const QString &account,
                                                   const QString &secret) {
    if (!time_out.isEmpty()) return {Status::Error, {}, time_out};
    if (!failure.isEmpty()) return {Status::Error, {}, failure};
    entries.insert(service + QLatin1Char('/') + account, secret);
    return {Status::Ok, {}, {}};
}

CredentialStore::Result FakeCredentialStore::remove(const QString &service, const QString &account) {
    if (!time_out.isEmpty()) return {Status::Error, {}, time_out};
    if (!failure.isEmpty()) return {Status::Error, {}, failure};
    entries.remove(service + QLatin1Char('/') + account);
    return {Status::Ok, {}, {}};
}
