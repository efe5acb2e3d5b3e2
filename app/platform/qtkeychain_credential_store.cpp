#include "app/platform/credential_store.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>

namespace {

class QtKeychainStore : public CredentialStore {
public:
    Result read(const QString &service, const QString &account) override {
        QKeychain::ReadPasswordJob job(service);
        job.setAutoDelete(false);
        job.setKey(account);
        run(job);
        if (job.error() == QKeychain::NoError) return {Status::Ok, job.textData(), {}};
        return failure(job);
    }

    Result write(const QString &service, const QString &account, const QString &secret) override {
        QKeychain::WritePasswordJob job(service);
        job.setAutoDelete(false);
        job.setKey(account);
        job.setTextData(secret);
        run(job);
        if (job.error() == QKeychain::NoError) return {Status::Ok, {}, {}};
        return failure(job);
    }

    Result remove(const QString &service, const QString &account) override {
        QKeychain::DeletePasswordJob job(service);
        job.setAutoDelete(false);
        job.setKey(account);
        run(job);
        if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound) return {Status::Ok, {}, {}};
        return failure(job);
    }

private:
    static void run(QKeychain::Job &job) {
        // Never fall back to a plain-text file when no store is reachable: the key
        // stays out of the clear, and the caller hears of the failure.
        job.setInsecureFallback(false);
        QEventLoop loop;
        bool done = false;
        QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
            done = true;
            loop.quit();
        });
        job.start();
        if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
    }

    static Result failure(const QKeychain::Job &job) {
        if (job.error() == QKeychain::EntryNotFound) return {Status::NotFound, {}, {}};
        QString message = job.errorString();
        if (message.isEmpty()) message = QStringLiteral("credential store error %1").arg(int(job.error()));
        return {Status::Error, {}, message};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<QtKeychainStore>(); }
