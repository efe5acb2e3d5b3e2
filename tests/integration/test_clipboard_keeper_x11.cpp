// The clipboard keeper on a real X server: another application owns the
// clipboard with several formats, a transcript is pasted into a real X text
// window, and afterwards the clipboard offers every format again with the
// same bytes; the restore waits for the window to fetch the transcript.

#include "app/core/clipboard_keeper.h"
#include "app/core/delivery.h"
#include "app/core/recent_transcripts.h"
#include "app/core/settings_manager.h"
#include "app/main.h"
#include "app/platform/keystroke_sender.h"
#include "support/active_window_watch.h"
#include "support/desktop_driver.h"
#include "support/window_fixture.h"
#include "support/x11_tools.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "test_paths.h"

namespace {

using Formats = QList<std::pair<QString, QByteArray>>;

QByteArray small_png() {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 90));
    image.setPixel(1, 1, qRgb(0, 255, 0));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Reads one format of the clipboard as another program does, through xclip,
// while this test's event loop serves the clipboard when we own it. No value
// when the clipboard does not give it.
std::optional<QByteArray> clipboard_format(const QString &format) {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-o", "-selection", "clipboard", "-t", format});
    if (!xclip.waitForStarted(5000)) return std::nullopt;
    if (!QTest::qWaitFor([&] { return xclip.state() == QProcess::NotRunning; }, 10000)) {
        xclip.kill();
        xclip.waitForFinished();
        return std::nullopt;
    }
    if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0) return std::nullopt;
    return xclip.readAllStandardOutput();
}

// Another application's copy: owns the clipboard with `formats` until it goes.
class OtherOwner {
public:
    QString start(const QString &dir, const Formats &formats) {
        QStringList arguments;
        for (const auto &[format, bytes] : formats) {
            const QString path = QDir(dir).filePath(QString::number(qHash(format)));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return "cannot write " + path;
            arguments << format + QLatin1Char('=') + path;
        }
        _process.start(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/clipboard_owner"), arguments);
        if (!_process.waitForStarted(5000)) return QStringLiteral("the owner did not start");
        if (!QTest::qWaitFor([&] { return _process.canReadLine(); }, 10000))
            return QStringLiteral("the owner did not take the clipboard");
        return QString();
    }
    ~OtherOwner() {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(5000)) _process.kill();
    }

private:
    QProcess _process;
};

}  // namespace

class TestClipboardKeeperX11 : public QObject {
    Q_OBJECT
private:
    QTemporaryDir _dir;
    std::unique_ptr<ActiveWindowWatch> _focus;
    std::unique_ptr<ProgramProcess> _target;
    XWindow _target_window;
    QString _target_file;

    QString target_text() const {
        QFile file(_target_file);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The text window takes the keyboard and is emptied.
    bool focus_empty_target() {
        if (!click_at(_target_window.geometry.center()) || !_focus->wait_for(_target_window.id, 5000)) return false;
        if (!xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"})) return false;
        return QTest::qWaitFor([&] { return target_text().isEmpty(); }, 5000);
    }

    // Our transcript onto the clipboard and its paste keys into the window,
    // as the delivery sends them.
    void paste_transcript(ClipboardKeeper &keeper, const QString &transcript) {
        QGuiApplication::clipboard()->setText(transcript);
        system_keystroke_sender()->send_chord({"ctrl", "v"});
        keeper.restore_after_fetch();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _focus = std::make_unique<ActiveWindowWatch>();
        QVERIFY2(_focus->ok(), "no window manager; run inside scripts/headless-session.sh");
        _target_file = _dir.filePath(QStringLiteral("target.txt"));
        _target = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/text_target"),
                                                   QStringList{"Keeper target", _target_file},
                                                   QProcessEnvironment::systemEnvironment());
        QVERIFY(_target->start());
        const auto window = find_window(QStringLiteral("^Keeper target$"), 15000);
        QVERIFY(window);
        _target_window = *window;
    }

    // What the other application offered comes back, every format with its
    // bytes, and only after the window took the transcript.
    void every_format_comes_back_after_the_fetch_data() {
        QTest::addColumn<Formats>("formats");
        QTest::newRow("text, HTML and a PNG image")
            << Formats{{"text/plain", QStringLiteral("old words, caf\u00e9").toUtf8()},
                       {"text/html", QByteArray("<p>old <b>words</b></p>")},
                       {"image/png", small_png()}};
        QTest::newRow("an image alone") << Formats{{"image/png", small_png()}};
        QTest::newRow("an empty clipboard stays empty") << Formats{};
    }

    void every_format_comes_back_after_the_fetch() {
        QFETCH(Formats, formats);
        QVERIFY(focus_empty_target());
        QGuiApplication::clipboard()->clear();
        std::unique_ptr<OtherOwner> owner;
        if (!formats.isEmpty()) {
            owner = std::make_unique<OtherOwner>();
            const QString started = owner->start(_dir.path(), formats);
            QVERIFY2(started.isEmpty(), qPrintable(started));
        }
        ClipboardKeeper keeper(this);
        keeper.fetch_wait_ms = 20000;  // so a restore without the fetch shows as a failure
        QVERIFY2(keeper.take_snapshot(), qPrintable(keeper.why_not()));
        QSignalSpy restored(&keeper, &ClipboardKeeper::restored);

        const QString transcript = QStringLiteral("The dictated transcript.");
        QElapsedTimer timer;
        timer.start();
        paste_transcript(keeper, transcript);
        QVERIFY(restored.wait(10000));
        QVERIFY2(timer.elapsed() < 10000, "restored by the wait, not by the fetch");
        // The window has the transcript, not the old contents.
        QTRY_COMPARE(target_text(), transcript);
        owner.reset();  // whatever comes now comes from us

        for (const auto &[format, bytes] : formats) {
            const auto now = clipboard_format(format);
            QVERIFY2(now, qPrintable(format + QStringLiteral(" is not offered")));
            QVERIFY2(*now == bytes, qPrintable(format + QStringLiteral(" has other bytes")));
        }
        if (formats.isEmpty()) QVERIFY2(!clipboard_format(QStringLiteral("TARGETS")), "the empty clipboard holds something");
    }

    // The whole way, through the delivery of a finished dictation: with the
    // option on, the other application's copy is back once the transcript
    // was pasted; off, the transcript stays on the clipboard as it always
    // did. Either way the recent transcripts hold it.
    void delivery_restores_only_when_asked_data() {
        QTest::addColumn<bool>("restore");
        QTest::newRow("option on") << true;
        QTest::newRow("option off") << false;
    }

    void delivery_restores_only_when_asked() {
        QFETCH(bool, restore);
        QVERIFY(focus_empty_target());
        const Formats formats{{"text/plain", QByteArray("old words")}, {"text/html", QByteArray("<i>old</i>")}};
        auto owner = std::make_unique<OtherOwner>();
        const QString started = owner->start(_dir.path(), formats);
        QVERIFY2(started.isEmpty(), qPrintable(started));

        WindowFixture f;
        DictationWindow &w = *f.window;
        w.delivery->keystroke_sender = system_keystroke_sender();
        w.delivery->clipboard_writer = write_system_clipboard;
        w.settings->restore_clipboard = restore;
        const QString transcript = QStringLiteral("Dictated into the text window.");
        f.record_and_stop();
        f.worker->release("success", transcript);
        QTRY_COMPARE_WITH_TIMEOUT(target_text(), transcript, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!w.delivery->busy(), 10000);
        owner.reset();

        if (restore) {
            for (const auto &[format, bytes] : formats) QCOMPARE(clipboard_format(format), std::optional(bytes));
        } else {
            QCOMPARE(clipboard_format(QStringLiteral("UTF8_STRING")), std::optional(transcript.toUtf8()));
        }
        QVERIFY(!w.recent_transcripts->entries().isEmpty());
        QCOMPARE(w.recent_transcripts->entries().front().text, transcript);
    }

    // Only a request for the contents counts: a program that merely asks which
    // formats there are (as clipboard managers and menus do) has not pasted.
    void a_list_of_formats_is_no_fetch() {
        QGuiApplication::clipboard()->setText(QStringLiteral("old"));
        ClipboardKeeper keeper(this);
        keeper.fetch_wait_ms = 20000;
        QVERIFY(keeper.take_snapshot());
        QGuiApplication::clipboard()->setText(QStringLiteral("transcript"));
        keeper.restore_after_fetch();
        QVERIFY(clipboard_format(QStringLiteral("TARGETS")));
        QTest::qWait(100);
        QVERIFY2(keeper.restore_pending(), "restored after a request for the list of formats");
        QCOMPARE(clipboard_format(QStringLiteral("UTF8_STRING")), QByteArray("transcript"));
        QTRY_VERIFY(!keeper.restore_pending());
        QCOMPARE(clipboard_format(QStringLiteral("UTF8_STRING")), QByteArray("old"));
    }

    // Nothing fetches the transcript (the window took no paste): the old
    // contents come back after the bounded wait, not before.
    void without_a_fetch_the_wait_runs_out() {
        QGuiApplication::clipboard()->setText(QStringLiteral("old"));
        ClipboardKeeper keeper(this);
        keeper.fetch_wait_ms = 600;
        QVERIFY(keeper.take_snapshot());
        QGuiApplication::clipboard()->setText(QStringLiteral("transcript"));
        QElapsedTimer timer;
        timer.start();
        QSignalSpy restored(&keeper, &ClipboardKeeper::restored);
        keeper.restore_after_fetch();
        QVERIFY(restored.wait(5000));
        QVERIFY2(timer.elapsed() >= 550, qPrintable(QStringLiteral("restored after %1 ms").arg(timer.elapsed())));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("old"));
    }

    // More than the bound: nothing is kept, and the transcript stays.
    void a_clipboard_over_the_bound_is_not_kept() {
        QGuiApplication::clipboard()->setText(QString(64, QLatin1Char('x')));
        ClipboardKeeper keeper(this);
        keeper.snapshot_limit_bytes = 32;
        keeper.fetch_wait_ms = 200;
        QVERIFY(!keeper.take_snapshot());
        QVERIFY2(keeper.why_not().contains(QStringLiteral("more than 32 bytes")), qPrintable(keeper.why_not()));
        QGuiApplication::clipboard()->setText(QStringLiteral("transcript"));
        keeper.restore_after_fetch();
        QVERIFY(!keeper.restore_pending());
        QTest::qWait(300);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("transcript"));
    }
};

QTEST_MAIN(TestClipboardKeeperX11)
#include "test_clipboard_keeper_x11.moc"
