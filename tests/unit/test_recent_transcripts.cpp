// The recent transcripts: the one-line label the menu shows for each, the
// lines of the history file, and the file itself as the store keeps it (off
// by default, appended, trimmed to the newest 100 in one step, private to its
// owner, read with care, deleted when the option goes off).
#include "app/core/recent_transcripts.h"
#include "support/captured_stdout.h"
#include "support/fifo_ends.h"
#include "support/full_disk.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <optional>

namespace {

QByteArray read_file(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_file(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

QList<QByteArray> lines_of(const QString &path) {
    QList<QByteArray> lines = read_file(path).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// The permission bits of the file itself (not of a link's target).
mode_t mode_of(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

QStringList texts_of(const QList<Transcript> &entries) {
    QStringList texts;
    for (const Transcript &entry : entries) texts << entry.text;
    return texts;
}

// A valid line of the file for `text`, delivered `minute` minutes after 14:00 UTC.
QByteArray stored_line(const QString &text, int minute) {
    return history_line({QDateTime(QDate(2026, 12, 17), QTime(14, minute), Qt::UTC), QStringLiteral("plain"), text});
}

const QString THUMBS_UP_MEDIUM = QStringLiteral("\U0001F44D\U0001F3FD");  // two code points, one emoji
const QString FAMILY = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");  // five code points
const QString FLAG = QStringLiteral("\U0001F1E9\U0001F1EA");  // two regional indicators

}  // namespace

class TestRecentTranscripts : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString path;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(dir.isValid());
        path = dir.filePath(QStringLiteral("history.jsonl"));
    }

    void cleanup() {
        QFile::remove(path);
        QDir(path).removeRecursively();
        QFile::remove(dir.filePath(QStringLiteral("elsewhere.jsonl")));
    }

    void preview_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString a59(59, QLatin1Char('a'));
        QTest::newRow("short") << "Meet me at noon." << "Meet me at noon.";
        QTest::newRow("line breaks of every kind") << "one\r\ntwo\nthree\rfour\u2029five\tsix"
                                                   << "one two three four five six";
        QTest::newRow("white space around") << "\n  Hello there  \n" << "Hello there";
        QTest::newRow("60 exactly") << QString(60, QLatin1Char('x')) << QString(60, QLatin1Char('x'));
        QTest::newRow("61 cut to 60") << QString(61, QLatin1Char('x')) << QString(60, QLatin1Char('x')) + "…";
        QTest::newRow("cut after a word drops the space") << QString(59, QLatin1Char('w')) + " and more"
                                                           << QString(59, QLatin1Char('w')) + "…";
        // Beyond the Basic Multilingual Plane each emoji is one code point but two UTF-16 units.
        QTest::newRow("60 emoji fit") << QString("\U0001F600").repeated(60) << QString("\U0001F600").repeated(60);
        QTest::newRow("61 emoji cut") << QString("\U0001F600").repeated(61)
                                      << QString("\U0001F600").repeated(60) + "…";
        QTest::newRow("skin tone at the cut") << a59 + THUMBS_UP_MEDIUM + "!" << a59 + "…";
        QTest::newRow("skin tone that fits") << QString(58, QLatin1Char('a')) + THUMBS_UP_MEDIUM + "!"
                                             << QString(58, QLatin1Char('a')) + THUMBS_UP_MEDIUM + "…";
        QTest::newRow("joined family at the cut") << QString(57, QLatin1Char('a')) + FAMILY + "."
                                                  << QString(57, QLatin1Char('a')) + "…";
        QTest::newRow("flag at the cut") << a59 + FLAG << a59 + "…";
        QTest::newRow("combining accent at the cut") << a59 + "e\u0301tude" << a59 + "…";
        QTest::newRow("empty") << "" << "";
        // What a menu would show as boxes, or would read backwards.
        QTest::newRow("escape and bell") << "Hi\x1b[31m red\x07" << "Hi [31m red";
        QTest::newRow("bidirectional override") << "invoice\u202Efdp.exe" << "invoice fdp.exe";
        QTest::newRow("zero-width space and byte order mark") << "\uFEFFone\u200Btwo" << "one two";
        QTest::newRow("joined family kept whole") << FAMILY + " home" << FAMILY + " home";
        // One character longer than the whole preview: its start shows.
        QTest::newRow("one long cluster") << "e" + QString(100, QChar(0x0301)) << "e" + QString(59, QChar(0x0301)) + "…";
        QTest::newRow("one long cluster beyond the BMP")
            << "a" + QString("\U0001D167").repeated(70) << "a" + QString("\U0001D167").repeated(59) + "…";
    }

    // One line, at most 60 code points, never a character cut in half.
    void preview() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const QString preview = transcript_preview(text);
        QCOMPARE(preview, expected);
        QVERIFY(!preview.contains(QLatin1Char('\n')) && !preview.contains(QLatin1Char('\t')));
        QString shown = preview;
        if (shown.endsWith(QStringLiteral("…"))) shown.chop(1);
        QVERIFY(shown.toUcs4().size() <= 60);
        // No half of a surrogate pair is left.
        QCOMPARE(QString::fromUcs4(shown.toUcs4().constData(), shown.toUcs4().size()), shown);
    }

    void label_shows_the_local_time_and_the_preview() {
        const QDateTime local(QDate(2026, 12, 17), QTime(14, 5, 31));
        const Transcript entry{local.toUTC(), QStringLiteral("plain"), QStringLiteral("Meet me\nat noon.")};
        QCOMPARE(transcript_label(entry), QStringLiteral("14:05  Meet me at noon."));
    }

    void mode_follows_the_settings_data() {
        QTest::addColumn<bool>("enhance");
        QTest::addColumn<bool>("json");
        QTest::addColumn<QString>("mode");
        QTest::newRow("plain") << false << false << "plain";
        QTest::newRow("enhanced") << true << false << "enhanced";
        QTest::newRow("json") << false << true << "json";
        QTest::newRow("json from the enhanced text") << true << true << "json";
    }

    void mode_follows_the_settings() {
        QFETCH(bool, enhance);
        QFETCH(bool, json);
        QFETCH(QString, mode);
        QCOMPARE(transcript_mode(enhance, json), mode);
    }

    // Whatever the text holds, an entry is one line and comes back whole.
    void line_round_trip() {
        const QString text =
            QStringLiteral("Line one\nline \"two\"\r\n\ttabbed \\ {\"json\": true} \u2028 Fran\u00e7ais ") +
                             THUMBS_UP_MEDIUM + FAMILY;
        const QDateTime time(QDate(2026, 12, 17), QTime(14, 5, 0, 250), Qt::UTC);
        const QByteArray line = history_line({time, QStringLiteral("json"), text});
        QVERIFY(!line.contains('\n') && !line.contains('\r'));
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        QCOMPARE(object.keys(), QStringList({"mode", "text", "time"}));
        QCOMPARE(object.value("time").toString(), QStringLiteral("2026-12-17T14:05:00.250Z"));
        const auto back = parse_history_line(line);
        QVERIFY(back);
        QCOMPARE(back->time, time);
        QCOMPARE(back->mode, QStringLiteral("json"));
        QCOMPARE(back->text, text);
    }

    void damaged_lines_give_no_entry_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("not JSON") << QByteArray("{\"time\": \"2026-12-17T14:05:00Z\", \"mode\": \"pl");
        QTest::newRow("an array") << QByteArray("[1, 2]");
        QTest::newRow("no text") << QByteArray(R"({"time": "2026-12-17T14:05:00Z", "mode": "plain"})");
        QTest::newRow("text not a string")
            << QByteArray(R"({"time": "2026-12-17T14:05:00Z", "mode": "plain", "text": 5})");
        QTest::newRow("no mode") << QByteArray(R"({"time": "2026-12-17T14:05:00Z", "text": "x"})");
        QTest::newRow("time not ISO 8601") << QByteArray(R"({"time": "yesterday", "mode": "plain", "text": "x"})");
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe", 3);
    }

    void damaged_lines_give_no_entry() {
        QFETCH(QByteArray, line);
        QVERIFY(!parse_history_line(line));
    }

    // The file through the store's life, one row per situation: what is in
    // its place before, whether the option is on, how many dictations follow,
    // and what the file and the list hold afterwards.
    void history_file_data() {
        QTest::addColumn<QString>("before");  // "none", "three good lines", "a damaged line", "a cut-short line",
                                              // "fifo", "link to /dev/zero", "a folder", "a link to a file"
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("dictations");
        QTest::addColumn<int>("file_lines");       // -1: no regular file of ours afterwards
        QTest::addColumn<QStringList>("newest");   // the first texts of the list, newest first
        QTest::addColumn<QString>("oldest_kept");  // the file's first line's text, when there is a file
        QTest::addColumn<QString>("diagnostic");   // a diagnostic line that must appear, or empty

        QTest::newRow("off by default: no file") << "none" << false << 3 << -1
                                                 << QStringList{"dictation 3", "dictation 2", "dictation 1"}
                                                 << QString() << QString();
        QTest::newRow("on: each dictation appended") << "none" << true << 3 << 3
                                                     << QStringList{"dictation 3", "dictation 2", "dictation 1"}
                                                     << "dictation 1" << QString();
        QTest::newRow("on: the 101st drops the oldest") << "none" << true << 101 << 100
                                                        << QStringList{"dictation 101", "dictation 100"}
                                                        << "dictation 2" << QString();
        QTest::newRow("on: kept lines read back, newest first")
            << "three good lines" << true << 1 << 4 << QStringList{"dictation 1", "kept 3", "kept 2", "kept 1"}
            << "kept 1" << QString();
        QTest::newRow("on: a damaged line skipped, the others kept")
            << "a damaged line" << true << 1 << 4 << QStringList{"dictation 1", "kept 3", "kept 1"} << "kept 1"
            << "DEBUG: Skipped damaged line 2 of ";
        QTest::newRow("on: a line cut short stays apart from the next")
            << "a cut-short line" << true << 1 << 3 << QStringList{"dictation 1", "kept 1"} << "kept 1"
            << "DEBUG: Skipped damaged line 2 of ";
        QTest::newRow("on: a FIFO in its place is refused")
            << "fifo" << true << 2 << -1 << QStringList{"dictation 2", "dictation 1"} << QString()
            << "is not a regular file; transcripts are not kept in it";
        QTest::newRow("on: a link to a device is refused")
            << "link to /dev/zero" << true << 2 << -1 << QStringList{"dictation 2", "dictation 1"} << QString()
            << "is not a regular file; transcripts are not kept in it";
        QTest::newRow("on: a folder in its place is refused")
            << "a folder" << true << 1 << -1 << QStringList{"dictation 1"} << QString()
            << "is not a regular file; transcripts are not kept in it";
        QTest::newRow("on: a link to a file is refused")
            << "a link to a file" << true << 1 << -1 << QStringList{"dictation 1"} << QString()
            << "is not a regular file; transcripts are not kept in it";
    }

    void history_file() {
        QFETCH(QString, before);
        QFETCH(bool, keep);
        QFETCH(int, dictations);
        QFETCH(int, file_lines);
        QFETCH(QStringList, newest);
        QFETCH(QString, oldest_kept);
        QFETCH(QString, diagnostic);

        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.jsonl"));
        if (before == "three good lines") {
            write_file(path, stored_line("kept 1", 1) + '\n' + stored_line("kept 2", 2) + '\n' +
                                 stored_line("kept 3", 3) + '\n');
        } else if (before == "a damaged line") {
            write_file(path, stored_line("kept 1", 1) + "\n{\"time\": garbage\n" + stored_line("kept 3", 3) + '\n');
        } else if (before == "a cut-short line") {
            write_file(path, stored_line("kept 1", 1) + "\n{\"time\": \"2026-12-17T14:0");
        } else if (before == "fifo") {
            QVERIFY(mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        } else if (before == "link to /dev/zero") {
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        } else if (before == "a folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (before == "a link to a file") {
            write_file(elsewhere, stored_line("elsewhere", 1) + '\n');
            QVERIFY(QFile::link(elsewhere, path));
        }
        const QByteArray elsewhere_before = read_file(elsewhere);

        CapturedStdout out;
        QElapsedTimer clock;
        clock.start();
        std::optional<FifoWriter> writer;
        if (before == "fifo") writer.emplace(path, stored_line("from the fifo", 1) + '\n');
        RecentTranscripts store(path);
        store.set_kept(keep);
        const bool fifo_was_read = writer && writer->stop();
        // A reader on the FIFO: a store that wrote into it would not wait but leave its bytes here.
        std::optional<FifoReader> reader;
        if (before == "fifo") {
            reader.emplace(path);
            QVERIFY(reader->ok());
        }
        QByteArray appended_so_far;
        for (int i = 1; i <= dictations; ++i) {
            store.add(QStringLiteral("dictation %1").arg(i), QStringLiteral("plain"),
                      QDateTime(QDate(2026, 12, 18), QTime(9, 0).addSecs(i), Qt::UTC));
            // Appended: what was there stays byte for byte, until the file is full.
            if (keep && before == "none" && i <= RecentTranscripts::LIMIT) {
                const QByteArray now = read_file(path);
                QVERIFY2(now.startsWith(appended_so_far), qPrintable(QStringLiteral("dictation %1").arg(i)));
                appended_so_far = now;
            }
        }
        const QString printed = out.text();
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed()) + " ms"));
        QVERIFY2(!fifo_was_read, "the FIFO was opened for reading");
        if (reader) QCOMPARE(reader->received(), QByteArray());

        QCOMPARE(texts_of(store.entries()).mid(0, newest.size()), newest);
        QVERIFY(store.entries().size() <= RecentTranscripts::LIMIT);
        if (!diagnostic.isEmpty()) QVERIFY2(printed.contains(diagnostic), qPrintable(printed));

        const QFileInfo info(path);
        if (file_lines < 0) {
            // Nothing of ours: what was there is as it was, and nothing was written through it.
            if (before == "none") {
                QVERIFY(!info.exists());
            } else if (before == "fifo") {
                QCOMPARE(info.isFile(), false);
                QVERIFY(info.exists());
            } else if (before == "a folder") {
                QVERIFY(info.isDir());
            } else {
                QVERIFY(info.isSymLink());
            }
            QCOMPARE(read_file(elsewhere), elsewhere_before);
            return;
        }
        QVERIFY(info.isFile() && !info.isSymLink());
        QCOMPARE(mode_of(path), mode_t(0600));
        const QList<QByteArray> lines = lines_of(path);
        QCOMPARE(lines.size(), file_lines);
        // Every line that was written is an object with exactly the three members.
        int good = 0;
        for (const QByteArray &line : lines) {
            const auto entry = parse_history_line(line);
            if (!entry) continue;
            ++good;
            QCOMPARE(QJsonDocument::fromJson(line).object().keys(), QStringList({"mode", "text", "time"}));
        }
        QVERIFY(good >= file_lines - 1);
        QCOMPARE(parse_history_line(lines.first())->text, oldest_kept);
        QCOMPARE(parse_history_line(lines.last())->text, newest.first());

        // A new run reads back what the file holds, newest first.
        RecentTranscripts again(path);
        again.set_kept(true);
        QCOMPARE(texts_of(again.entries()).mid(0, newest.size()), newest);
    }

    // The option turned on during a run keeps what the run has delivered so
    // far, together with what the file holds, in order of time; turned off,
    // the file goes, and clearing empties both.
    void option_on_off_and_clear() {
        write_file(path, stored_line("from an earlier run", 1) + '\n');
        ::chmod(QFile::encodeName(path).constData(), 0644);
        RecentTranscripts store(path);
        store.add(QStringLiteral("this run"), QStringLiteral("enhanced"),
                  QDateTime(QDate(2026, 12, 18), QTime(9, 0), Qt::UTC));
        QCOMPARE(read_file(path), stored_line("from an earlier run", 1) + '\n');

        store.set_kept(true);
        QCOMPARE(texts_of(store.entries()), QStringList({"this run", "from an earlier run"}));
        QCOMPARE(lines_of(path).size(), 2);
        QCOMPARE(parse_history_line(lines_of(path).last())->mode, QStringLiteral("enhanced"));
        // Replaced in one step, and made private on the way.
        QCOMPARE(mode_of(path), mode_t(0600));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"history.jsonl"}));

        store.set_kept(false);
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(store.entries().size(), 2);  // the list stays for this run
        store.add(QStringLiteral("not kept"), QStringLiteral("plain"));
        QVERIFY(!QFileInfo::exists(path));

        store.set_kept(true);
        QCOMPARE(lines_of(path).size(), 3);
        store.clear();
        QVERIFY(store.entries().isEmpty());
        QVERIFY(!QFileInfo::exists(path));
        store.add(QStringLiteral("after clearing"), QStringLiteral("plain"));
        QCOMPARE(lines_of(path).size(), 1);
        QCOMPARE(mode_of(path), mode_t(0600));
    }

    // A disk that fills up mid-way: an append that cannot be written whole
    // leaves the file as it was, never with part of a line; the user hears
    // of it once however many transcripts fail; once there is room again the
    // file catches up with what was delivered meanwhile.
    void full_disk_leaves_the_file_whole_data() {
        QTest::addColumn<int>("lines_before");
        QTest::addColumn<QString>("room");  // what of the next line fits on the disk
        QTest::newRow("nothing fits") << 3 << "nothing";
        QTest::newRow("one byte fits") << 3 << "one byte";
        QTest::newRow("half the line fits") << 3 << "half";
        QTest::newRow("all but the line end fits") << 3 << "all but the line end";
        QTest::newRow("a full list is replaced whole or not at all") << RecentTranscripts::LIMIT << "nothing";
    }
    void full_disk_leaves_the_file_whole() {
        QFETCH(int, lines_before);
        QFETCH(QString, room);
        QByteArray bytes;
        for (int i = 1; i <= lines_before; ++i) {
            bytes += history_line({QDateTime(QDate(2026, 12, 17), QTime(14, 0).addSecs(i), Qt::UTC),
                                   QStringLiteral("plain"), QStringLiteral("kept %1").arg(i)}) +
                     '\n';
        }
        write_file(path, bytes);
        RecentTranscripts store(path);
        store.set_kept(true);
        QCOMPARE(read_file(path), bytes);

        const QDateTime when(QDate(2026, 12, 18), QTime(9, 0), Qt::UTC);
        const qint64 line = history_line({when, QStringLiteral("plain"), QStringLiteral("during 1")}).size() + 1;
        const qint64 fits = room == "nothing" ? 0 : room == "one byte" ? 1 : room == "half" ? line / 2 : line - 1;
        {
            FileSizeLimit disk(bytes.size() + fits);
            QVERIFY(disk.ok());
            store.add(QStringLiteral("during 1"), QStringLiteral("plain"), when);
            const QString told = store.take_write_failure();
            store.add(QStringLiteral("during 2"), QStringLiteral("plain"), when.addSecs(1));
            const QString told_again = store.take_write_failure();
            disk.make_room();
            QVERIFY2(told.startsWith(QStringLiteral("History not saved: ")), qPrintable(told));
            QVERIFY2(told_again.isEmpty(), qPrintable(told_again));
        }
        QCOMPARE(read_file(path), bytes);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"history.jsonl"}));
        QCOMPARE(texts_of(store.entries()).mid(0, 2), QStringList({"during 2", "during 1"}));

        // Room again: the next transcript brings the file level with the list.
        store.add(QStringLiteral("after"), QStringLiteral("plain"), when.addSecs(2));
        QCOMPARE(store.take_write_failure(), QString());
        CapturedStdout out;
        RecentTranscripts again(path);
        again.set_kept(true);
        QVERIFY2(!out.text().contains("Skipped damaged line"), qPrintable(out.text()));
        QCOMPARE(texts_of(again.entries()), texts_of(store.entries()));
        QCOMPARE(texts_of(again.entries()).mid(0, 3), QStringList({"after", "during 2", "during 1"}));
        QCOMPARE(lines_of(path).size(), qMin(lines_before + 3, RecentTranscripts::LIMIT));

        // Full once more after writes have worked: that is news again.
        FileSizeLimit disk(read_file(path).size());
        store.add(QStringLiteral("later, and longer than any line before"), QStringLiteral("plain"), when.addSecs(3));
        disk.make_room();
        QVERIFY(store.take_write_failure().startsWith(QStringLiteral("History not saved: ")));
    }

    // A file grown far beyond what the store writes is read only as far as
    // the size limit, from its end: the newest lines count.
    void oversized_file_is_read_from_its_end() {
        QByteArray bytes;
        const QByteArray filler = stored_line(QString(1000, QLatin1Char('f')), 1) + '\n';
        while (bytes.size() <= RecentTranscripts::FILE_SIZE_LIMIT) bytes += filler;
        bytes += stored_line("newest", 59) + '\n';
        write_file(path, bytes);
        CapturedStdout out;
        RecentTranscripts store(path);
        store.set_kept(true);
        const QString printed = out.text();
        QVERIFY2(printed.contains("is larger than"), qPrintable(printed));
        QVERIFY2(!printed.contains("Skipped damaged line"), qPrintable(printed));
        QCOMPARE(store.entries().size(), RecentTranscripts::LIMIT);
        QCOMPARE(store.entries().first().text, QStringLiteral("newest"));
        // The next dictation brings the file down to the newest hundred.
        store.add(QStringLiteral("next"), QStringLiteral("plain"));
        QCOMPARE(lines_of(path).size(), RecentTranscripts::LIMIT);
        QCOMPARE(parse_history_line(lines_of(path).last())->text, QStringLiteral("next"));
    }
};

QTEST_GUILESS_MAIN(TestRecentTranscripts)
#include "test_recent_transcripts.moc"
