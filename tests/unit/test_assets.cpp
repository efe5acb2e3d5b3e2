// The asset files the program reads by name: present under their exact names,
// loadable by the Qt classes that read them, and drawn so they stay visible on
// the buttons they sit on.

#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QMovie>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>
#include <QSvgRenderer>
#include <QXmlStreamReader>
#include <QtTest>
#include "build_paths.h"

namespace {

QString assets_dir() { return QStringLiteral(SONAVEL_SOURCE_DIR "/assets"); }
QString asset(const QString &name) { return QDir(assets_dir()).filePath(name); }

// The way the window turns an SVG into a button icon: a transparent square
// image of the icon size with the drawing filling it.
QImage render_icon(const QString &path, int size) {
    QSvgRenderer renderer(path);
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    renderer.render(&p);
    return img;
}

struct Ink {
    int painted = 0;  // pixels at least half covered
    int clear = 0;    // fully transparent pixels
    double r = 0, g = 0, b = 0;  // mean colour of the painted pixels
};

Ink ink_of(const QImage &img) {
    Ink ink;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.alpha() == 0) ++ink.clear;
            if (c.alpha() < 128) continue;
            ++ink.painted;
            ink.r += c.red();
            ink.g += c.green();
            ink.b += c.blue();
        }
    }
    if (ink.painted > 0) {
        ink.r /= ink.painted;
        ink.g /= ink.painted;
        ink.b /= ink.painted;
    }
    return ink;
}

enum class Tone { Light, Dark, Red };

// Qt SVG draws the Tiny 1.2 subset. Style sheets, filters, masks and clipping
// are dropped without a word, so a file that looks right in a browser could
// lose part of its drawing in the program.
QString unsupported_svg_construct(const QString &path) {
    static const QSet<QString> elements = {
        QStringLiteral("svg"),    QStringLiteral("g"),        QStringLiteral("defs"),
        QStringLiteral("path"),   QStringLiteral("rect"),     QStringLiteral("circle"),
        QStringLiteral("ellipse"), QStringLiteral("line"),    QStringLiteral("polyline"),
        QStringLiteral("polygon"), QStringLiteral("linearGradient"), QStringLiteral("radialGradient"),
        QStringLiteral("stop"),   QStringLiteral("title"),    QStringLiteral("desc"),
    };
    static const QSet<QString> attributes = {
        QStringLiteral("class"), QStringLiteral("style"), QStringLiteral("filter"),
        QStringLiteral("mask"),  QStringLiteral("clip-path"),
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("cannot open");
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (!elements.contains(xml.name().toString())) return QStringLiteral("<%1>").arg(xml.name());
        for (const QXmlStreamAttribute &a : xml.attributes()) {
            if (attributes.contains(a.name().toString())) return QStringLiteral("%1=").arg(a.name());
        }
    }
    return xml.hasError() ? xml.errorString() : QString();
}

}  // namespace

Q_DECLARE_METATYPE(Tone)

class TestAssets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void present_under_exact_name_data() {
        QTest::addColumn<QString>("name");
        for (const char *name : {"logo.ico", "icon.png", "gear.svg", "buymeacoffee.svg", "mic.svg", "mic_red.svg",
                                 "retry.svg", "cancel.svg", "Spinner.gif", "email.svg", "linkedin.svg", "whatsapp.svg"}) {
            QTest::newRow(name) << QString::fromLatin1(name);
        }
    }
    void present_under_exact_name() {
        QFETCH(QString, name);
        // Compared against the directory listing rather than opened, so that a
        // file whose name differs only in case ("spinner.gif") fails here too,
        // not only on a case-sensitive file system.
        const QStringList listing = QDir(assets_dir()).entryList(QDir::Files);
        QVERIFY2(listing.contains(name, Qt::CaseSensitive), qPrintable(name + " missing from " + assets_dir()));
        QVERIFY(QFileInfo(asset(name)).size() > 0);
    }

    void svg_icons_draw_cleanly_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Tone>("tone");
        // Light glyphs sit on the dark pill, the grey record button and the
        // coloured contact buttons; the cup sits on the yellow support button.
        QTest::newRow("gear") << QStringLiteral("gear.svg") << Tone::Light;
        QTest::newRow("coffee") << QStringLiteral("buymeacoffee.svg") << Tone::Dark;
        QTest::newRow("mic") << QStringLiteral("mic.svg") << Tone::Light;
        QTest::newRow("mic red") << QStringLiteral("mic_red.svg") << Tone::Red;
        QTest::newRow("retry") << QStringLiteral("retry.svg") << Tone::Light;
        QTest::newRow("cancel retry") << QStringLiteral("cancel.svg") << Tone::Light;
        QTest::newRow("email") << QStringLiteral("email.svg") << Tone::Light;
        QTest::newRow("linkedin") << QStringLiteral("linkedin.svg") << Tone::Light;
        QTest::newRow("whatsapp") << QStringLiteral("whatsapp.svg") << Tone::Light;
    }
    void svg_icons_draw_cleanly() {
        QFETCH(QString, name);
        QFETCH(Tone, tone);
        // Qt SVG reports what it cannot draw (filters, CSS, unknown elements)
        // as warnings and then leaves those parts out.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));

        const QString construct = unsupported_svg_construct(asset(name));
        QVERIFY2(construct.isEmpty(), qPrintable(construct));
        QSvgRenderer renderer(asset(name));
        QVERIFY(renderer.isValid());
        // Icons are drawn into square images; any other shape would be squashed.
        QCOMPARE(renderer.viewBoxF().width(), renderer.viewBoxF().height());

        for (int size : {16, 32}) {
            const Ink ink = ink_of(render_icon(asset(name), size));
            const int area = size * size;
            QVERIFY2(ink.painted >= area / 20, qPrintable(QStringLiteral("%1 px: almost nothing drawn").arg(size)));
            // The button's own background has to show around the glyph.
            QVERIFY2(ink.clear >= area / 4, qPrintable(QStringLiteral("%1 px: background covered").arg(size)));
            switch (tone) {
            case Tone::Light:
                QVERIFY2(qMin(ink.r, qMin(ink.g, ink.b)) > 200, "expected a light glyph");
                break;
            case Tone::Dark:
                QVERIFY2(qMax(ink.r, qMax(ink.g, ink.b)) < 60, "expected a dark glyph");
                break;
            case Tone::Red:
                // Light enough to stand out on the dark pill (3:1), still plainly red.
                QVERIFY2(ink.r > 200 && ink.r - ink.g > 100 && ink.r - ink.b > 100, "expected a red glyph");
                break;
            }
        }
    }

    void recording_icon_is_the_same_microphone() {
        // Switching icons when recording starts must change the colour only;
        // a shape that jumps or changes size would look like a glitch.
        const QImage idle = render_icon(asset(QStringLiteral("mic.svg")), 32);
        const QImage recording = render_icon(asset(QStringLiteral("mic_red.svg")), 32);
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                QVERIFY2(qAbs(qAlpha(idle.pixel(x, y)) - qAlpha(recording.pixel(x, y))) <= 2,
                         qPrintable(QStringLiteral("coverage differs at %1,%2").arg(x).arg(y)));
            }
        }
    }

    void spinner_is_a_looping_animation() {
        QMovie movie(asset(QStringLiteral("Spinner.gif")));
        QVERIFY(movie.isValid());
        QVERIFY2(movie.frameCount() > 1, "a single frame does not spin");
        QCOMPARE(movie.loopCount(), -1);  // forever: processing may take minutes

        QImageReader reader(asset(QStringLiteral("Spinner.gif")));
        QList<QImage> frames;
        for (QImage f = reader.read(); !f.isNull(); f = reader.read()) {
            frames << f.convertToFormat(QImage::Format_ARGB32);
            const int delay = reader.nextImageDelay();
            QVERIFY2(delay > 0 && delay <= 150, qPrintable(QStringLiteral("frame delay %1 ms").arg(delay)));
        }
        QCOMPARE(frames.size(), movie.frameCount());
        for (int i = 0; i < frames.size(); ++i) {
            const QImage &f = frames[i];
            // It is shown centred in a 60 x 49 label on the pill.
            QVERIFY(f.width() <= 60 && f.height() <= 49);
            QCOMPARE(qAlpha(f.pixel(0, 0)), 0);
            QCOMPARE(qAlpha(f.pixel(f.width() - 1, f.height() - 1)), 0);
            QVERIFY2(f != frames[(i + 1) % frames.size()], qPrintable(QStringLiteral("frame %1 repeats").arg(i)));
        }
    }

    void application_icon_png() {
        const QImage icon(asset(QStringLiteral("icon.png")));
        QVERIFY(!icon.isNull());
        QCOMPARE(icon.size(), QSize(256, 256));
        QVERIFY(icon.hasAlphaChannel());
        QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);  // rounded tile, clear corners
        QCOMPARE(qAlpha(icon.pixel(128, 128)), 255);
    }

    void application_icon_ico_holds_every_size() {
        QImageReader reader(asset(QStringLiteral("logo.ico")));
        QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
        QVERIFY(reader.imageCount() > 1);
        QSet<int> sizes;
        for (int i = 0; i < reader.imageCount(); ++i) {
            QVERIFY(reader.jumpToImage(i));
            const QImage img = reader.read();
            QVERIFY2(!img.isNull(), qPrintable(QStringLiteral("image %1: %2").arg(i).arg(reader.errorString())));
            QCOMPARE(img.width(), img.height());
            QCOMPARE(qAlpha(img.pixel(0, 0)), 0);
            QCOMPARE(qAlpha(img.pixel(img.width() / 2, img.height() / 2)), 255);
            sizes.insert(img.width());
        }
        for (int want : {16, 32, 48, 256}) QVERIFY2(sizes.contains(want), qPrintable(QStringLiteral("no %1 px image").arg(want)));
    }
};

QTEST_MAIN(TestAssets)
#include "test_assets.moc"
