// A small text-input application of its own process, for the end-to-end tests:
// the "other application" that holds focus and receives the pasted transcript.
//
// Usage: text_target TITLE TEXT_FILE
//
// Every change of its text is written whole to TEXT_FILE (renamed into place, so
// a reader never sees half a write), and the moment of the change, in
// milliseconds since the epoch, to TEXT_FILE.time.
#include <QApplication>
#include <QDateTime>
#include <QPlainTextEdit>
#include <QFile>

#include <cstdio>

namespace {

// Written beside and renamed into place, without QSaveFile's flush to disk:
// a typed transcript changes the text thousands of times, and a reader on the
// same machine needs only the rename to be whole.
void write_whole(const QString &path, const QByteArray &bytes) {
    const QString partial = path + QStringLiteral(".partial");
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    if (written) std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData());
}

}  // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc < 3) return 2;
    const QString title = QString::fromLocal8Bit(argv[1]);
    const QString text_file = QString::fromLocal8Bit(argv[2]);

    QPlainTextEdit editor;
    editor.setWindowTitle(title);
    editor.resize(500, 300);
    editor.move(600, 200);
    QObject::connect(&editor, &QPlainTextEdit::textChanged, &editor, [&] {
        write_whole(text_file + QStringLiteral(".time"), QByteArray::number(QDateTime::currentMSecsSinceEpoch()));
        write_whole(text_file, editor.toPlainText().toUtf8());
    });
    write_whole(text_file, QByteArray());
    editor.show();
    return app.exec();
}
