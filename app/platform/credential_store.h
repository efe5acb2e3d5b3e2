#pragma once

#include <QString>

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

    virtual ~CredentialStore() = default;
    virtual Result read(const QString &service, const QString &account) = 0;
    virtual Result write(const QString &service, const QString &account, const QString &secret) = 0;
    // Removing an entry that is not there is Status::Ok.
    virtual Result remove(const QString &service, const QString &account) = 0;
};

// The system store through QtKeychain. Calls block until the store answers; they
// run a local event loop while they wait, so call them on the GUI thread only.
std::shared_ptr<CredentialStore> system_credential_store();
