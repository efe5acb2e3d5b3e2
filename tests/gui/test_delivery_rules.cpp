// Delivery by the receiving application's rule, with recorded keystrokes: the
// keys of each paste method, the Enter a rule turns on or off against the
// general setting, the PRIMARY selection for Shift+Insert, and the output mode
// a rule gives the request.

#include "app/core/delivery.h"
#include "app/core/hotkey_manager.h"
#include "app/core/settings_manager.h"
#include "support/captured_stdout.h"
#include "support/fake_credential_store.h"
#include "support/window_fixture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

namespace {

// A delivery outside any window, into an application named by the test.
struct DeliveryScene {
    QWidget pill;
    SettingsManager settings{std::make_shared<FakeCredentialStore>()};
    HotkeyManager hotkeys;
    Delivery delivery{&pill, &settings, &hotkeys};
    RecordingKeystrokes *keys = nullptr;
    QStringList primary;
    QStringList receiver;
    QStringList notices;  // what the person was told

    DeliveryScene() {
        QObject::connect(&delivery, &Delivery::notice, &pill, [this](const QString &text, int) { notices << text; });
        auto sender = std::make_unique<RecordingKeystrokes>();
        keys = sender.get();
        delivery.keystroke_sender = std::move(sender);
        delivery.clipboard_writer = [](const QString &) { return true; };
        delivery.primary_writer = [this](const QString &text) {
            primary << text;
            return true;
        };
        delivery.receiving_application = [this] {
            FocusedApplication app;
            app.names = receiver;
            app.source = QStringLiteral("test");
            return app;
        };
    }

    // Delivers `text` and waits until the clipboard is free again; the keys sent.
    QStringList deliver(const QString &text) {
        QSignalSpy finished(&delivery, &Delivery::finished);
        if (!delivery.copy_to_clipboard(text)) return {"not copied"};
        delivery.schedule_paste();
        if (!finished.wait(5000)) return {"never finished"};
        QStringList sent;
        for (const auto &event : keys->events) sent << event.keys.join('+');
        return sent;
    }
};

}  // namespace

class TestDeliveryRules : public QObject {
    Q_OBJECT
    QTemporaryDir home;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
    }

    void keys_by_rule_data() {
        QTest::addColumn<QStringList>("receiver");
        QTest::addColumn<QByteArray>("own_rules");  // paste_rules as config.json holds them
        QTest::addColumn<bool>("auto_enter");
        QTest::addColumn<QString>("kernel");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<bool>("on_primary");
        QTest::newRow("unknown application") << QStringList{} << QByteArray("[]") << true << "linux"
                                             << QStringList{"ctrl+v", "enter"} << false;
        QTest::newRow("an editor") << QStringList{"gedit", "Gedit"} << QByteArray("[]") << false << "linux"
                                   << QStringList{"ctrl+v"} << false;
        QTest::newRow("kitty") << QStringList{"kitty"} << QByteArray("[]") << false << "linux"
                               << QStringList{"ctrl+shift+v"} << false;
        QTest::newRow("kitty on macOS") << QStringList{"kitty"} << QByteArray("[]") << false << "darwin"
                                        << QStringList{"command+shift+v"} << false;
        QTest::newRow("xterm: PRIMARY and Shift+Insert")
            << QStringList{"xterm", "XTerm"} << QByteArray("[]") << true << "linux"
            << QStringList{"shift+insert", "enter"} << true;
        QTest::newRow("a rule's Enter off beats the setting")
            << QStringList{"kitty"} << QByteArray(R"([{"match": "kit*", "method": "ctrl+shift+v", "enter": "off"}])")
            << true << "linux" << QStringList{"ctrl+shift+v"} << false;
        QTest::newRow("a rule's Enter on beats the setting")
            << QStringList{"Slack"} << QByteArray(R"([{"match": "slack", "enter": "on"}])") << false << "linux"
            << QStringList{"ctrl+v", "enter"} << false;
        QTest::newRow("the user's rule before the built-in one")
            << QStringList{"xterm"} << QByteArray(R"([{"match": "xterm", "method": "ctrl+shift+v"}])") << false
            << "linux" << QStringList{"ctrl+shift+v"} << false;
        QTest::newRow("a built-in rule turned off")
            << QStringList{"xterm"} << QByteArray(R"([{"match": "xterm", "builtin": "off"}])") << false << "linux"
            << QStringList{"ctrl+v"} << false;
    }
    void keys_by_rule() {
        QFETCH(QStringList, receiver);
        QFETCH(QByteArray, own_rules);
        QFETCH(bool, auto_enter);
        QFETCH(QString, kernel);
        QFETCH(QStringList, sent);
        QFETCH(bool, on_primary);
        DeliveryScene scene;
        scene.receiver = receiver;
        scene.settings.auto_enter_after_paste = auto_enter;
        scene.settings.paste_rules =
            paste_rules_from_json(QJsonDocument::fromJson(own_rules).array(), nullptr);
        scene.delivery.kernel_type = kernel;
        const QString text = QStringLiteral("line one\nline two");
        QCOMPARE(scene.deliver(text), sent);
        QCOMPARE(scene.primary, on_primary ? QStringList{text} : QStringList{});
    }

    // Typing where this desktop cannot type: contained, the text waits on
    // the clipboard and the bubble says so; no Enter follows.
    void typing_refused_leaves_the_text_on_the_clipboard() {
        DeliveryScene scene;
        scene.receiver = {"vim"};
        scene.settings.auto_enter_after_paste = true;
        scene.settings.paste_rules.own = {PasteRule{"vim", PasteMethod::Type}};
        CapturedStdout out;
        QCOMPARE(scene.deliver("text"), QStringList{});
        QVERIFY(out.text().contains("DEBUG: Error during paste"));
        QCOMPARE(scene.notices.value(scene.notices.size() - 1), QString("Copied: press Ctrl+V to paste"));
    }

    // A PRIMARY selection that does not take the text: no Shift+Insert, which
    // would paste whatever was selected before.
    void primary_refused_sends_no_shift_insert() {
        DeliveryScene scene;
        scene.receiver = {"xterm"};
        scene.delivery.primary_writer = [](const QString &) { return false; };
        QCOMPARE(scene.deliver("text"), QStringList{});
        QCOMPARE(scene.notices.value(scene.notices.size() - 1), QString("Copied: press Ctrl+V to paste"));
    }

    void request_modes_data() {
        QTest::addColumn<QByteArray>("own_rules");
        QTest::addColumn<bool>("enhance_setting");
        QTest::addColumn<bool>("enhance");
        QTest::addColumn<bool>("json");
        QTest::newRow("no rules: the settings") << QByteArray("[]") << true << true << false;
        QTest::newRow("a rule without a mode: the settings")
            << QByteArray(R"([{"match": "kitty", "method": "type"}])") << true << true << false;
        QTest::newRow("plain") << QByteArray(R"([{"match": "kitty", "mode": "plain"}])") << true << false << false;
        QTest::newRow("enhanced") << QByteArray(R"([{"match": "kit*", "mode": "enhanced"}])") << false << true << false;
        QTest::newRow("json") << QByteArray(R"([{"match": "kitty", "mode": "json"}])") << false << false << true;
        QTest::newRow("another application's rule") << QByteArray(R"([{"match": "vim", "mode": "json"}])") << false
                                                    << false << false;
    }
    void request_modes() {
        QFETCH(QByteArray, own_rules);
        QFETCH(bool, enhance_setting);
        QFETCH(bool, enhance);
        QFETCH(bool, json);
        DeliveryScene scene;
        scene.receiver = {"kitty"};
        scene.settings.enhance_mode = enhance_setting;
        scene.settings.paste_rules = paste_rules_from_json(QJsonDocument::fromJson(own_rules).array(), nullptr);
        const Delivery::RequestModes modes = scene.delivery.request_modes();
        QCOMPARE(modes.enhance, enhance);
        QCOMPARE(modes.json, json);
    }
};

QTEST_MAIN(TestDeliveryRules)
#include "test_delivery_rules.moc"
