// ModelManager: when it makes a handle, when it reuses one, and the message
// boxes it shows when it cannot. The boxes are caught by a timer that records
// and closes whatever modal box is up.
#include "app/core/model_manager.h"
#include "app/core/settings_manager.h"
#include "app/platform/credential_store.h"
#include "support/environment.h"
#include "support/fake_credential_store.h"
#include "support/message_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

const QString MISSING_TEXT = QStringLiteral(
    "Please set your Gemini API key in the settings.\n\nYou can get an API key from: https://ai.google.dev/");

}  // namespace

class TestModelManager : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    std::unique_ptr<SettingsManager> settings;
    QWidget window;
    int created = 0;
    QStringList keys_used;

    // The real factory, counted.
    ModelManager::ModelFactory counting_factory() {
        return [this](const QString &key) {
            ++created;
            keys_used.append(key);
            return ModelManager::create_gemini_model(key);
        };
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());  // before the settings folder is first looked up
        qunsetenv("SONAVEL_GEMINI_BASE_URL");
        settings = std::make_unique<SettingsManager>(std::make_shared<FakeCredentialStore>());
    }
    void init() {
        created = 0;
        keys_used.clear();
        settings->api_key.clear();
    }

    void empty_key_shows_the_missing_key_box() {
        ModelManager manager(settings.get());
        manager.set_model_factory(counting_factory());
        MessageBoxRecorder catcher;
        QVERIFY(!manager.ensure_model(&window));
        QCOMPARE(catcher.boxes.size(), size_t(1));
        QCOMPARE(catcher.boxes[0].title, QString("API Key Missing"));
        QCOMPARE(catcher.boxes[0].text, MISSING_TEXT);
        QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(catcher.boxes[0].parent_address, quintptr(&window));
        QCOMPARE(created, 0);
        QVERIFY(!manager.get_model());
        // Nothing was stored, so the next call asks again.
        QVERIFY(!manager.ensure_model(nullptr));
        QCOMPARE(catcher.boxes.size(), size_t(2));
        QCOMPARE(catcher.boxes[1].parent_address, quintptr(0));
    }

    void handle_is_made_once_and_reused_until_reset() {
        ModelManager manager(settings.get());
        manager.set_model_factory(counting_factory());
        MessageBoxRecorder catcher;
        settings->api_key = "first-key";
        QVERIFY(manager.ensure_model(&window));
        const std::shared_ptr<GenerativeModel> first = manager.get_model();
        QVERIFY(first);
        QCOMPARE(first->model_name(), QString("models/gemini-2.5-flash"));
        QCOMPARE(first->default_config().temperature.value(), 0.2);
        QCOMPARE(first->default_config().top_p.value(), 0.95);
        QCOMPARE(first->default_config().top_k.value(), 40);
        QCOMPARE(first->default_config().max_output_tokens.value(), 10000);
        QCOMPARE(first->default_config().response_mime_type.value(), QString("text/plain"));
        QCOMPARE(first->safety_settings().size(), 4);
        QCOMPARE(first->safety_settings()[3].category, QString("HARM_CATEGORY_DANGEROUS_CONTENT"));

        // A changed key is not looked at while a handle exists.
        settings->api_key = "second-key";
        QVERIFY(manager.ensure_model(&window));
        QCOMPARE(manager.get_model(), first);
        QCOMPARE(created, 1);

        manager.reset_model();
        QVERIFY(!manager.get_model());
        QVERIFY(first);  // a worker holding it keeps it
        QVERIFY(manager.ensure_model(&window));
        QCOMPARE(created, 2);
        QCOMPARE(keys_used, QStringList({"first-key", "second-key"}));
        QVERIFY(manager.get_model() != first);
        QVERIFY(catcher.boxes.empty());
    }

    // The retry path asks for the model without looking at the key itself.
    void a_handle_is_not_used_once_the_key_is_gone() {
        ModelManager manager(settings.get());
        manager.set_model_factory(counting_factory());
        MessageBoxRecorder catcher;
        settings->api_key = "first-key";
        QVERIFY(manager.ensure_model(&window));
        QVERIFY(manager.get_model());

        settings->api_key.clear();
        QVERIFY(!manager.ensure_model(&window));
        QVERIFY(!manager.get_model());
        QCOMPARE(catcher.boxes.size(), size_t(1));
        QCOMPARE(catcher.boxes[0].title, QString("API Key Missing"));
        QCOMPARE(catcher.boxes[0].text, MISSING_TEXT);

        // A new key gets a new handle.
        settings->api_key = "second-key";
        QVERIFY(manager.ensure_model(&window));
        QCOMPARE(keys_used, QStringList({"first-key", "second-key"}));
    }

    void failed_creation_shows_the_api_error_box_each_time() {
        ModelManager manager(settings.get());
        manager.set_model_factory([this](const QString &) -> std::shared_ptr<GenerativeModel> {
            ++created;
            throw GeminiError("the service is unreachable");
        });
        MessageBoxRecorder catcher;
        settings->api_key = "some-key";
        QVERIFY(!manager.ensure_model(&window));
        QVERIFY(!manager.get_model());
        QVERIFY(!manager.ensure_model(&window));
        QCOMPARE(created, 2);
        QCOMPARE(catcher.boxes.size(), size_t(2));
        for (const MessageBoxRecorder::Box &box : catcher.boxes) {
            QCOMPARE(box.title, QString("API Error"));
            QCOMPARE(box.text, QString("Failed to initialize Gemini model: the service is unreachable\n\n"
                                       "Please check your API key and internet connection."));
            QCOMPARE(box.icon, QMessageBox::Critical);
        }
    }

    void a_key_the_client_refuses_gives_the_api_error_box() {
        ModelManager manager(settings.get());  // the real factory
        MessageBoxRecorder catcher;
        settings->api_key = "pasted key\n";
        QVERIFY(!manager.ensure_model(&window));
        QCOMPARE(catcher.boxes.size(), size_t(1));
        QCOMPARE(catcher.boxes[0].title, QString("API Error"));
        QCOMPARE(catcher.boxes[0].text,
                 QString("Failed to initialize Gemini model: The API key holds characters that an API key cannot "
                         "contain.\n\nPlease check your API key and internet connection."));
        QVERIFY(!catcher.boxes[0].text.contains("pasted key"));
    }

    void an_unsafe_service_address_gives_the_api_error_box() {
        EnvOverride base_url("SONAVEL_GEMINI_BASE_URL", "http://gemini.example.com");
        ModelManager manager(settings.get());
        MessageBoxRecorder catcher;
        settings->api_key = "good-key";
        QVERIFY(!manager.ensure_model(&window));
        QCOMPARE(catcher.boxes.size(), size_t(1));
        QVERIFY2(catcher.boxes[0].text.contains("must use https"), qPrintable(catcher.boxes[0].text));
    }
};

QTEST_MAIN(TestModelManager)
#include "test_model_manager.moc"
