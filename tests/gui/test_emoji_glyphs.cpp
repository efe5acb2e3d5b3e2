// The settings dialog's buttons carry emoji. Without a colour emoji font a
// fresh Debian machine draws them as empty boxes; these screenshots of the real
// dialog under the session's X server show the pictures are drawn.

#include "app/main.h"
#include "support/settings_dialog_driver.h"
#include "support/window_fixture.h"

#include <QDialog>
#include <QDir>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include "test_paths.h"

namespace {

// A code point of a private-use plane that no font draws: the same button
// showing it shows the box of a missing glyph.
const QString NO_FONT_HAS_IT = QString::fromUcs4(U"\U0010FFFD");

const QString SCREENSHOTS = QStringLiteral(SONAVEL_TEST_BINARY_DIR "/screenshots");

// The button as it shows on the screen, over an opaque black backdrop so that
// its translucent colours compare alike.
QImage shot(QWidget *button) {
    QImage image(button->size() * button->devicePixelRatio(), QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.drawPixmap(0, 0, button->grab());
    return image;
}

// Of the pixels where `image` differs from `other` (the glyph's place, not the
// button's corners or its words), those that are neither the button's
// background, nor its white text pen, nor a blend of the two (the edges of
// letters, or of a missing glyph's box): only a picture in colours of its own
// has such pixels.
int coloured_pixels(const QImage &image, const QImage &other) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) & 0xffffff];
    }
    QRgb background = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > counts.value(background)) background = it.key();
    }
    const double b[3] = {double(qRed(background)), double(qGreen(background)), double(qBlue(background))};
    const double d[3] = {255 - b[0], 255 - b[1], 255 - b[2]};
    const double length = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    int coloured = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (p == other.pixel(x, y)) continue;
            const double v[3] = {qRed(p) - b[0], qGreen(p) - b[1], qBlue(p) - b[2]};
            const double t = std::clamp((v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / length, 0.0, 1.0);
            if (std::hypot(v[0] - t * d[0], v[1] - t * d[1], v[2] - t * d[2]) > 40) ++coloured;
        }
    }
    return coloured;
}

}  // namespace

class TestEmojiGlyphs : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_home.isValid());
        qputenv("HOME", _home.path().toUtf8());
        QVERIFY(QDir().mkpath(SCREENSHOTS));
    }

    void buttons_draw_their_emoji_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("emoji");
        QTest::addColumn<bool>("in_colour");
        QTest::newRow("clear the key") << "clearButton" << QString::fromUtf8("🗑️") << true;
        QTest::newRow("help") << "helpButton" << QString::fromUtf8("📜") << true;
        // The text fonts have a keyboard of their own, drawn in the pen's white.
        QTest::newRow("capture a shortcut") << "captureButton" << QString::fromUtf8("⌨️") << false;
    }
    void buttons_draw_their_emoji() {
        QFETCH(QString, button);
        QFETCH(QString, emoji);
        QFETCH(bool, in_colour);
        WindowFixture f;
        QImage drawn, boxed;
        QString text;
        const SettingsRun run = run_settings_dialog(*f.window, [&](QDialog *dialog) {
            auto *target = dialog->findChild<QPushButton *>(button);
            if (!target) return;
            text = target->text();
            drawn = shot(target);
            target->setText(QString(text).replace(emoji, NO_FONT_HAS_IT));
            boxed = shot(target);
            target->setText(text);
            dialog->reject();
        });
        QVERIFY(run.opened);
        QVERIFY2(text.contains(emoji), qPrintable(text));

        const QString name = QStringLiteral("emoji_%1").arg(button);
        QVERIFY(drawn.save(QDir(SCREENSHOTS).filePath(name + QStringLiteral(".png"))));
        QVERIFY(boxed.save(QDir(SCREENSHOTS).filePath(name + QStringLiteral("_missing_glyph.png"))));
        const int colours = coloured_pixels(drawn, boxed);
        const int box_colours = coloured_pixels(boxed, drawn);
        qInfo("%s: %d coloured pixels with the emoji, %d with a missing glyph", qPrintable(button), colours,
              box_colours);
        QVERIFY(drawn != boxed);
        // The measure itself: a missing glyph has no colours of its own.
        QCOMPARE(box_colours, 0);
        if (in_colour) QVERIFY2(colours >= 30, qPrintable(QString::number(colours)));
    }
};

QTEST_MAIN(TestEmojiGlyphs)
#include "test_emoji_glyphs.moc"
