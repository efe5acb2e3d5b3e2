#include "app/core/toggle_switch.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPropertyAnimation>
#include <QtTest>

namespace {

// Rendered ten times larger than the widget, so positions can be read to a
// tenth of a widget pixel.
constexpr int SCALE = 10;

QImage render_scaled(ToggleSwitch &sw) {
    QImage image(sw.width() * SCALE, sw.height() * SCALE, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(SCALE);
    image.fill(Qt::black);
    sw.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

QColor pixel_at(const QImage &image, qreal x, qreal y) {
    return image.pixelColor(int(x * SCALE), int(y * SCALE));
}

bool is_thumb(QColor c) { return c.red() > 235 && c.green() > 235 && c.blue() > 235; }

// The thumb's extent along one image row or column, in widget pixels.
struct Extent {
    qreal first = -1;
    qreal last = -1;
    qreal centre() const { return (first + last) / 2; }
};

Extent thumb_extent_in_row(const QImage &image, qreal y) {
    Extent e;
    const int row = int(y * SCALE);
    for (int x = 0; x < image.width(); ++x) {
        if (!is_thumb(image.pixelColor(x, row))) continue;
        if (e.first < 0) e.first = qreal(x) / SCALE;
        e.last = qreal(x + 1) / SCALE;
    }
    return e;
}

Extent thumb_extent_in_column(const QImage &image, qreal x) {
    Extent e;
    const int column = int(x * SCALE);
    for (int y = 0; y < image.height(); ++y) {
        if (!is_thumb(image.pixelColor(column, y))) continue;
        if (e.first < 0) e.first = qreal(y) / SCALE;
        e.last = qreal(y + 1) / SCALE;
    }
    return e;
}

bool same_colour(QColor a, QColor b, int tolerance = 2) {
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

QByteArray describe(QColor c) { return c.name().toUtf8(); }

// One step of the slide as the thumb saw it.
struct Step {
    int animation_ms;
    qreal offset;
};

// Records every value the animation writes, with the animation's own clock.
class SlideRecorder {
public:
    explicit SlideRecorder(ToggleSwitch &sw) : _sw(sw), _animation(sw.findChild<QPropertyAnimation *>()) {
        QVERIFY(_animation);
        QObject::connect(_animation, &QVariantAnimation::valueChanged, &_context, [this] {
            steps.append({_animation->currentTime(), _sw.get_offset()});
        });
    }
    QList<Step> steps;

private:
    ToggleSwitch &_sw;
    QPropertyAnimation *_animation;
    QObject _context;
};

void activate(ToggleSwitch &sw, bool keyboard) {
    if (keyboard) {
        sw.setFocus();
        QTest::keyClick(&sw, Qt::Key_Space);
    } else {
        QTest::mouseClick(&sw, Qt::LeftButton, {}, QPoint(20, 10));
    }
}

const QColor GREEN(0x4C, 0xAF, 0x50);
const QColor GREY(0x3a, 0x3a, 0x3a);

}  // namespace

class TestToggleSwitch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void painted_at_rest_data() {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("on_colour");
        QTest::addColumn<QString>("off_colour");
        QTest::addColumn<qreal>("thumb_x");
        QTest::addColumn<QColor>("track");
        QTest::newRow("off, default colours") << false << QString("#4CAF50") << QString("#3a3a3a") << 8.4 << GREY;
        QTest::newRow("on, default colours") << true << QString("#4CAF50") << QString("#3a3a3a") << 31.6 << GREEN;
        QTest::newRow("off, named colours") << false << QString("red") << QString("navy") << 8.4 << QColor(0, 0, 128);
        QTest::newRow("on, named colours") << true << QString("red") << QString("navy") << 31.6 << QColor(255, 0, 0);
    }
    void painted_at_rest() {
        QFETCH(bool, checked);
        QFETCH(QString, on_colour);
        QFETCH(QString, off_colour);
        QFETCH(qreal, thumb_x);
        QFETCH(QColor, track);

        ToggleSwitch sw(nullptr, on_colour, off_colour, checked);
        QCOMPARE(sw.isChecked(), checked);
        QCOMPARE(sw.size(), QSize(40, 20));
        const QImage image = render_scaled(sw);

        // Thumb: centred at thumb_x, 10, radius 6.4.
        const Extent across = thumb_extent_in_row(image, 10.0);
        QVERIFY2(qAbs(across.centre() - thumb_x) <= 0.15,
                 qPrintable(QString("thumb centre x %1, expected %2").arg(across.centre()).arg(thumb_x)));
        QVERIFY2(qAbs((across.last - across.first) - 12.8) <= 0.3, qPrintable(QString::number(across.last - across.first)));
        const Extent down = thumb_extent_in_column(image, thumb_x);
        QVERIFY2(qAbs(down.first - 3.6) <= 0.15 && qAbs(down.last - 16.4) <= 0.15,
                 qPrintable(QString("thumb spans y %1..%2").arg(down.first).arg(down.last)));

        // Track fill where the thumb is not: the far end from the thumb.
        const qreal free_x = checked ? 9.0 : 30.0;
        QVERIFY2(same_colour(pixel_at(image, free_x, 10), track), describe(pixel_at(image, free_x, 10)));
        QVERIFY2(same_colour(pixel_at(image, 20, 3.5), track), describe(pixel_at(image, 20, 3.5)));

        // Border: a faint white line at y = 2 (white at alpha 40 over black),
        // with nothing painted between it and the fill, nor outside the track.
        QVERIFY2(same_colour(pixel_at(image, 20, 1.9), QColor(40, 40, 40), 4), describe(pixel_at(image, 20, 1.9)));
        QVERIFY2(same_colour(pixel_at(image, 20, 0.5), Qt::black), describe(pixel_at(image, 20, 0.5)));
        QVERIFY2(same_colour(pixel_at(image, 0.2, 0.2), Qt::black), describe(pixel_at(image, 0.2, 0.2)));
        QVERIFY2(same_colour(pixel_at(image, 39.5, 19.5), Qt::black), describe(pixel_at(image, 39.5, 19.5)));
    }

    void user_activation_flips_and_slides_data() {
        QTest::addColumn<bool>("initially_checked");
        QTest::addColumn<bool>("keyboard");
        QTest::newRow("click turns on") << false << false;
        QTest::newRow("click turns off") << true << false;
        QTest::newRow("space turns on") << false << true;
        QTest::newRow("space turns off") << true << true;
    }
    void user_activation_flips_and_slides() {
        QFETCH(bool, initially_checked);
        QFETCH(bool, keyboard);
        const qreal from = initially_checked ? 1.0 : 0.0;
        const qreal to = 1.0 - from;

        ToggleSwitch sw(nullptr, QStringLiteral("#4CAF50"), QStringLiteral("#3a3a3a"), initially_checked);
        sw.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sw));
        SlideRecorder recorder(sw);
        QSignalSpy toggled(&sw, &QAbstractButton::toggled);

        QElapsedTimer clock;
        clock.start();
        activate(sw, keyboard);

        // The state and the track colour change at once; the thumb starts at
        // the end it is leaving.
        QCOMPARE(sw.isChecked(), !initially_checked);
        QCOMPARE(toggled.count(), 1);
        QVERIFY2(qAbs(sw.get_offset() - from) < 0.2, qPrintable(QString::number(sw.get_offset())));
        const QImage first_frame = render_scaled(sw);
        const qreal far_x = initially_checked ? 9.0 : 30.0;  // the end the thumb is heading for
        const QColor new_track = initially_checked ? GREY : GREEN;
        QVERIFY2(same_colour(pixel_at(first_frame, far_x, 10), new_track), describe(pixel_at(first_frame, far_x, 10)));

        QVERIFY(QTest::qWaitFor([&] { return sw.get_offset() == to; }, 2000));
        const qint64 took = clock.elapsed();
        QVERIFY2(took >= 100, qPrintable(QString("slide took %1 ms").arg(took)));

        // Linear over 120 ms, in one direction.
        QVERIFY(recorder.steps.size() >= 2);
        for (int i = 0; i < recorder.steps.size(); ++i) {
            const Step &s = recorder.steps[i];
            const qreal expected = from + (to - from) * s.animation_ms / 120.0;
            QVERIFY2(qAbs(s.offset - expected) < 0.01,
                     qPrintable(QString("at %1 ms offset %2, expected %3").arg(s.animation_ms).arg(s.offset).arg(expected)));
            if (i > 0) {
                const qreal moved = (s.offset - recorder.steps[i - 1].offset) * (to - from);
                QVERIFY2(moved >= 0, "the thumb moved backwards");
            }
        }
        QCOMPARE(recorder.steps.last().animation_ms, 120);

        const Extent across = thumb_extent_in_row(render_scaled(sw), 10.0);
        QVERIFY(qAbs(across.centre() - (to == 1.0 ? 31.6 : 8.4)) <= 0.15);
    }

    void click_mid_slide_restarts_from_far_end_data() {
        QTest::addColumn<bool>("initially_checked");
        QTest::newRow("turning on, clicked back off") << false;
        QTest::newRow("turning off, clicked back on") << true;
    }
    void click_mid_slide_restarts_from_far_end() {
        QFETCH(bool, initially_checked);
        ToggleSwitch sw(nullptr, QStringLiteral("#4CAF50"), QStringLiteral("#3a3a3a"), initially_checked);
        sw.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sw));

        activate(sw, false);
        // Halfway through the first slide, placed there on the animation's own
        // clock so a busy machine can't skip past the middle.
        auto *animation = sw.findChild<QPropertyAnimation *>();
        QCOMPARE(animation->state(), QAbstractAnimation::Running);
        animation->setCurrentTime(60);
        QCOMPARE(sw.get_offset(), 0.5);
        SlideRecorder recorder(sw);
        activate(sw, false);
        QCOMPARE(sw.isChecked(), initially_checked);

        // The second slide starts from the fixed start of its own direction,
        // not from where the thumb was: it jumps there first.
        const qreal restart_from = initially_checked ? 0.0 : 1.0;
        QCOMPARE(sw.get_offset(), restart_from);
        QVERIFY(!recorder.steps.isEmpty());
        QCOMPARE(recorder.steps.last().animation_ms, 0);
        QCOMPARE(recorder.steps.last().offset, restart_from);
        QVERIFY(QTest::qWaitFor([&] { return sw.get_offset() == 1.0 - restart_from; }, 2000));
        QCOMPARE(recorder.steps.last().animation_ms, 120);
    }

    void change_in_code_repaints_track_but_does_not_slide() {
        ToggleSwitch sw;
        sw.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sw));
        sw.setChecked(true);
        QTest::qWait(200);
        QCOMPARE(sw.get_offset(), 0.0);
        const QImage image = render_scaled(sw);
        QVERIFY(same_colour(pixel_at(image, 30, 10), GREEN));
        QVERIFY(qAbs(thumb_extent_in_row(image, 10.0).centre() - 8.4) <= 0.15);
    }

    void hit_area_is_the_whole_widget_data() {
        QTest::addColumn<QPoint>("position");
        QTest::addColumn<bool>("hits");
        QTest::newRow("top left corner") << QPoint(0, 0) << true;
        QTest::newRow("bottom right corner") << QPoint(39, 19) << true;
        QTest::newRow("outside the track, inside the widget") << QPoint(1, 18) << true;
        QTest::newRow("centre") << QPoint(20, 10) << true;
        QTest::newRow("just right of it") << QPoint(40, 10) << false;
        QTest::newRow("just below it") << QPoint(10, 20) << false;
        QTest::newRow("left of it") << QPoint(-1, 5) << false;
    }
    void hit_area_is_the_whole_widget() {
        QFETCH(QPoint, position);
        QFETCH(bool, hits);
        QWidget host;
        host.resize(100, 60);
        auto *sw = new ToggleSwitch(&host);
        sw->move(30, 20);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QTest::mouseClick(sw, Qt::LeftButton, {}, position);
        QCOMPARE(sw->isChecked(), hits);
    }

    void layout_neither_stretches_nor_shrinks_it() {
        QWidget host;
        auto *layout = new QHBoxLayout(&host);
        auto *sw = new ToggleSwitch(&host);
        layout->addWidget(sw);
        host.resize(400, 200);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCOMPARE(sw->size(), QSize(40, 20));
        host.resize(10, 10);
        QTest::qWait(20);
        QCOMPARE(sw->size(), QSize(40, 20));
    }
};

QTEST_MAIN(TestToggleSwitch)
#include "test_toggle_switch.moc"
