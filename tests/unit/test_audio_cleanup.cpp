// Housekeeping of the recordings folder: the day-old clean-up, the hourly sweep,
// the shutdown clean-up and the delayed removal with its retries.
#include "app/core/audio_cleanup_manager.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/thrown.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

namespace {

const QString LOCKED_MESSAGE =
    QStringLiteral("The process cannot access the file because it is being used by another process.");

// A fixed "now" in whole seconds, and files whose modification time is set relative to it.
struct Folder {
    QTemporaryDir tmp;
    QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);

    QString path() const { return tmp.path(); }
    QString file(const QString &name) const { return tmp.filePath(name); }

    void set_age(const QString &name, qint64 age_sec) const {
        const qint64 t = now.toSecsSinceEpoch() - age_sec;
        timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
        QVERIFY(utimensat(AT_FDCWD, QFile::encodeName(file(name)).constData(), times, 0) == 0);
    }
    void make(const QString &name, qint64 age_sec) const {
        QFile f(file(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("RIFF");
        f.close();
        set_age(name, age_sec);
    }
    void make_dir(const QString &name, qint64 age_sec, bool empty = false) const {
        QVERIFY(QDir(path()).mkdir(name));
        if (!empty) {
            QFile inside(file(name + QStringLiteral("/keep.txt")));
            QVERIFY(inside.open(QIODevice::WriteOnly));
            inside.close();
        }
        set_age(name, age_sec);
    }
    bool has(const QString &name) const { return QFileInfo::exists(file(name)); }
    std::function<QDateTime()> clock() const {
        const QDateTime fixed = now;
        return [fixed] { return fixed; };
    }
};

// Runs the removal attempts at once instead of after their delays, noting the delays.
struct InstantScheduler {
    std::vector<int> delays;
    std::vector<std::function<void()>> queue;
    void attach(AudioCleanupManager &manager) {
        manager.schedule = [this](int delay, std::function<void()> attempt) {
            delays.push_back(delay);
            queue.push_back(std::move(attempt));
        };
    }
    void run_all() {
        while (!queue.empty()) {
            auto next = std::move(queue.front());
            queue.erase(queue.begin());
            next();
        }
    }
};

}  // namespace

class TestAudioCleanup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup_audios_ages_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("survives");
        QTest::newRow("wav exactly a day old") << "rec_1.wav" << qint64(86400) << true;
        QTest::newRow("wav a day and a second old") << "rec_1.wav" << qint64(86401) << false;
        QTest::newRow("opus a day and a second old") << "rec_1.opus" << qint64(86401) << false;
        QTest::newRow("opus exactly a day old") << "rec_1.opus" << qint64(86400) << true;
        QTest::newRow("upper-case WAV two days old") << "REC_1.WAV" << qint64(172800) << false;
        QTest::newRow("upper-case OPUS two days old") << "rec_1.Opus" << qint64(172800) << false;
        QTest::newRow("other extension") << "notes.txt" << qint64(172800) << true;
        QTest::newRow("wav not at the end") << "rec_1.wav.bak" << qint64(172800) << true;
        QTest::newRow("two-hour-old wav") << "rec_1.wav" << qint64(7200) << true;
    }

    void cleanup_audios_ages() {
        QFETCH(QString, name);
        QFETCH(qint64, age);
        QFETCH(bool, survives);
        Folder folder;
        folder.make(name, age);
        CapturedStdout out;
        cleanup_audios(folder.path(), folder.now);
        QCOMPARE(out.finish(), QStringList{});
        QCOMPARE(folder.has(name), survives);
    }

    void cleanup_audios_skips_what_it_cannot_delete() {
        Folder folder;
        folder.make_dir(QStringLiteral("old.wav"), 172800);
        folder.make(QStringLiteral("a.wav"), 172800);
        folder.make(QStringLiteral("z.opus"), 172800);
        CapturedStdout out;
        cleanup_audios(folder.path(), folder.now);
        QCOMPARE(out.finish(), QStringList{});
        QVERIFY(folder.has(QStringLiteral("old.wav/keep.txt")));
        QVERIFY(!folder.has(QStringLiteral("a.wav")));
        QVERIFY(!folder.has(QStringLiteral("z.opus")));
    }

    void cleanup_audios_recreates_a_missing_folder() {
        Folder folder;
        const QString audios = folder.file(QStringLiteral("config/audios"));
        CapturedStdout out;
        cleanup_audios(audios, folder.now);
        QCOMPARE(out.finish(), QStringList{});
        QVERIFY(QFileInfo(audios).isDir());
    }

    void cleanup_audios_reports_a_folder_it_cannot_make() {
        Folder folder;
        folder.make(QStringLiteral("blocker"), 0);
        CapturedStdout out;
        cleanup_audios(folder.file(QStringLiteral("blocker/audios")), folder.now);
        const QStringList lines = out.finish();
        QCOMPARE(lines.size(), qsizetype(1));
        QVERIFY2(lines[0].startsWith(QStringLiteral("Error during audio cleanup: ")), qPrintable(lines[0]));
        QVERIFY(QFileInfo(folder.file(QStringLiteral("blocker"))).isFile());
    }

    void sweep_ages_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("case_sensitive");
        QTest::addColumn<bool>("survives");
        QTest::newRow("exactly an hour old") << "rec_1.wav" << qint64(3600) << true << true;
        QTest::newRow("an hour and a second old") << "rec_1.wav" << qint64(3601) << true << false;
        QTest::newRow("two-hour-old opus") << "rec_1.opus" << qint64(7200) << true << true;
        QTest::newRow("upper-case WAV, case-sensitive pattern") << "REC_1.WAV" << qint64(172800) << true << true;
        QTest::newRow("upper-case WAV, Windows rule") << "REC_1.WAV" << qint64(172800) << false << false;
        QTest::newRow("hidden name") << ".rec_1.wav" << qint64(7200) << true << true;
    }

    void sweep_ages() {
        QFETCH(QString, name);
        QFETCH(qint64, age);
        QFETCH(bool, case_sensitive);
        QFETCH(bool, survives);
        Folder folder;
        folder.make(name, age);
        CapturedStdout out;
        AudioCleanupManager::_sweep(folder.path(), folder.clock(), case_sensitive);
        const QStringList lines = out.finish();
        QCOMPARE(folder.has(name), survives);
        const QStringList expected =
            survives ? QStringList{"DEBUG: Starting periodic audio folder cleanup...",
                                   "DEBUG: Periodic cleanup completed - no old files to remove"}
                     : QStringList{"DEBUG: Starting periodic audio folder cleanup...",
                                   "DEBUG: Cleaned up old audio file: " + name,
                                   "DEBUG: Periodic cleanup completed - removed 1 old audio files"};
        QCOMPARE(lines, expected);
    }

    void sweep_counts_what_it_removed() {
        Folder folder;
        for (const char *name : {"rec_1.wav", "rec_2.wav", "rec_3.wav"}) folder.make(QString::fromUtf8(name), 7200);
        folder.make(QStringLiteral("rec_4.wav"), 60);
        CapturedStdout out;
        AudioCleanupManager::_sweep(folder.path(), folder.clock(), true);
        QStringList lines = out.finish();
        QCOMPARE(lines.size(), qsizetype(5));
        QCOMPARE(lines.takeFirst(), QStringLiteral("DEBUG: Starting periodic audio folder cleanup..."));
        QCOMPARE(lines.takeLast(), QStringLiteral("DEBUG: Periodic cleanup completed - removed 3 old audio files"));
        lines.sort();
        QCOMPARE(lines, (QStringList{"DEBUG: Cleaned up old audio file: rec_1.wav",
                                     "DEBUG: Cleaned up old audio file: rec_2.wav",
                                     "DEBUG: Cleaned up old audio file: rec_3.wav"}));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"rec_4.wav"});
    }

    void sweep_of_a_missing_folder_says_nothing() {
        Folder folder;
        CapturedStdout out;
        AudioCleanupManager::_sweep(folder.file(QStringLiteral("gone")), folder.clock(), true);
        QCOMPARE(out.finish(), QStringList{});
        QVERIFY(!folder.has(QStringLiteral("gone")));
    }

    void sweep_reports_entries_it_cannot_handle_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a folder named like a recording") << "folder";
        QTest::newRow("an empty folder named like a recording") << "empty folder";
        QTest::newRow("a file deleted under the sweep") << "vanishing file";
    }

    void sweep_reports_entries_it_cannot_handle() {
        QFETCH(QString, kind);
        const bool vanishes = kind == QStringLiteral("vanishing file");
        Folder folder;
        const QString odd = QStringLiteral("odd.wav");
        if (vanishes) {
            folder.make(odd, 7200);
        } else {
            folder.make_dir(odd, 7200, kind == QStringLiteral("empty folder"));
        }
        folder.make(QStringLiteral("rec_1.wav"), 7200);
        folder.make(QStringLiteral("notes.txt"), 7200);
        folder.make(QStringLiteral("rec_2.opus"), 7200);
        CapturedStdout out;
        AudioCleanupManager::_sweep(folder.path(), folder.clock(), true, [&](const QString &name) {
            if (vanishes && name == odd) QFile::remove(folder.file(odd));
        });
        const QStringList lines = out.finish();
        QCOMPARE(lines.filter(QStringLiteral("DEBUG: Error cleaning up odd.wav: ")).size(), qsizetype(1));
        QVERIFY(lines.contains(QStringLiteral("DEBUG: Cleaned up old audio file: rec_1.wav")));
        QCOMPARE(lines.last(), QStringLiteral("DEBUG: Periodic cleanup completed - removed 1 old audio files"));
        // Nothing else in the folder was touched.
        QVERIFY(folder.has(QStringLiteral("notes.txt")));
        QVERIFY(folder.has(QStringLiteral("rec_2.opus")));
        if (!vanishes) QVERIFY(QFileInfo(folder.file(odd)).isDir());
    }

    void periodic_sweep_runs_on_its_own_thread() {
        Folder folder;
        folder.make(QStringLiteral("rec_1.wav"), 7200);
        AudioCleanupManager manager(folder.path());
        QCOMPARE(manager.audio_folder, folder.path());
        QVERIFY(manager.cleanup_timer.isActive());
        QCOMPARE(manager.cleanup_timer.interval(), 1800000);
        QVERIFY(!manager.cleanup_timer.isSingleShot());

        auto seen = std::make_shared<std::pair<std::mutex, std::thread::id>>();
        const QDateTime now = folder.now;
        manager.clock = [seen, now] {
            std::lock_guard<std::mutex> guard(seen->first);
            seen->second = std::this_thread::get_id();
            return now;
        };
        CapturedStdout out;
        manager.cleanup_timer.setInterval(10);
        QTRY_VERIFY_WITH_TIMEOUT(out.peek().contains(QStringLiteral("Periodic cleanup completed")), 5000);
        manager.stop_periodic_cleanup();
        QVERIFY(!manager.cleanup_timer.isActive());
        QTRY_VERIFY(!folder.has(QStringLiteral("rec_1.wav")));
        std::lock_guard<std::mutex> guard(seen->first);
        QVERIFY(seen->second != std::thread::id());
        QVERIFY(seen->second != std::this_thread::get_id());
    }

    void cleanup_all_files_removes_every_wav() {
        Folder folder;
        folder.make(QStringLiteral("rec_1.wav"), 0);
        folder.make(QStringLiteral("rec_2.wav"), 5);
        folder.make(QStringLiteral("rec_3.opus"), 0);
        folder.make(QStringLiteral("notes.txt"), 0);
        folder.make_dir(QStringLiteral("dir.wav"), 0);
        AudioCleanupManager manager(folder.path());
        CapturedStdout out;
        manager.cleanup_all_files();
        QCOMPARE(out.finish(), QStringList{"DEBUG: Shutdown cleanup - removed 2 audio files"});
        QVERIFY(!folder.has(QStringLiteral("rec_1.wav")));
        QVERIFY(!folder.has(QStringLiteral("rec_2.wav")));
        QVERIFY(folder.has(QStringLiteral("rec_3.opus")));
        QVERIFY(folder.has(QStringLiteral("notes.txt")));
        QVERIFY(folder.has(QStringLiteral("dir.wav/keep.txt")));
    }

    void cleanup_all_files_quiet_when_nothing_to_do() {
        Folder folder;
        folder.make(QStringLiteral("notes.txt"), 0);
        AudioCleanupManager present(folder.path());
        AudioCleanupManager missing(folder.file(QStringLiteral("gone")));
        CapturedStdout out;
        present.cleanup_all_files();
        missing.cleanup_all_files();
        QCOMPARE(out.finish(), QStringList{});
        QVERIFY(!folder.has(QStringLiteral("gone")));
    }

    void remove_file_async_ignores_nothing_to_remove_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty path") << QString();
        QTest::newRow("missing file") << QStringLiteral("missing.wav");
    }

    void remove_file_async_ignores_nothing_to_remove() {
        QFETCH(QString, name);
        Folder folder;
        AudioCleanupManager manager(folder.path());
        InstantScheduler scheduler;
        scheduler.attach(manager);
        CapturedStdout out;
        manager.remove_file_async(name.isEmpty() ? QString() : folder.file(name));
        QCOMPARE(out.finish(), QStringList{});
        QVERIFY(scheduler.delays.empty());
    }

    void remove_file_async_retries_while_locked_data() {
        QTest::addColumn<int>("locked_attempts");
        QTest::addColumn<QString>("other_error");  // a failure that is not a sharing violation
        QTest::addColumn<std::vector<int>>("delays");
        QTest::addColumn<bool>("removed");
        QTest::newRow("free at once") << 0 << QString() << std::vector<int>{1000} << true;
        QTest::newRow("locked twice") << 2 << QString() << std::vector<int>{1000, 500, 1000} << true;
        QTest::newRow("locked for good") << 5 << QString() << std::vector<int>{1000, 500, 1000, 2000, 4000} << false;
        QTest::newRow("another failure ends at once")
            << 0 << QStringLiteral("Permission denied") << std::vector<int>{1000} << false;
    }

    void remove_file_async_retries_while_locked() {
        QFETCH(int, locked_attempts);
        QFETCH(QString, other_error);
        QFETCH(std::vector<int>, delays);
        QFETCH(bool, removed);
        Folder folder;
        folder.make(QStringLiteral("rec_1.wav"), 0);
        const QString path = folder.file(QStringLiteral("rec_1.wav"));
        AudioCleanupManager manager(folder.path());
        InstantScheduler scheduler;
        scheduler.attach(manager);
        int attempts = 0;
        manager.remove_file = [&](const QString &p) {
            ++attempts;
            if (!other_error.isEmpty()) throw std::runtime_error(other_error.toStdString());
            if (attempts <= locked_attempts) throw std::runtime_error(LOCKED_MESSAGE.toStdString());
            AudioCleanupManager::_remove_one_file(p);
        };

        CapturedStdout out;
        manager.remove_file_async(path);
        scheduler.run_all();
        const QStringList lines = out.finish();
        QCOMPARE(scheduler.delays, delays);
        QCOMPARE(folder.has(QStringLiteral("rec_1.wav")), !removed);

        QStringList expected;
        const int last = int(delays.size());
        for (int a = 1; a <= last; ++a) {
            expected << QStringLiteral("DEBUG: Removing audio file asynchronously: %1 (attempt %2)").arg(path).arg(a);
            if (a < last) {
                expected << QStringLiteral("DEBUG: File locked, retrying in %1ms (attempt %2/5): %3")
                                .arg(delays[size_t(a)])
                                .arg(a)
                                .arg(path);
            }
        }
        if (removed) {
            expected << QStringLiteral("DEBUG: Successfully removed: ") + path;
        } else {
            expected << QStringLiteral("DEBUG: Error removing file %1 after %2 attempts: %3")
                            .arg(path)
                            .arg(last)
                            .arg(other_error.isEmpty() ? LOCKED_MESSAGE : other_error);
        }
        QCOMPARE(lines, expected);
    }

    void remove_file_async_notices_a_file_already_gone() {
        Folder folder;
        folder.make(QStringLiteral("rec_1.wav"), 0);
        const QString path = folder.file(QStringLiteral("rec_1.wav"));
        AudioCleanupManager manager(folder.path());
        InstantScheduler scheduler;
        scheduler.attach(manager);
        manager.remove_file_async(path);
        QFile::remove(path);
        CapturedStdout out;
        scheduler.run_all();
        QCOMPARE(out.finish(), QStringList{"DEBUG: File no longer exists: " + path});
    }

    void remove_file_async_uses_timers_by_default() {
        Folder folder;
        folder.make(QStringLiteral("rec_1.wav"), 0);
        AudioCleanupManager manager(folder.path());
        manager.first_removal_delay_ms = 20;
        manager.remove_file_async(folder.file(QStringLiteral("rec_1.wav")));
        QVERIFY(folder.has(QStringLiteral("rec_1.wav")));  // not removed before the delay
        QTRY_VERIFY_WITH_TIMEOUT(!folder.has(QStringLiteral("rec_1.wav")), 5000);
    }

    void real_failures_are_not_sharing_violations() {
        Folder folder;
        folder.make_dir(QStringLiteral("dir.wav"), 0);
        const QString message = thrown_message<std::exception>([&] {
                                    AudioCleanupManager::_remove_one_file(folder.file(QStringLiteral("dir.wav")));
                                }).value_or(QString());
        QVERIFY(!message.isEmpty());
        QVERIFY(!AudioCleanupManager::_is_sharing_violation(message));
        QVERIFY(AudioCleanupManager::_is_sharing_violation(LOCKED_MESSAGE));
    }
};

QTEST_GUILESS_MAIN(TestAudioCleanup)
#include "test_audio_cleanup.moc"
