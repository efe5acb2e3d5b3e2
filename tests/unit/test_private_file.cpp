// The private-file core: what it reads (only a regular file of ours, never
// through a link, never waiting on a FIFO) and how it replaces (one rename,
// a new 0600 file, a link replaced rather than written through).
#include "app/platform/unix/core/private_file_core.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// An unprivileged user that every Debian system has.
constexpr uid_t OTHER_USER = 65534;

void write(const QString &path, const QByteArray &data) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

}  // namespace

class TestPrivateFile : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

    QString path(const QString &name) const { return dir.filePath(name); }
    std::string name(const QString &name) const { return QFile::encodeName(path(name)).toStdString(); }

private Q_SLOTS:
    void init() {
        // Each row starts from an empty folder.
        for (const QString &entry : QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            QFile::remove(path(entry));
            QDir(path(entry)).removeRecursively();
        }
    }

    void reading_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("expected");  // "(none)" when nothing is read
        QTest::addColumn<QString>("error");        // the start of the reason, or empty
        QTest::newRow("absent") << "absent" << QByteArray("(none)") << "";
        QTest::newRow("a regular file of ours") << "file" << QByteArray("token-1") << "";
        QTest::newRow("longer than the limit: its start") << "long" << QByteArray(16, 'x') << "";
        QTest::newRow("a link to a file of ours") << "link" << QByteArray("(none)") << "it is a symbolic link";
        QTest::newRow("a FIFO nobody writes to") << "fifo" << QByteArray("(none)") << "it is not a regular file";
        QTest::newRow("a folder") << "folder" << QByteArray("(none)") << "it is not a regular file";
        QTest::newRow("a file of another user's") << "foreign" << QByteArray("(none)") << "it belongs to another user";
    }

    void reading() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, expected);
        QFETCH(QString, error);
        const QString target = path(QStringLiteral("token"));
        if (kind == QLatin1String("file") || kind == QLatin1String("foreign")) write(target, "token-1");
        if (kind == QLatin1String("long")) write(target, QByteArray(100, 'x'));
        if (kind == QLatin1String("link")) {
            write(path(QStringLiteral("elsewhere")), "secret");
            QVERIFY(QFile::link(path(QStringLiteral("elsewhere")), target));
        }
        if (kind == QLatin1String("fifo")) QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
        if (kind == QLatin1String("folder")) QVERIFY(QDir().mkpath(target));
        if (kind == QLatin1String("foreign") && ::chown(QFile::encodeName(target).constData(), OTHER_USER, OTHER_USER) != 0) {
            QSKIP("this user cannot give a file away");
        }
        std::string why_not = "stale";
        QElapsedTimer timer;
        timer.start();
        const std::optional<std::string> read = read_private_file(name(QStringLiteral("token")), 16, &why_not);
        QVERIFY2(timer.elapsed() < 1000, "the read waited");
        QCOMPARE(read ? QByteArray::fromStdString(*read) : QByteArray("(none)"), expected);
        QVERIFY2(QString::fromStdString(why_not).startsWith(error) && (error.isEmpty() == why_not.empty()),
                 why_not.c_str());
    }

    void replacing_data() {
        QTest::addColumn<QString>("before");
        QTest::newRow("nothing there") << "absent";
        QTest::newRow("an older file readable by all") << "file";
        QTest::newRow("a link to someone's file") << "link";
    }

    void replacing() {
        QFETCH(QString, before);
        const QString target = path(QStringLiteral("token"));
        const QString elsewhere = path(QStringLiteral("elsewhere"));
        write(elsewhere, "someone-elses");
        if (before == QLatin1String("file")) {
            write(target, "old-token");
            QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        }
        if (before == QLatin1String("link")) QVERIFY(QFile::link(elsewhere, target));

        std::string why_not;
        QVERIFY2(replace_private_file(name(QStringLiteral("token")), "new-token", &why_not), why_not.c_str());
        const QFileInfo info(target);
        QVERIFY(info.isFile() && !info.isSymLink());
        QCOMPARE(info.permissions() & ~(QFile::ReadUser | QFile::WriteUser), QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(contents(target), QByteArray("new-token"));
        QCOMPARE(contents(elsewhere), QByteArray("someone-elses"));
        // Nothing of the writing is left beside it.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    }

    // A folder that cannot take the new file: the failure says why, and
    // nothing is left half-made.
    void replacing_in_a_missing_folder_fails() {
        std::string why_not;
        QVERIFY(!replace_private_file(name(QStringLiteral("missing/token")), "new-token", &why_not));
        QVERIFY2(QString::fromStdString(why_not).startsWith(QLatin1String("cannot create a file beside it")), why_not.c_str());
    }
};

QTEST_GUILESS_MAIN(TestPrivateFile)
#include "test_private_file.moc"
