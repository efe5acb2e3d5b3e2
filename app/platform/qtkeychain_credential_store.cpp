#include "app/platform/credential_store.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

namespace {

// Requests that were given up on and have not finished yet, across every store
// object: QtKeychain runs the requests of the whole process one after another.
// Touched on the GUI thread only.
int abandoned_jobs = 0;

// What a finished job said, copied out in its `finished` signal: the job may be
// gone by the time the caller looks.
struct Answer {
    enum class State { Finished, TimedOut, NotAsked } state = State::NotAsked;
    QKeychain::Error error = QKeychain::NoError;
    QString error_string;
    QString text;
};

class QtKeychainStore : public CredentialStore {
public:
    Result read(const QString &service, const QString &account, LateAnswer late) override {
        auto *job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        const Answer answer = run(job, [late = std::move(late)](const Answer &after_all) {
            if (late) late(read_result(after_all));
        });
        if (answer.state != Answer::State::Finished) return unanswered(answer);
        return read_result(answer);
    }

    Result write(const QString &service, const QString &account, const QString &secret) override {
        auto *job = new QKeychain::WritePasswordJob(service);
        job->setKey(account);
        job->setTextData(secret);
        const Answer answer = run(job);
        if (answer.state != Answer::State::Finished) return unanswered(answer);
        if (answer.error == QKeychain::NoError) return {Status::Ok, {}, {}};
        return failure(answer);
    }

    Result remove(const QString &service, const QString &account) override {
        auto *job = new QKeychain::DeletePasswordJob(service);
        job->setKey(account);
        const Answer answer = run(job);
        if (answer.state != Answer::State::Finished) return unanswered(answer);
        if (answer.error == QKeychain::NoError || answer.error == QKeychain::EntryNotFound) {
            return {Status::Ok, {}, {}};
        }
        return failure(answer);
    }

private:
    static Result read_result(const Answer &answer) {
        if (answer.error == QKeychain::NoError) return {Status::Ok, answer.text, {}};
        return failure(answer);
    }

    // Starts the job and waits, within the time limit, for its answer. The job
    // deletes itself once it has finished; one that has not answered in time
    // stays alive until it does, since QtKeychain and the system library still
    // hold it, and then hands its answer to `late`.
    static Answer run(QKeychain::Job *job, std::function<void(const Answer &)> late = {}) {
        job->setAutoDelete(true);
        // Never fall back to a plain-text file when no store is reachable: the key
        // stays out of the clear, and the caller hears of the failure.
        job->setInsecureFallback(false);
        if (abandoned_jobs > 0) {
            delete job;  // never started, so nobody else knows it
            return {};  // NotAsked
        }

        QEventLoop loop;
        auto answer = std::make_shared<Answer>();
        QObject::connect(job, &QKeychain::Job::finished, &loop, [answer, &loop](QKeychain::Job *done) {
            *answer = answer_of(done);
            loop.quit();
        });
        QTimer::singleShot(CREDENTIAL_STORE_TIMEOUT_MS, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        job->start();
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (answer->state != Answer::State::Finished) {
            answer->state = Answer::State::TimedOut;
            ++abandoned_jobs;
            // The job lives on this thread, so its late answer comes here too.
            QObject::connect(job, &QKeychain::Job::finished, [late = std::move(late)](QKeychain::Job *done) {
                --abandoned_jobs;
                if (late) late(answer_of(done));
            });
        }
        return *answer;
    }

    static Answer answer_of(QKeychain::Job *done) {
        Answer answer;
        answer.state = Answer::State::Finished;
        answer.error = done->error();
        answer.error_string = done->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done)) answer.text = read->textData();
        return answer;
    }

    static Result unanswered(const Answer &answer) {
        if (answer.state == Answer::State::NotAsked) {
            return {Status::Error, {}, QStringLiteral("the credential store has not answered an earlier request yet")};
        }
        return {Status::Error, {},
                QStringLiteral("the credential store did not answer within %1 s")
                    .arg(CREDENTIAL_STORE_TIMEOUT_MS / 1000)};
    }

    static Result failure(const Answer &answer) {
        if (answer.error == QKeychain::EntryNotFound) return {Status::NotFound, {}, {}};
        QString message = answer.error_string;
        if (message.isEmpty()) message = QStringLiteral("credential store error %1").arg(int(answer.error));
        return {Status::Error, {}, message};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<QtKeychainStore>(); }
