// Renders the program's raster assets from their sources, so that a build never
// needs this tool: the outputs are committed beside the SVG icons.
//
//   icon.png   256 x 256, from assets/src/app_icon.svg
//   logo.ico   16, 32, 48 and 256 px images of the same drawing
//   Spinner.gif  the processing spinner, drawn here (draw_spinner_frame)
//
// Regenerate after changing a source, from the repository root:
//
//   scripts/build.sh asset_gen
//   build/tools/asset_gen assets --preview /tmp/assets_preview.png
//
// The preview sheet puts every icon on the background it is shown on, at its
// real size and enlarged, with the spinner frames decoded back from the GIF that
// was just written. Look at it before committing new assets.

#include "app/styles/styles.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QStringList>
#include <QSvgRenderer>
#include <QtEndian>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>
#include "build_paths.h"

namespace {

// ---------------------------------------------------------------------------
// Spinner
//
// A ring of twelve dots whose bright head walks one step per frame, with a
// fading, shrinking tail behind it. GIF has only on/off transparency, so the
// soft dot edges and the dim tail are blended here against a matte, and pixels
// that are nearly clear become fully transparent. The label sits on the pill,
// whose 85 % opaque dark grey looks between rgb(21,21,21) (over a black
// desktop) and rgb(60,60,60) (over a white one); the matte is the middle of
// that range, so neither halos nor the faintest dots stand out on either.

constexpr int SPINNER_SIZE = 40;
constexpr int SPINNER_FRAMES = 12;
constexpr int SPINNER_DELAY_CS = 8;  // 80 ms, in the GIF's hundredths of a second
const QColor SPINNER_COLOR(0xF2, 0xF2, 0xF2);
const QColor MATTE_COLOR(40, 40, 40);
constexpr int TRANSPARENT_INDEX = 0;
constexpr double CLEAR_BELOW_ALPHA = 0.1;

QImage draw_spinner_frame(int frame) {
    QImage img(SPINNER_SIZE, SPINNER_SIZE, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QPointF centre(SPINNER_SIZE / 2.0, SPINNER_SIZE / 2.0);
    const double ring = 14.0;
    for (int j = 0; j < SPINNER_FRAMES; ++j) {
        // j = 0 is the head; the tail trails anticlockwise behind it.
        const double t = double(j) / (SPINNER_FRAMES - 1);
        const double angle = (-90.0 + (frame - j) * 360.0 / SPINNER_FRAMES) * M_PI / 180.0;
        const double radius = 3.4 - 1.6 * t;
        QColor c = SPINNER_COLOR;
        // Squared, so the brightness falls off quickly behind the head and the
        // direction of travel reads at a glance.
        c.setAlphaF(float(0.22 + 0.78 * (1.0 - t) * (1.0 - t)));
        p.setBrush(c);
        p.drawEllipse(centre + QPointF(ring * std::cos(angle), ring * std::sin(angle)), radius, radius);
    }
    return img;
}

// Palette: index 0 is transparent, 1..255 run from the matte to the spinner
// colour, so a frame's alpha maps straight to an index.
QList<QRgb> spinner_palette() {
    QList<QRgb> palette;
    palette.append(qRgba(MATTE_COLOR.red(), MATTE_COLOR.green(), MATTE_COLOR.blue(), 0));
    for (int i = 1; i < 256; ++i) {
        const double t = double(i - 1) / 254.0;
        auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
        palette.append(qRgb(mix(MATTE_COLOR.red(), SPINNER_COLOR.red()), mix(MATTE_COLOR.green(), SPINNER_COLOR.green()),
                            mix(MATTE_COLOR.blue(), SPINNER_COLOR.blue())));
    }
    return palette;
}

QImage quantise_spinner_frame(const QImage &frame, const QList<QRgb> &palette) {
    QImage out(frame.size(), QImage::Format_Indexed8);
    out.setColorTable(palette);
    const QImage src = frame.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < src.height(); ++y) {
        const QRgb *in = reinterpret_cast<const QRgb *>(src.constScanLine(y));
        uchar *line = out.scanLine(y);
        for (int x = 0; x < src.width(); ++x) {
            const double a = qAlpha(in[x]) / 255.0;
            line[x] = a < CLEAR_BELOW_ALPHA ? TRANSPARENT_INDEX : uchar(1 + std::lround(a * 254.0));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// GIF89a writer: one global palette, full-size frames, LZW-compressed.

class BitWriter {
public:
    void put(int code, int width) {
        _acc |= quint32(code) << _bits;
        _bits += width;
        while (_bits >= 8) {
            _bytes.append(char(_acc & 0xFF));
            _acc >>= 8;
            _bits -= 8;
        }
    }
    QByteArray finish() {
        if (_bits > 0) _bytes.append(char(_acc & 0xFF));
        _acc = 0;
        _bits = 0;
        return _bytes;
    }

private:
    QByteArray _bytes;
    quint32 _acc = 0;
    int _bits = 0;
};

// Variable-width LZW as GIF defines it: codes start one bit wider than the
// pixel size, grow up to 12 bits, and the table is reset with a clear code when
// it fills up.
QByteArray lzw_compress(const QByteArray &pixels, int min_code_size) {
    const int clear_code = 1 << min_code_size;
    const int end_code = clear_code + 1;
    constexpr int MAX_CODES = 4096;
    // table[prefix * 256 + byte] = code of that string, or -1
    std::vector<int> table(size_t(MAX_CODES) * 256, -1);
    int next_code = end_code + 1;
    int width = min_code_size + 1;
    BitWriter out;

    auto reset = [&] {
        std::fill(table.begin(), table.end(), -1);
        next_code = end_code + 1;
        width = min_code_size + 1;
    };

    out.put(clear_code, width);
    if (pixels.isEmpty()) {
        out.put(end_code, width);
        return out.finish();
    }
    int prefix = uchar(pixels[0]);
    for (qsizetype i = 1; i < pixels.size(); ++i) {
        const int byte = uchar(pixels[i]);
        const int found = table[size_t(prefix) * 256 + size_t(byte)];
        if (found >= 0) {
            prefix = found;
            continue;
        }
        out.put(prefix, width);
        // The decoder adds each entry one code later than we do, so the width
        // grows once the entry it is about to add no longer fits.
        table[size_t(prefix) * 256 + size_t(byte)] = next_code++;
        if (next_code - 1 == (1 << width) && width < 12) ++width;
        if (next_code == MAX_CODES) {
            out.put(clear_code, width);
            reset();
        }
        prefix = byte;
    }
    out.put(prefix, width);
    out.put(end_code, width);
    return out.finish();
}

void put_u16(QByteArray &b, int v) {
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
}

QByteArray encode_gif(const QList<QImage> &frames, int delay_cs, int transparent_index) {
    if (frames.isEmpty()) throw std::runtime_error("no frames");
    const QSize size = frames.first().size();
    const QList<QRgb> palette = frames.first().colorTable();
    if (palette.size() != 256) throw std::runtime_error("the GIF writer expects a 256-colour palette");

    QByteArray gif("GIF89a");
    put_u16(gif, size.width());
    put_u16(gif, size.height());
    gif.append(char(0xF7));  // global colour table of 256 entries, 8 bits per primary
    gif.append(char(transparent_index));
    gif.append(char(0));
    for (QRgb c : palette) {
        gif.append(char(qRed(c)));
        gif.append(char(qGreen(c)));
        gif.append(char(qBlue(c)));
    }
    // Loop forever.
    gif.append("\x21\xFF\x0B" "NETSCAPE2.0" "\x03\x01\x00\x00\x00", 19);

    for (const QImage &frame : frames) {
        if (frame.size() != size || frame.format() != QImage::Format_Indexed8 || frame.colorTable() != palette) {
            throw std::runtime_error("every frame must share the first frame's size and palette");
        }
        // Graphic control: dispose to background (clear) so the fading tail of
        // one frame never shows through the transparent pixels of the next.
        gif.append("\x21\xF9\x04", 3);
        gif.append(char((2 << 2) | 1));
        put_u16(gif, delay_cs);
        gif.append(char(transparent_index));
        gif.append(char(0));

        gif.append(char(0x2C));
        put_u16(gif, 0);
        put_u16(gif, 0);
        put_u16(gif, size.width());
        put_u16(gif, size.height());
        gif.append(char(0));

        QByteArray pixels;
        pixels.reserve(size.width() * size.height());
        for (int y = 0; y < size.height(); ++y) {
            pixels.append(reinterpret_cast<const char *>(frame.constScanLine(y)), size.width());
        }
        const int min_code_size = 8;
        gif.append(char(min_code_size));
        const QByteArray data = lzw_compress(pixels, min_code_size);
        for (qsizetype pos = 0; pos < data.size(); pos += 255) {
            const QByteArray block = data.mid(pos, 255);
            gif.append(char(block.size()));
            gif.append(block);
        }
        gif.append(char(0));
    }
    gif.append(char(0x3B));
    return gif;
}

// ---------------------------------------------------------------------------
// ICO writer. Qt's own ICO writer stores one image per file, so the container
// is built here: small sizes as 32-bit bitmaps (read everywhere), 256 px as PNG
// (what Windows expects for that size, and far smaller).

QByteArray ico_bitmap(const QImage &image) {
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    const int w = img.width();
    const int h = img.height();
    const int mask_stride = ((w + 31) / 32) * 4;
    QByteArray out;
    auto u32 = [&out](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    auto u16 = [&out](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    };
    // BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
    u32(40);
    u32(quint32(w));
    u32(quint32(h * 2));
    u16(1);
    u16(32);
    u32(0);
    u32(quint32(w * h * 4 + mask_stride * h));
    u32(0);
    u32(0);
    u32(0);
    u32(0);
    for (int y = h - 1; y >= 0; --y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) u32(line[x]);  // little-endian ARGB32 is BGRA in memory
    }
    for (int y = h - 1; y >= 0; --y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        QByteArray row(mask_stride, '\0');
        for (int x = 0; x < w; ++x) {
            if (qAlpha(line[x]) == 0) row[x / 8] = char(uchar(row[x / 8]) | (0x80 >> (x % 8)));
        }
        out.append(row);
    }
    return out;
}

QByteArray encode_ico(const QList<QImage> &images) {
    QList<QByteArray> payloads;
    for (const QImage &img : images) {
        if (img.width() > 256 || img.height() > 256) throw std::runtime_error("ICO images are at most 256 px");
        if (img.width() >= 256) {
            QByteArray png;
            QBuffer buf(&png);
            buf.open(QIODevice::WriteOnly);
            if (!img.save(&buf, "PNG")) throw std::runtime_error("PNG encoding failed");
            payloads.append(png);
        } else {
            payloads.append(ico_bitmap(img));
        }
    }
    QByteArray ico;
    put_u16(ico, 0);
    put_u16(ico, 1);  // icon
    put_u16(ico, int(images.size()));
    quint32 offset = quint32(6 + 16 * images.size());
    for (int i = 0; i < images.size(); ++i) {
        const QImage &img = images[i];
        ico.append(char(img.width() >= 256 ? 0 : img.width()));  // 0 means 256
        ico.append(char(img.height() >= 256 ? 0 : img.height()));
        ico.append(char(0));  // no palette
        ico.append(char(0));
        put_u16(ico, 1);   // planes
        put_u16(ico, 32);  // bits per pixel
        char b[4];
        qToLittleEndian(quint32(payloads[i].size()), b);
        ico.append(b, 4);
        qToLittleEndian(offset, b);
        ico.append(b, 4);
        offset += quint32(payloads[i].size());
    }
    for (const QByteArray &p : payloads) ico.append(p);
    return ico;
}

// ---------------------------------------------------------------------------

QImage render_svg(const QString &path, int size) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) throw std::runtime_error(("not a valid SVG: " + path).toStdString());
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    renderer.render(&p);
    p.end();
    return img;
}

void write_file(const QString &path, const QByteArray &data) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit()) {
        throw std::runtime_error(("cannot write " + path + ": " + f.errorString()).toStdString());
    }
    std::printf("wrote %s (%lld bytes)\n", qPrintable(QDir::toNativeSeparators(path)), (long long)data.size());
}

// Reads the written GIF back through Qt's decoder and insists on every pixel of
// every frame, so an encoder fault fails here rather than as a garbled spinner.
void verify_gif(const QByteArray &gif, const QList<QImage> &frames) {
    QBuffer buf;
    buf.setData(gif);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf, "gif");
    if (reader.loopCount() != -1) throw std::runtime_error("the GIF does not loop forever");
    for (int i = 0; i < frames.size(); ++i) {
        const QImage decoded = reader.read();
        if (decoded.isNull()) throw std::runtime_error("Qt cannot decode frame " + std::to_string(i));
        const QImage want = frames[i].convertToFormat(QImage::Format_ARGB32);
        const QImage got = decoded.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < want.height(); ++y) {
            for (int x = 0; x < want.width(); ++x) {
                const QRgb a = want.pixel(x, y);
                const QRgb b = got.pixel(x, y);
                const bool same = qAlpha(a) == 0 ? qAlpha(b) == 0 : a == b;
                if (!same) {
                    throw std::runtime_error("decoded frame " + std::to_string(i) + " differs at " + std::to_string(x) +
                                             "," + std::to_string(y));
                }
            }
        }
    }
    if (reader.canRead()) throw std::runtime_error("the GIF decodes to more frames than were written");
}

// ---------------------------------------------------------------------------
// Preview sheet

QIcon svg_icon(const QString &path, int size) {
    // The way the program loads its button icons: a transparent square image
    // of the icon size with the drawing filling it.
    return QIcon(QPixmap::fromImage(render_svg(path, size)));
}

QImage scaled(const QImage &img, int factor) {
    return img.scaled(img.size() * factor, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// A stand-in for the main window's pill, built from the same widgets and style
// sheets, so paddings and backgrounds match what users see.
QImage render_pill(const QString &assets, const QString &mic_icon, bool retry, bool processing,
                   const QImage &spinner, const QColor &desktop) {
    QWidget window;
    window.setFixedSize(160, 70);
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.setStyleSheet(MAIN_WINDOW_STYLE);
    QWidget container(&window);
    container.setObjectName(QStringLiteral("container"));
    container.setGeometry(0, 0, 160, 70);
    auto *layout = new QHBoxLayout(&container);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(10);

    auto small_button = [&](const QString &file) {
        auto *b = new QPushButton(&container);
        b->setIcon(svg_icon(QDir(assets).filePath(file), 16));
        b->setIconSize(QSize(16, 16));
        b->setFixedSize(26, 26);
        b->setFlat(true);
        return b;
    };
    auto *left = new QHBoxLayout;
    left->setSpacing(6);
    left->addWidget(small_button(QStringLiteral("gear.svg")));
    if (retry) {
        auto *cancel = new QPushButton(QStringLiteral("Cancel"), &container);
        cancel->setFixedSize(56, 24);
        cancel->setFlat(true);
        left->addWidget(cancel);
    }
    layout->addLayout(left);
    layout->addStretch(1);
    auto *mic = new QPushButton(&container);
    mic->setObjectName(QStringLiteral("micButton"));
    mic->setIcon(svg_icon(QDir(assets).filePath(mic_icon), 32));
    mic->setIconSize(QSize(32, 32));
    mic->setFixedSize(45, 45);
    mic->setFlat(true);
    layout->addWidget(mic);
    layout->addStretch(1);
    auto *coffee = small_button(QStringLiteral("buymeacoffee.svg"));
    coffee->setStyleSheet(COFFEE_BUTTON_STYLE);
    layout->addWidget(coffee);

    QLabel spinner_lbl(&window);
    spinner_lbl.setFixedSize(60, 49);
    spinner_lbl.setAlignment(Qt::AlignCenter);
    spinner_lbl.move(50, 10);
    if (processing) {
        // While the model works the controls give way to the spinner.
        for (QPushButton *b : container.findChildren<QPushButton *>()) b->hide();
        spinner_lbl.setPixmap(QPixmap::fromImage(spinner));
        spinner_lbl.show();
    } else {
        spinner_lbl.hide();
    }
    window.ensurePolished();
    layout->activate();

    QImage img(160, 70, QImage::Format_ARGB32_Premultiplied);
    img.fill(desktop);
    window.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

QImage render_contact_button(const QString &assets, const QString &file, int icon, const QString &text,
                             const QString &style, QSize min) {
    QPushButton b(text);
    b.setStyleSheet(style);
    b.setIcon(svg_icon(QDir(assets).filePath(file), icon));
    b.setIconSize(QSize(icon, icon));
    b.setMinimumSize(min);
    b.ensurePolished();
    b.resize(b.sizeHint().expandedTo(min));
    QImage img(b.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(QColor(0x1e, 0x1e, 0x1e));
    b.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

class Sheet {
public:
    explicit Sheet(int width) : _img(width, 6000, QImage::Format_ARGB32_Premultiplied) {
        _img.fill(QColor(0x80, 0x80, 0x80));
        _p.begin(&_img);
        _p.setPen(Qt::black);
    }
    void caption(const QString &text) {
        newline();
        _p.drawText(QPointF(10, _y + 14), text);
        _y += 20;
    }
    void put(const QImage &img) {
        if (_x + img.width() > _img.width() - 10) newline();
        _p.drawImage(QPoint(_x, _y), img);
        _x += img.width() + 10;
        _row_h = qMax(_row_h, img.height());
    }
    void newline() {
        if (_row_h > 0) _y += _row_h + 10;
        _x = 10;
        _row_h = 0;
    }
    QImage finish() {
        newline();
        _p.end();
        return _img.copy(0, 0, _img.width(), _y + 10);
    }

private:
    QImage _img;
    QPainter _p;
    int _x = 10;
    int _y = 10;
    int _row_h = 0;
};

QImage tile(const QImage &icon, const QColor &bg, int pad, bool round) {
    QImage img(icon.width() + 2 * pad, icon.height() + 2 * pad, QImage::Format_ARGB32_Premultiplied);
    img.fill(QColor(0x80, 0x80, 0x80));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    if (round) {
        p.drawEllipse(img.rect());
    } else {
        p.drawRect(img.rect());
    }
    p.drawImage(pad, pad, icon);
    return img;
}

void write_preview(const QString &assets, const QString &out_path) {
    auto asset = [&assets](const QString &name) { return QDir(assets).filePath(name); };
    Sheet sheet(1100);

    QList<QImage> spinner_frames;
    {
        QImageReader reader(asset(QStringLiteral("Spinner.gif")));
        for (QImage f = reader.read(); !f.isNull(); f = reader.read()) spinner_frames << f;
    }
    if (spinner_frames.isEmpty()) throw std::runtime_error("Spinner.gif does not decode");

    const QColor dark_desktop(0x10, 0x10, 0x10);
    const QColor light_desktop(0xF0, 0xF0, 0xF0);
    sheet.caption(QStringLiteral("Pill: idle, recording, retry, processing; over a dark and a light desktop (x1, then x3)"));
    QList<QImage> pills;
    for (const QColor &desk : {dark_desktop, light_desktop}) {
        pills << render_pill(assets, QStringLiteral("mic.svg"), false, false, {}, desk)
              << render_pill(assets, QStringLiteral("mic_red.svg"), false, false, {}, desk)
              << render_pill(assets, QStringLiteral("retry.svg"), true, false, {}, desk)
              << render_pill(assets, QStringLiteral("mic.svg"), false, true, spinner_frames.first(), desk);
    }
    for (const QImage &p : pills) sheet.put(p);
    sheet.newline();
    for (int i = 0; i < 3; ++i) sheet.put(scaled(pills[i], 3));
    sheet.newline();
    sheet.put(scaled(pills[3], 3));
    sheet.put(scaled(pills[6], 3));
    sheet.put(scaled(pills[7], 3));

    struct Entry {
        QString file;
        QColor bg;
        bool round;
    };
    const QList<Entry> entries = {
        {QStringLiteral("gear.svg"), QColor(25, 25, 25), false},
        {QStringLiteral("buymeacoffee.svg"), QColor(0xFF, 0xDD, 0x00), true},
        {QStringLiteral("mic.svg"), QColor(0x4B, 0x4B, 0x4B), true},
        {QStringLiteral("mic_red.svg"), QColor(0x4B, 0x4B, 0x4B), true},
        {QStringLiteral("retry.svg"), QColor(0x4B, 0x4B, 0x4B), true},
        {QStringLiteral("email.svg"), QColor(0x00, 0xC8, 0x51), false},
        {QStringLiteral("linkedin.svg"), QColor(0x00, 0x77, 0xB5), false},
        {QStringLiteral("whatsapp.svg"), QColor(0x25, 0xD3, 0x66), false},
    };
    sheet.caption(QStringLiteral("Each icon at 16 and 32 px on its background (x1)"));
    for (const Entry &e : entries) {
        for (int size : {16, 32}) sheet.put(tile(render_svg(asset(e.file), size), e.bg, size / 4, e.round));
    }
    sheet.caption(QStringLiteral("The same at 16 px (x5) and 32 px (x3)"));
    for (const Entry &e : entries) sheet.put(scaled(tile(render_svg(asset(e.file), 16), e.bg, 4, e.round), 5));
    sheet.newline();
    for (const Entry &e : entries) sheet.put(scaled(tile(render_svg(asset(e.file), 32), e.bg, 6, e.round), 3));

    const QString hire = QStringLiteral(
        "QPushButton { background-color: #00C851; color: #ffffff; border: none; border-radius: 5px;"
        " padding: 8px 16px; font-weight: bold; font-size: 13px; }");
    const QString linkedin = QStringLiteral(
        "QPushButton { background-color: #0077B5; color: #ffffff; border: none; border-radius: 6px;"
        " padding: 10px 20px; font-weight: 600; font-size: 13px; }");
    const QString whatsapp = QStringLiteral(
        "QPushButton { background-color: #25D366; color: #ffffff; border: none; border-radius: 6px;"
        " padding: 10px 20px; font-weight: 600; font-size: 13px; }");
    sheet.caption(QStringLiteral("Help dialog contact buttons (x1, then x2)"));
    const QList<QImage> contacts = {
        render_contact_button(assets, QStringLiteral("email.svg"), 16, QStringLiteral(" Hire Me"), hire, QSize(120, 0)),
        render_contact_button(assets, QStringLiteral("linkedin.svg"), 20, QStringLiteral("  Hire via LinkedIn"), linkedin,
                              QSize(150, 40)),
        render_contact_button(assets, QStringLiteral("whatsapp.svg"), 20, QStringLiteral("  Hire via WhatsApp"), whatsapp,
                              QSize(150, 40)),
    };
    for (const QImage &c : contacts) sheet.put(c);
    for (const QImage &c : contacts) sheet.put(scaled(c, 2));

    sheet.caption(QStringLiteral("Spinner.gif, every frame as decoded, on the pill over a black and over a white desktop (x2)"));
    for (const QColor &pill : {QColor(21, 21, 21), QColor(60, 60, 60)}) {
        for (const QImage &f : spinner_frames) sheet.put(scaled(tile(f.convertToFormat(QImage::Format_ARGB32), pill, 4, false), 2));
        sheet.newline();
    }

    sheet.caption(QStringLiteral("logo.ico, every image as decoded, on a light and a dark desktop; then icon.png"));
    {
        QImageReader reader(asset(QStringLiteral("logo.ico")));
        for (int i = 0; i < reader.imageCount(); ++i) {
            reader.jumpToImage(i);
            const QImage img = reader.read();
            sheet.put(tile(img, light_desktop, 4, false));
            sheet.put(tile(img, dark_desktop, 4, false));
        }
    }
    sheet.put(QImage(asset(QStringLiteral("icon.png"))));

    const QImage out = sheet.finish();
    if (!out.save(out_path, "PNG")) throw std::runtime_error(("cannot write " + out_path).toStdString());
    std::printf("wrote preview %s\n", qPrintable(QDir::toNativeSeparators(out_path)));
}

// The spinner's small frames never fill the LZW table, so the clear-and-restart
// path of the encoder is proved here on a larger frame: noise, which fills the
// table quickly, above stripes, which build long strings.
void check_gif_encoder() {
    const QList<QRgb> palette = spinner_palette();
    QImage frame(256, 256, QImage::Format_Indexed8);
    frame.setColorTable(palette);
    quint32 seed = 12345;
    for (int y = 0; y < frame.height(); ++y) {
        uchar *line = frame.scanLine(y);
        for (int x = 0; x < frame.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            line[x] = y < 128 ? uchar(seed >> 24) : uchar((x / 7 + y / 5) % 256);
        }
    }
    verify_gif(encode_gif({frame, frame.mirrored()}, SPINNER_DELAY_CS, TRANSPARENT_INDEX), {frame, frame.mirrored()});
}

void generate(const QString &assets) {
    check_gif_encoder();

    const QString source = QDir(assets).filePath(QStringLiteral("src/app_icon.svg"));
    const QImage icon = render_svg(source, 256);
    QByteArray png;
    {
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        if (!icon.save(&buf, "PNG")) throw std::runtime_error("PNG encoding failed");
    }
    write_file(QDir(assets).filePath(QStringLiteral("icon.png")), png);

    // Every size is rendered from the drawing itself rather than shrunk from
    // 256 px, which keeps the small ones sharp.
    QList<QImage> sizes;
    for (int s : {16, 32, 48, 256}) sizes << render_svg(source, s);
    write_file(QDir(assets).filePath(QStringLiteral("logo.ico")), encode_ico(sizes));

    const QList<QRgb> palette = spinner_palette();
    QList<QImage> frames;
    for (int i = 0; i < SPINNER_FRAMES; ++i) frames << quantise_spinner_frame(draw_spinner_frame(i), palette);
    const QByteArray gif = encode_gif(frames, SPINNER_DELAY_CS, TRANSPARENT_INDEX);
    verify_gif(gif, frames);
    write_file(QDir(assets).filePath(QStringLiteral("Spinner.gif")), gif);
}

}  // namespace

int main(int argc, char **argv) {
    // Only images are drawn; no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QString assets = QStringLiteral(SONAVEL_SOURCE_DIR "/assets");
    QString preview;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--preview") && i + 1 < args.size()) {
            preview = args[++i];
        } else if (args[i] == QLatin1String("--help") || args[i].startsWith(QLatin1Char('-'))) {
            std::fprintf(stderr, "usage: asset_gen [ASSETS_DIR] [--preview OUT.png]\n");
            return 2;
        } else {
            assets = args[i];
        }
    }
    try {
        generate(assets);
        if (!preview.isEmpty()) write_preview(assets, preview);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "asset_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
