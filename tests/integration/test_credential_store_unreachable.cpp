// The credential store when D-Bus knows a Secret Service that never answers: a
// private session bus on which org.freedesktop.secrets can be activated, by a
// program that never takes the name, so every request waits for an activation
// that does not come (the bus would give up only after half a minute). The real
// QtKeychain and libsecret talk to it. GLib keeps one session bus connection
// per process, so this is a program of its own that points
// DBUS_SESSION_BUS_ADDRESS at its bus before anything talks D-Bus. For the
// last test the name is served after all, by gnome-keyring's real Secret
// Service, started only after a delay longer than the store's bound.
#include "app/core/settings_manager.h"
#include "app/core/toggle_switch.h"
#include "app/main.h"
#include "app/platform/credential_store.h"
#include "app/utils/constants.h"
#include "support/message_boxes.h"
#include "support/private_session_bus.h"
#include "support/settings_dialog_driver.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdio>

namespace {

const QString TIMED_OUT = QStringLiteral("the credential store did not answer within 3 s");
const QString STILL_WAITING = QStringLiteral("the credential store has not answered an earlier request yet");
// Room for building the window and its 100 ms deferred start on a busy machine.
constexpr int START_SLACK_MS = 2500;

// A private bus (support/private_session_bus.h) whose only activatable name is
// org.freedesktop.secrets, started by a script that notes its pid and sleeps,
// or, once asked, starts a keyring daemon after a delay.
class SilentSecretService {
public:
    bool start() {
        if (!_bus.start()) return false;
        stay_silent();
        return true;
    }

    QByteArray address() const { return _bus.address(); }

    // The program the bus started for the name, or 0 while it started none.
    qint64 activated_pid() const {
        QFile file(pid_file());
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }

    // Ends the activated program, so the bus reports the activation as failed.
    void end_activation() {
        if (const qint64 pid = activated_pid(); pid > 0) ::kill(pid_t(pid), SIGTERM);
        QFile::remove(pid_file());
    }

    // What the next activation starts: a program that never takes the name...
    void stay_silent() { write_script("exec sleep 60"); }

    // ...or gnome-keyring's Secret Service, `delay_s` seconds after it was asked
    // for.
    void serve_after(int delay_s) { write_script("sleep " + QByteArray::number(delay_s) + "\n" + _bus.keyring_script()); }

    // Whether a program on the bus holds the name now.
    static bool name_served() {
        QProcess ask;
        ask.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                   QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                   QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                   QStringLiteral("string:org.freedesktop.secrets")});
        return ask.waitForFinished(5000) && ask.readAllStandardOutput().contains("boolean true");
    }

    ~SilentSecretService() { end_activation(); }

private:
    QString pid_file() const { return _bus.file_path(QStringLiteral("activated.pid")); }

    void write_script(const QByteArray &rest) {
        _bus.add_service(QStringLiteral("org.freedesktop.secrets"),
                         "echo $$ > " + QFile::encodeName(pid_file()) + "\n" + rest + "\n");
    }

    PrivateSessionBus _bus;
};

}  // namespace

class TestCredentialStoreUnreachable : public QObject {
    Q_OBJECT
    SilentSecretService *_bus;
    QTemporaryDir home;

    // Each test sets up the store's queue it needs, so any of them runs alone.

    // Leaves a request unanswered: one is already waiting, or a new one is
    // made and given up on at the bound.
    bool a_request_unanswered() {
        const CredentialStore::Result result = system_credential_store()->read(APP_NAME, QStringLiteral("api_key"));
        return result.error == STILL_WAITING || result.error == TIMED_OUT;
    }

    // Lets every request end: the activations they wait for are ended as they
    // start, so the bus reports each as failed, and a request that ends that way
    // within the bound shows that nothing waits any more.
    bool no_request_unanswered() {
        QTimer ender;
        QObject::connect(&ender, &QTimer::timeout, [this] { _bus->end_activation(); });
        ender.start(20);
        const std::shared_ptr<CredentialStore> store = system_credential_store();
        QElapsedTimer clock;
        clock.start();
        // The store's own wait runs an event loop, in which the timer fires.
        while (clock.elapsed() < 30000) {
            const CredentialStore::Result result = store->read(APP_NAME, QStringLiteral("api_key"));
            if (result.error != STILL_WAITING && result.error != TIMED_OUT) return true;
            QTest::qWait(50);
        }
        return false;
    }

public:
    explicit TestCredentialStoreUnreachable(SilentSecretService *bus) : _bus(bus) {}

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
    }

    void init() {
        QFile::remove(config_path());
        QFile::remove(QDir(CONFIG_DIR()).filePath(QStringLiteral("api_key.json")));
    }

    // The first request after every earlier one has ended: the window's start
    // waits for it no longer than the bound, and keeps what the files say.
    void window_shows_on_time_with_the_saved_settings() {
        QVERIFY(no_request_unanswered());
        QVERIFY(write_config({{"language", "Greek"}, {"enhance_mode", true}}));
        write_text_file(QDir(CONFIG_DIR()).filePath(QStringLiteral("api_key.json")), R"({"api_key": "legacy-key"})");
        QElapsedTimer clock;
        clock.start();
        WindowFixture f(system_credential_store());
        const qint64 shown_ms = clock.elapsed();
        QVERIFY(f.window->isVisible());
        QVERIFY2(shown_ms < CREDENTIAL_STORE_TIMEOUT_MS + START_SLACK_MS, qPrintable(QString::number(shown_ms)));
        // It did wait for the Secret Service to be started.
        QVERIFY(_bus->activated_pid() > 0);
        qInfo("window shown after %lld ms", shown_ms);

        const SettingsManager &s = *f.window->settings;
        QCOMPARE(s.language, QStringLiteral("Greek"));
        QVERIFY(s.enhance_mode);
        QCOMPARE(s.api_key, QStringLiteral("legacy-key"));
        QCOMPARE(s.credential_store_error, TIMED_OUT);
    }

    // While that request is unanswered, the store's queue is stuck behind it.
    void later_calls_fail_at_once_while_a_request_is_unanswered() {
        QVERIFY(a_request_unanswered());
        const std::shared_ptr<CredentialStore> store = system_credential_store();
        QElapsedTimer clock;
        clock.start();
        const CredentialStore::Result results[] = {
            store->read(APP_NAME, QStringLiteral("api_key")),
            store->write(APP_NAME, QStringLiteral("api_key"), QStringLiteral("secret")),
            store->remove(APP_NAME, QStringLiteral("api_key")),
        };
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        for (const CredentialStore::Result &result : results) {
            QCOMPARE(int(result.status), int(CredentialStore::Status::Error));
            QCOMPARE(result.error, STILL_WAITING);
        }
    }

    void api_key_warning_says_the_store_is_not_available() {
        QVERIFY(a_request_unanswered());
        WindowFixture f(system_credential_store());
        DictationWindow &w = *f.window;
        QVERIFY(w.settings->api_key.isEmpty());
        MessageBoxRecorder boxes;
        click(w.record_btn);
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("API Key"));
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("Please set API key in settings.\n\n"
                                                     "The credential store is not available: ") +
                                          STILL_WAITING);
        QVERIFY(!w.is_recording);
    }

    void apply_says_the_key_could_not_be_stored() {
        QVERIFY(a_request_unanswered());
        WindowFixture f(system_credential_store());
        DictationWindow &w = *f.window;
        MessageBoxRecorder boxes;
        const SettingsRun run = run_settings_dialog(w, [&](QDialog *d) {
            auto *key_field = child<QLineEdit>(d, "inputField");
            click(key_field);
            QTest::keyClicks(key_field, QStringLiteral("typed-key"));
            click(child<QPushButton>(d, "okButton"));
            QCOMPARE(boxes.boxes.size(), size_t(1));
            QVERIFY(d->isVisible());
            QCOMPARE(key_field->text(), QStringLiteral("typed-key"));
            click(child<QPushButton>(d, "cancelButton"));
        });
        QVERIFY(run.opened);
        QCOMPARE(run.result, int(QDialog::Rejected));
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("API Key"));
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("The API key could not be stored: %1\n\nNo setting was changed.")
                                          .arg(STILL_WAITING));
        QVERIFY(!boxes.boxes[0].text.contains(QStringLiteral("typed-key")));
        QVERIFY(w.settings->api_key.isEmpty());
    }

    // The key field is empty only because the store could not be read: an
    // Apply of another setting goes through and asks nothing of the store.
    // (Asked, the unanswered request would refuse it, and nothing would apply.)
    void apply_with_an_unread_key_leaves_the_store_alone() {
        QVERIFY(a_request_unanswered());
        WindowFixture f(system_credential_store());
        DictationWindow &w = *f.window;
        QVERIFY(w.settings->api_key.isEmpty());
        QVERIFY(w.settings->api_key_unread);
        MessageBoxRecorder boxes;
        const SettingsRun run = run_settings_dialog(w, [&](QDialog *d) {
            QCOMPARE(child<QLineEdit>(d, "inputField")->text(), QString());
            click(switch_for(d, QStringLiteral("enhance_mode")));
            click(child<QPushButton>(d, "okButton"));
        });
        QVERIFY(run.opened);
        QCOMPARE(run.result, int(QDialog::Accepted));
        QCOMPARE(boxes.boxes.size(), size_t(0));
        QVERIFY(w.settings->enhance_mode);
        QCOMPARE(read_config().value("enhance_mode").toBool(), true);
    }

    // The request that was given up on ends once the bus reports the activation
    // as failed; it was left alive for that (libsecret calls back into it), and
    // then the store is asked anew. (libsecret may try the activation more than
    // once within one request, so each attempt is ended.)
    void an_abandoned_request_finishes_in_the_background() {
        QVERIFY(a_request_unanswered());
        QVERIFY(_bus->activated_pid() > 0);
        const std::shared_ptr<CredentialStore> store = system_credential_store();
        // (Not QTRY: it evaluates its condition once more at the end, and each
        // evaluation here is a request of its own.)
        CredentialStore::Result result;
        QElapsedTimer clock;
        clock.start();
        do {
            _bus->end_activation();
            QTest::qWait(50);
            result = store->read(APP_NAME, QStringLiteral("api_key"));
        } while (result.error == STILL_WAITING && clock.elapsed() < 20000);
        // A new request, waiting in its turn for an activation of its own.
        QCOMPARE(result.error, TIMED_OUT);
        QVERIFY(_bus->activated_pid() > 0);
    }

    // A keyring that answers only after the bound (one locked at login, whose
    // unlock takes its time): the window starts without the key, and the
    // answer to the read given up on brings it once it comes.
    void a_late_answer_brings_the_stored_key() {
        QVERIFY(no_request_unanswered());
        // The key is in the keyring, stored there by another program.
        _bus->serve_after(0);
        QProcess store;
        store.start(QStringLiteral("secret-tool"),
                    {QStringLiteral("store"), QStringLiteral("--label=Sonavel"), QStringLiteral("user"),
                     QStringLiteral("api_key"), QStringLiteral("server"), APP_NAME, QStringLiteral("type"),
                     QStringLiteral("plaintext")});
        QVERIFY(store.waitForStarted(5000));
        store.write("stored-late");
        store.closeWriteChannel();
        QVERIFY(store.waitForFinished(20000));
        QCOMPARE(store.exitCode(), 0);
        // The keyring goes, and comes back slowly at the next request.
        _bus->serve_after(5);
        _bus->end_activation();
        // Silent again afterwards, however this ends.
        const auto silence = qScopeGuard([this] {
            _bus->stay_silent();
            _bus->end_activation();
        });
        QTRY_VERIFY_WITH_TIMEOUT(!SilentSecretService::name_served(), 10000);

        WindowFixture f(system_credential_store());
        DictationWindow &w = *f.window;
        QVERIFY(w.settings->api_key.isEmpty());
        QVERIFY(w.settings->api_key_unread);
        QCOMPARE(w.settings->credential_store_error, TIMED_OUT);
        QTRY_COMPARE_WITH_TIMEOUT(w.settings->api_key, QStringLiteral("stored-late"), 15000);
        QVERIFY(!w.settings->api_key_unread);
        QVERIFY(w.settings->credential_store_error.isEmpty());
    }
};

int main(int argc, char **argv) {
    SilentSecretService bus;
    if (!bus.start()) {
        std::fprintf(stderr, "could not start a private dbus-daemon\n");
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address());
    QApplication app(argc, argv);
    TestCredentialStoreUnreachable test(&bus);
    return QTest::qExec(&test, argc, argv);
}

#include "test_credential_store_unreachable.moc"
