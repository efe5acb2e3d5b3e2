// The live waveform: what it paints for given chunks (rendered into an image and
// read back pixel by pixel), its life cycle with a recorder, and its clicks.
#include "app/components/audio_visualizer.h"
#include "tests/support/fake_audio_backend.h"

#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QtTest>

namespace {

using Rig = RecorderRig;

// Records the presses that reach it, to see them travel on from the view.
class Parent : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *event) override {
        ++presses;
        QWidget::mousePressEvent(event);
    }
};

QImage render(AudioVisualizer &view) {
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    view.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());  // no background but our own
    return image;
}

int alpha(const QImage &image, int x, int y) { return qAlpha(image.pixel(x, y)); }

// Alternating +value / -value, so every column spans the whole band.
QByteArray loud(qsizetype count, qint16 value) {
    std::vector<qint16> s(static_cast<size_t>(count));
    for (size_t i = 0; i < s.size(); ++i) s[i] = (i % 2) ? static_cast<qint16>(-value) : value;
    return pcm16(s);
}

bool transparent_row(const QImage &image, int y) {
    for (int x = 0; x < image.width(); ++x) {
        if (alpha(image, x, y) != 0) return false;
    }
    return true;
}

}  // namespace

class TestAudioVisualizer : public QObject {
    Q_OBJECT
private:
    Parent *parent = nullptr;
    AudioVisualizer *view = nullptr;
    std::unique_ptr<Rig> rig;

private Q_SLOTS:
    void init() {
        rig = std::make_unique<Rig>();
        parent = new Parent;
        parent->resize(100, 100);
        view = new AudioVisualizer(parent);
        view->setGeometry(10, 10, 45, 45);
        parent->show();
        QVERIFY(QTest::qWaitForWindowExposed(parent));
    }

    void cleanup() {
        delete parent;  // the view with it
        parent = nullptr;
        view = nullptr;
        rig.reset();
    }

    void settings() {
        QCOMPARE(view->sizeHint(), QSize(45, 45));
        QVERIFY(view->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!view->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(view->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(view->_timer.interval(), 33);
        QVERIFY(!view->_timer.isActive());
    }

    void draws_nothing_while_inactive_or_before_the_first_chunk() {
        view->_on_chunk(loud(1024, 20000));
        const QImage idle = render(*view);
        for (int y = 0; y < 45; ++y) QVERIFY(transparent_row(idle, y));

        view->start(rig->recorder.get());
        QVERIFY(view->isVisible());
        QVERIFY(view->_timer.isActive());
        const QImage waiting = render(*view);
        for (int y = 0; y < 45; ++y) QVERIFY(transparent_row(waiting, y));
    }

    void silence_is_a_flat_line_on_the_centre_row() {
        view->start(rig->recorder.get());
        view->_on_chunk(QByteArray(2048, '\0'));
        const QImage image = render(*view);
        // The 3-pixel pen along y = 22 (20.5 to 23.5), in the outline colour's alpha.
        for (int x = 4; x <= 40; ++x) {
            QCOMPARE(alpha(image, x, 21), 70);
            QCOMPARE(alpha(image, x, 22), 70);
            QVERIFY(alpha(image, x, 20) > 0);
            QVERIFY(alpha(image, x, 23) > 0);
        }
        const QColor line = image.pixelColor(22, 22);
        // (premultiplied storage rounds the colour a little)
        QVERIFY(qAbs(line.red() - 30) <= 2);
        QVERIFY(qAbs(line.green() - 144) <= 2);
        QVERIFY(qAbs(line.blue() - 255) <= 2);
        for (int y : {0, 1, 10, 19, 24, 30, 44}) QVERIFY2(transparent_row(image, y), qPrintable(QString::number(y)));
        // Outside the inner rectangle nothing is drawn.
        for (int y = 0; y < 45; ++y) {
            QCOMPARE(alpha(image, 0, y), 0);
            QCOMPARE(alpha(image, 1, y), 0);
            QCOMPARE(alpha(image, 43, y), 0);
            QCOMPARE(alpha(image, 44, y), 0);
        }
    }

    void loud_chunk_reaches_18_5_pixels_from_the_centre() {
        view->start(rig->recorder.get());
        rig->recorder->start_recording();
        rig->state->deliver(loud(1024, 20000));  // through the recorder, as in use
        const QPainterPath band = AudioVisualizer::_waveform_path(loud(1024, 20000), QRect(2, 2, 41, 41));
        QCOMPARE(band.boundingRect(), QRectF(2, 22 - 18.5, 40, 37));

        const QImage image = render(*view);
        QCOMPARE(alpha(image, 22, 12), 200);   // inside the band: fill only
        QVERIFY(alpha(image, 22, 41) > 0);     // the outline around y = 40.5 reaches row 41
        QCOMPARE(alpha(image, 22, 42), 0);     // and no further
        QVERIFY(transparent_row(image, 0));
        QVERIFY(transparent_row(image, 44));
        // The fill runs from the top colour to the bottom colour.
        QVERIFY(image.pixelColor(22, 8).red() > image.pixelColor(22, 36).red());
    }

    void columns_beyond_the_samples_lie_flat() {
        view->start(rig->recorder.get());
        view->_on_chunk(pcm16(std::vector<qint16>(10, 20000)));  // 10 samples, 41 columns: step 1
        const QImage image = render(*view);
        // Columns 0-9 sit at the top of the band (the rounded corner clips the first
        // few, the 3-pixel pen's drop to the centre row covers the last), the rest
        // on the centre row.
        for (int x = 2 + 6; x <= 2 + 7; ++x) {
            QVERIFY(alpha(image, x, 4) > 0);
            QCOMPARE(alpha(image, x, 22), 0);
        }
        for (int x = 2 + 14; x <= 40; ++x) {
            QCOMPARE(alpha(image, x, 4), 0);
            QCOMPARE(alpha(image, x, 10), 0);
            QCOMPARE(alpha(image, x, 22), 70);
        }
        const QPainterPath band = AudioVisualizer::_waveform_path(pcm16(std::vector<qint16>(10, 20000)), QRect(2, 2, 41, 41));
        QCOMPARE(band.elementAt(9), QPainterPath::Element({11, 3.5, QPainterPath::LineToElement}));
        QCOMPARE(band.elementAt(10), QPainterPath::Element({12, 22, QPainterPath::LineToElement}));
        QCOMPARE(band.elementAt(40), QPainterPath::Element({42, 22, QPainterPath::LineToElement}));
    }

    void peak_counts_samples_that_are_not_drawn() {
        // 4096 samples in 41 columns of 99: the last 37 are not drawn but still set the scale.
        std::vector<qint16> s(4096, 1000);
        s[4095] = 30000;
        const QPainterPath band = AudioVisualizer::_waveform_path(pcm16(s), QRect(2, 2, 41, 41));
        QCOMPARE(band.boundingRect().top(), 22 - 1000 * 18.5 / 30000);
    }

    void odd_bytes_draw_nothing() {
        QVERIFY(AudioVisualizer::_waveform_path(QByteArray(3, '\x10'), QRect(2, 2, 41, 41)).isEmpty());
        QVERIFY(AudioVisualizer::_waveform_path(QByteArray(), QRect(2, 2, 41, 41)).isEmpty());
    }

    void only_the_newest_four_of_the_newest_32_are_drawn() {
        view->start(rig->recorder.get());
        // 40 chunks of 41 samples. Drawn (newest 4): 36 loud, 37-39 silent, so the band
        // covers the first quarter of the columns only. Older ones are loud everywhere
        // except chunk 35, which would shift the picture if it were drawn.
        for (int i = 0; i < 40; ++i) {
            view->_on_chunk(i == 35 || i > 36 ? pcm16(std::vector<qint16>(41, 0)) : loud(41, 20000));
        }
        QCOMPARE(view->_buffer.size(), size_t(32));
        const QImage image = render(*view);
        QCOMPARE(alpha(image, 2 + 3, 10), 200);
        for (int x = 2 + 14; x <= 40; ++x) QCOMPARE(alpha(image, x, 10), 0);
    }

    void start_and_stop_follow_their_states() {
        Rig other;
        view->start(rig->recorder.get());
        view->_on_chunk(loud(1024, 20000));
        view->start(other.recorder.get());  // already active: nothing changes
        QCOMPARE(view->_recorder, rig->recorder.get());
        QCOMPARE(view->_buffer.size(), size_t(1));
        QCOMPARE(rig->recorder->_frame_listeners, std::vector<FrameListener *>{view});
        QVERIFY(other.recorder->_frame_listeners.empty());

        view->stop();
        QVERIFY(!view->isVisible());
        QVERIFY(!view->_timer.isActive());
        QVERIFY(view->_buffer.empty());
        QVERIFY(rig->recorder->_frame_listeners.empty());
        QCOMPARE(view->_recorder, nullptr);
        view->stop();  // inactive: nothing to do
        QVERIFY(!view->isVisible());

        // Restarted: nothing of the earlier recording is drawn.
        view->start(rig->recorder.get());
        const QImage image = render(*view);
        for (int y = 0; y < 45; ++y) QVERIFY(transparent_row(image, y));
    }

    void stopped_view_receives_no_more_chunks() {
        view->start(rig->recorder.get());
        rig->recorder->start_recording();
        rig->state->deliver(loud(1024, 100));
        QCOMPARE(view->_buffer.size(), size_t(1));
        view->stop();
        rig->state->deliver(loud(1024, 100));
        QVERIFY(view->_buffer.empty());
    }

    void mouse_presses_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<int>("clicks");
        QTest::newRow("left") << Qt::LeftButton << 1;
        QTest::newRow("right") << Qt::RightButton << 0;
        QTest::newRow("middle") << Qt::MiddleButton << 0;
    }

    void mouse_presses() {
        QFETCH(Qt::MouseButton, button);
        QFETCH(int, clicks);
        QSignalSpy spy(view, &AudioVisualizer::clicked);
        QTest::mousePress(view, button, Qt::NoModifier, QPoint(20, 20));
        QTest::mouseRelease(view, button, Qt::NoModifier, QPoint(20, 20));
        QCOMPARE(spy.count(), clicks);
        QCOMPARE(parent->presses, 1);  // every press travels on to the parent
    }
};

QTEST_MAIN(TestAudioVisualizer)
#include "test_audio_visualizer.moc"
