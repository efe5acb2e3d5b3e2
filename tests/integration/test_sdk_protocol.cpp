// The fake service checked against Google's official JavaScript SDK: the SDK
// must read the fake's answers as it reads the real service's, and the request
// our own client sends must be the very request the SDK sends.
#include "app/core/transcriber.h"
#include "app/utils/wav_file.h"
#include "fakes/fake_gemini_server.h"
#include "fakes/transcription_fixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include "test_paths.h"

class TestSdkProtocol : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void official_sdk_reads_the_fake_as_the_service() {
        const QString check_dir = QDir(QStringLiteral(SONAVEL_TEST_DATA_DIR "/../fakes/sdk-check")).absolutePath();
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        // A missing tool is a failure, not a skip: without it nothing was checked.
        QVERIFY2(!node.isEmpty(), "node is not installed (scripts/setup.sh --tests installs it)");
        QVERIFY2(QFileInfo::exists(check_dir + "/node_modules/@google/genai/package.json"),
                 qPrintable("the SDK is not installed: run npm ci in " + check_dir));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray wav = encode_wav(1, 16000, 2, ramp_samples(1600));
        const QString wav_path = dir.filePath("check.wav");
        write_file(wav_path, wav);

        FakeGeminiServer server;
        QVERIFY(server.listen());
        server.set_script({FakeAnswer::text("Hello from the fake."), FakeAnswer::blocked_prompt("SAFETY"),
                           FakeAnswer::overloaded(), FakeAnswer::no_content("MAX_TOKENS")});

        QProcess sdk;
        sdk.setWorkingDirectory(check_dir);
        sdk.start(node, {QStringLiteral("check.mjs"), server.base_url(), wav_path});
        QVERIFY2(sdk.waitForStarted(10000), qPrintable(sdk.errorString()));
        QVERIFY2(sdk.waitForFinished(60000), "the SDK check did not end within 60 s");
        const QString errors = QString::fromUtf8(sdk.readAllStandardError());
        QVERIFY2(sdk.exitStatus() == QProcess::NormalExit && sdk.exitCode() == 0, qPrintable(errors));

        QMap<QString, QJsonObject> cases;
        const QList<QByteArray> lines = sdk.readAllStandardOutput().split('\n');
        QVERIFY(lines.contains("sdk-check: done"));
        for (const QByteArray &line : lines) {
            const QJsonObject obj = QJsonDocument::fromJson(line).object();
            if (obj.contains("case")) cases.insert(obj.value("case").toString(), obj);
        }

        QCOMPARE(cases["text"].value("text").toString(), QString("Hello from the fake."));
        QCOMPARE(cases["text"].value("finishReason").toString(), QString("STOP"));
        QCOMPARE(cases["blocked"].value("blockReason").toString(), QString("SAFETY"));
        QCOMPARE(cases["blocked"].value("candidates").toInt(-1), 0);
        QVERIFY(cases["blocked"].value("text").isNull());
        QVERIFY(cases["error"].value("error").toBool());
        QCOMPARE(cases["error"].value("status").toInt(), 503);
        QVERIFY(cases["error"].value("message").toString().contains("The model is overloaded. Please try again later."));
        QCOMPARE(cases["no_content"].value("candidates").toInt(), 1);
        QCOMPARE(cases["no_content"].value("finishReason").toString(), QString("MAX_TOKENS"));
        QVERIFY(cases["no_content"].value("text").isNull());

        // What the SDK sent, as the fake recorded it.
        const QList<RecordedRequest> from_sdk = server.requests();
        QCOMPARE(from_sdk.size(), 4);
        const RecordedRequest sdk_request = from_sdk.first();
        QCOMPARE(sdk_request.path, QString("/v1beta/models/gemini-2.5-flash:generateContent"));
        QCOMPARE(sdk_request.api_key, QByteArray("sdk-check-key"));
        QVERIFY(!sdk_request.key_in_url);
        QCOMPARE(sdk_request.audio, wav);

        // Our client, asked for the same call, must send the same request.
        server.clear_requests();
        server.set_script({FakeAnswer::text("Hello from the fake.")});
        const auto model = model_for(server, "sdk-check-key");
        const GenerateContentResponse ours = model->generate_content(
            {ContentPart::from_text("Transcribe this audio."), ContentPart::from_inline_data("audio/wav", wav)},
            transcription::first_call_config("text/plain", false));
        QCOMPARE(ours.text(), QString("Hello from the fake."));
        const RecordedRequest our_request = server.requests().first();
        QCOMPARE(our_request.path, sdk_request.path);
        QCOMPARE(our_request.query, sdk_request.query);
        QCOMPARE(our_request.api_key, sdk_request.api_key);
        QCOMPARE(our_request.body, sdk_request.body);
    }
};

QTEST_GUILESS_MAIN(TestSdkProtocol)
#include "test_sdk_protocol.moc"
