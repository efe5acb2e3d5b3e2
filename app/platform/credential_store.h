#pragma once

#include <QString>

#include <functional>
#include <memory>

// The operating system's credential store (Secret Service, Windows Credential
// Manager, macOS Keychain), reduced to the three calls the settings need. Every
// call reports its outcome as a value; none throws.
class CredentialStore {
public:
    enum class Status { Ok, NotFound, Error };
    struct Result {
        Status status = Status::Error;
        QString value;  // the secret, for a successful read
        QString error;  // what went wrong, for Status::Error
    };

    // Receives what a read that timed out comes to once the store answers after
    // all, on the thread that asked.
    using LateAnswer = std::function<void(const Result &)>;

    virtual ~CredentialStore() = default;
    // `late`, if given, hears the answer of a read that timed out, should one come.
    virtual Result read(const QString &service, const QString &account, LateAnswer late = {}) = 0;
    virtual Result write(const QString &service, const QString &account, const QString &secret) = 0;
    // Removing an entry that is not there is Status::Ok.
    virtual Result remove(const QString &service, const QString &account) = 0;
};

// How long a call waits for the system store. A store that is registered but
// never answers (a Secret Service that D-Bus tries to start and cannot) would
// otherwise hold the caller until the bus gives up, about half a minute.
inline constexpr int CREDENTIAL_STORE_TIMEOUT_MS = 3000;

// The system store through QtKeychain. Calls block until the store answers or
// CREDENTIAL_STORE_TIMEOUT_MS have passed, whichever comes first; a call that
// timed out is Status::Error and its request finishes in the background (a
// read's late answer then goes to its LateAnswer, on the GUI thread). While
// such a request is still unanswered, further calls fail at once: the store
// serves one request at a time, so they would only queue up behind it. The
// calls run a local event loop while they wait, so use them on the GUI thread
// only.
std::shared_ptr<CredentialStore> system_credential_store();
