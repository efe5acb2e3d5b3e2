#include "support/typed_transcript.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTest>

QString typing_transcript(int length) {
    const QStringList pieces = {
        QStringLiteral("Gr\u00fc\u00dfe aus K\u00f6ln, "),
        QStringLiteral("der Preis ist 12,50 \u20ac. "),
        QStringLiteral("Caf\u00e9 cr\u00e8me! "),
        QStringLiteral("\U0001F3A4 "),
        QStringLiteral("\u6771\u4eac\u306f\u6674\u308c. "),
        QStringLiteral("\tQuote: \"Hello\" (1+2=3) @home #7\n"),
        QStringLiteral("The quick brown fox jumps over the lazy dog; "),
        QStringLiteral("A_B|C~D^E{F}G<H>I?\n"),
    };
    QString text;
    for (int i = 0; text.size() < length; ++i) text += pieces[i % pieces.size()];
    text.truncate(length - 1);
    if (text.back().isHighSurrogate()) text.chop(1);
    return text + QLatin1Char('\n');
}

QString first_difference(const QString &got, const QString &expected) {
    if (got == expected) return QString();
    qsizetype first = 0;
    while (first < got.size() && first < expected.size() && got[first] == expected[first]) ++first;
    return QStringLiteral("%1 of %2 units arrived; they differ from unit %3: got '%4', expected '%5'")
        .arg(got.size())
        .arg(expected.size())
        .arg(first)
        .arg(got.mid(first, 20), expected.mid(first, 20));
}

QString wait_for_text(const std::function<QString()> &read, qsizetype size, int quiet_ms) {
    QString text = read();
    QElapsedTimer quiet;
    quiet.start();
    while (text.size() < size && quiet.elapsed() < quiet_ms) {
        QTest::qWait(50);
        const QString now = read();
        if (now != text) quiet.restart();
        text = now;
    }
    return text;
}
