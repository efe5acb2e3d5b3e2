// How readable the program's texts and icons are: the WCAG contrast ratio of
// each text (and each pill icon) against what lies behind it, read from the
// style sheets, the widgets and the icon files the program really uses.
// Translucent backgrounds are blended over a white and a black desktop and
// the worse of the two counts. Colours the program is free to choose must
// reach 4.5:1 for text and 3:1 for icons; the fixed ones are measured and
// listed, and must still be found where they are expected.
#include "app/components/help_menu.h"
#include "app/components/modern_settings_dialog.h"
#include "app/components/status_popup.h"
#include "app/styles/styles.h"
#include "app/utils/constants.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;  // channels 0-255, alpha 0-1
};

// A colour as the sheets write it: #rrggbb, a name, rgb(...) or rgba(...) with
// the alpha as a fraction.
std::optional<Rgba> parse_colour(const QString &text) {
    const QString value = text.trimmed();
    static const QRegularExpression function(
        QStringLiteral(R"(^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$)"));
    const QRegularExpressionMatch match = function.match(value);
    if (match.hasMatch()) {
        return Rgba{match.captured(1).toDouble(), match.captured(2).toDouble(), match.captured(3).toDouble(),
                    match.captured(4).isEmpty() ? 1.0 : match.captured(4).toDouble()};
    }
    const QColor colour = QColor::fromString(value);
    if (!colour.isValid()) return std::nullopt;
    return Rgba{double(colour.red()), double(colour.green()), double(colour.blue()), colour.alphaF()};
}

Rgba over(const Rgba &top, const Rgba &below) {
    const double a = top.a;
    return Rgba{top.r * a + below.r * (1 - a), top.g * a + below.g * (1 - a), top.b * a + below.b * (1 - a), 1.0};
}

double channel(double value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const Rgba &c) { return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b); }

double contrast(const Rgba &a, const Rgba &b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The value of `property` in the rule for `selector` (one of the rule's
// comma-separated selectors); a sheet without braces is one rule's
// declarations. The last declaration wins, as in the sheets themselves.
std::optional<QString> declaration(const QString &sheet, const QString &selector, const QString &property) {
    QString body;
    if (!sheet.contains(QLatin1Char('{'))) {
        body = sheet;
    } else {
        static const QRegularExpression rule(QStringLiteral(R"(([^{}]+)\{([^}]*)\})"));
        for (auto it = rule.globalMatch(sheet); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            QStringList selectors = match.captured(1).split(QLatin1Char(','));
            for (QString &s : selectors) s = s.trimmed();
            if (selectors.contains(selector)) body = match.captured(2);
        }
    }
    std::optional<QString> value;
    for (const QString &part : body.split(QLatin1Char(';'))) {
        const int colon = part.indexOf(QLatin1Char(':'));
        if (colon > 0 && part.left(colon).trimmed() == property) value = part.mid(colon + 1).trimmed();
    }
    return value;
}

// The first colour an SVG file draws with.
std::optional<QString> icon_colour(const QString &file) {
    QFile svg(QDir(ASSETS_DIR()).filePath(file));
    if (!svg.open(QIODevice::ReadOnly)) return std::nullopt;
    static const QRegularExpression paint(QStringLiteral(R"re((?:fill|stroke)="(#[0-9A-Fa-f]{6})")re"));
    const QRegularExpressionMatch match = paint.match(QString::fromUtf8(svg.readAll()));
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

// The sheets by name: the program's own constants, and those that only its
// widgets carry.
QHash<QString, QString> &sheets() {
    static QHash<QString, QString> all;
    return all;
}

// "sheet|selector|property", "svg|file" or a colour.
std::optional<Rgba> lookup(const QString &where) {
    const QStringList parts = where.split(QLatin1Char('|'));
    if (parts.size() == 3) {
        if (!sheets().contains(parts[0])) return std::nullopt;
        const auto value = declaration(sheets().value(parts[0]), parts[1], parts[2]);
        return value ? parse_colour(*value) : std::nullopt;
    }
    if (parts.size() == 2 && parts[0] == QLatin1String("svg")) {
        const auto value = icon_colour(parts[1]);
        return value ? parse_colour(*value) : std::nullopt;
    }
    return parse_colour(where);
}

// The contrast of `text` drawn over `layers` (the lowest first), each blended
// over a white and over a black desktop: the worse of the two.
double worst_contrast(const Rgba &text, const QList<Rgba> &layers) {
    double worst = 21;
    for (const Rgba &desktop : {Rgba{255, 255, 255}, Rgba{0, 0, 0}}) {
        Rgba below = desktop;
        for (const Rgba &layer : layers) below = over(layer, below);
        worst = std::min(worst, contrast(over(text, below), below));
    }
    return worst;
}

}  // namespace

class TestContrast : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        sheets().insert(QStringLiteral("main"), MAIN_WINDOW_STYLE);
        sheets().insert(QStringLiteral("status"), STATUS_LABEL_STYLE);
        sheets().insert(QStringLiteral("coffee"), COFFEE_BUTTON_STYLE);
        sheets().insert(QStringLiteral("glass"), ModernSettingsDialog::_get_glass_dialog_style());
        sheets().insert(QStringLiteral("help"), HELP_DIALOG_STYLE);
        QWidget host;
        StatusPopup popup(&host);
        auto *label = popup.findChild<QLabel *>();
        QVERIFY(label);
        sheets().insert(QStringLiteral("bubble"), label->styleSheet());
        HelpDialog help;
        auto *browser = help.findChild<QTextBrowser *>();
        QVERIFY(browser);
        sheets().insert(QStringLiteral("browser"), browser->styleSheet());
    }

    void calculator_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<double>("expected");
        QTest::newRow("black on white") << "#000000" << "#ffffff" << 21.0;
        QTest::newRow("same colour") << "#777777" << "#777777" << 1.0;
        QTest::newRow("grey on white, just under AA") << "#777777" << "#ffffff" << 4.48;
        // Half black over white is grey 127.5, between #7f7f7f and #808080.
        QTest::newRow("half black over white") << "rgba(0, 0, 0, 0.5)" << "#ffffff" << 3.98;
    }

    // The formula against figures WCAG's own examples give; a translucent
    // colour counts as what it makes over the other.
    void calculator() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(double, expected);
        const auto first = parse_colour(a), second = parse_colour(b);
        QVERIFY(first && second);
        const double measured = contrast(over(*first, *second), *second);
        QVERIFY2(std::abs(measured - expected) < 0.01, qPrintable(QString::number(measured)));
    }

    void pairs_data() {
        QTest::addColumn<QString>("front");
        QTest::addColumn<QStringList>("behind");  // topmost first; the desktop is added below
        QTest::addColumn<double>("needed");        // 0: fixed colours, measured only
        const double text = 4.5, icon = 3.0, fixed = 0;
        const QStringList pill{"main|#container|background-color"};
        const QStringList glass{"glass|#glassContainer|background-color"};
        const auto on = [](const QString &top, const QStringList &below) { return QStringList{top} + below; };

        // The pill shows icons only; their files are ours to colour.
        QTest::newRow("pill: gear icon") << "svg|gear.svg" << pill << icon;
        QTest::newRow("pill: microphone icon") << "svg|mic.svg" << on("main|#micButton|background-color", pill) << icon;
        QTest::newRow("pill: microphone icon, hovered")
            << "svg|mic.svg" << on("main|#micButton:hover|background-color", pill) << icon;
        QTest::newRow("pill: red microphone icon")
            << "svg|mic_red.svg" << on("main|#micButton|background-color", pill) << icon;
        QTest::newRow("pill: retry icon") << "svg|retry.svg" << on("main|#micButton|background-color", pill) << icon;
        QTest::newRow("pill: cancel retry icon") << "svg|cancel.svg" << pill << icon;
        QTest::newRow("pill: cancel retry icon, hovered")
            << "svg|cancel.svg" << on("main|QPushButton:hover|background-color", pill) << icon;
        QTest::newRow("pill: support icon") << "svg|buymeacoffee.svg" << QStringList{"coffee|QPushButton|background-color"}
                                            << icon;

        QTest::newRow("bubble") << "bubble||color" << QStringList{"bubble||background"} << fixed;
        QTest::newRow("status label rule") << "status|#statusLabel|color"
                                           << QStringList{"status|#statusLabel|background-color"} << fixed;

        QTest::newRow("settings: switch labels") << "glass|#toggleLabel|color" << glass << fixed;
        QTest::newRow("settings: the line under an option") << "glass|#optionHint|color" << glass << fixed;
        QTest::newRow("settings: key field")
            << "glass|#inputField|color" << on("glass|#inputField|background-color", glass) << fixed;
        QTest::newRow("settings: key field, focused")
            << "glass|#inputField|color" << on("glass|#inputField:focus|background-color", glass) << fixed;
        QTest::newRow("settings: language") << "glass|QComboBox|color" << on("glass|QComboBox|background-color", glass)
                                            << fixed;
        QTest::newRow("settings: key bin and capture")
            << "glass|#clearButton|color" << on("glass|#clearButton|background-color", glass) << fixed;
        QTest::newRow("settings: key bin and capture, hovered")
            << "glass|#clearButton|color" << on("glass|#clearButton:hover|background-color", glass) << fixed;
        QTest::newRow("settings: dictation capture and bin")
            << "glass|#dictationCaptureButton|color" << on("glass|#dictationCaptureButton|background-color", glass)
            << text;
        QTest::newRow("settings: dictation capture and bin, hovered")
            << "glass|#dictationClearButton|color" << on("glass|#dictationClearButton:hover|background-color", glass)
            << text;
        QTest::newRow("settings: Help") << "glass|#helpButton|color" << on("glass|#helpButton|background-color", glass)
                                        << fixed;
        QTest::newRow("settings: Help, hovered")
            << "glass|#helpButton|color" << on("glass|#helpButton:hover|background-color", glass) << fixed;
        QTest::newRow("settings: Buy Me a Coffee")
            << "glass|#coffeeButton|color" << on("glass|#coffeeButton|background-color", glass) << fixed;
        QTest::newRow("settings: Buy Me a Coffee, hovered")
            << "glass|#coffeeButton|color" << on("glass|#coffeeButton:hover|background-color", glass) << fixed;
        QTest::newRow("settings: Apply") << "glass|#okButton|color" << on("glass|#okButton|background-color", glass)
                                         << fixed;
        QTest::newRow("settings: Apply, hovered")
            << "glass|#okButton|color" << on("glass|#okButton:hover|background-color", glass) << fixed;
        QTest::newRow("settings: Cancel") << "glass|#cancelButton|color"
                                          << on("glass|#cancelButton|background-color", glass) << fixed;
        QTest::newRow("settings: Cancel, hovered")
            << "glass|#cancelButton|color" << on("glass|#cancelButton:hover|background-color", glass) << fixed;

        const QStringList dialog{"help|QDialog|background-color"};
        QTest::newRow("help: title") << "help|QLabel#title|color" << dialog << fixed;
        QTest::newRow("help: tabs") << "help|QTabBar::tab|color" << QStringList{"help|QTabBar::tab|background-color"}
                                    << fixed;
        QTest::newRow("help: chosen tab") << "help|QTabBar::tab|color"
                                          << QStringList{"help|QTabBar::tab:selected|background-color"} << fixed;
        QTest::newRow("help: page text") << "browser|QTextBrowser|color"
                                         << QStringList{"browser|QTextBrowser|background-color"} << fixed;
        QTest::newRow("help: links") << HELP_LINK_COLOR << QStringList{"browser|QTextBrowser|background-color"} << text;
        QTest::newRow("help: links, on the dialog's page colour")
            << HELP_LINK_COLOR << QStringList{"help|QTextBrowser|background-color"} << text;
        QTest::newRow("help: Close") << "help|QPushButton|color" << QStringList{"help|QPushButton|background-color"}
                                     << fixed;
        QTest::newRow("help: Close, hovered") << "help|QPushButton|color"
                                              << QStringList{"help|QPushButton:hover|background-color"} << fixed;
        QTest::newRow("help: Close, pressed") << "help|QPushButton|color"
                                              << QStringList{"help|QPushButton:pressed|background-color"} << fixed;
        QTest::newRow("help: Buy Me a Coffee") << "help|QPushButton#coffeeButton|color"
                                               << QStringList{"help|QPushButton#coffeeButton|background-color"} << fixed;
        QTest::newRow("help: Hire Me") << "help|QPushButton#hireMeButton|color"
                                       << QStringList{"help|QPushButton#hireMeButton|background-color"} << fixed;
        QTest::newRow("help: Hire Me, hovered")
            << "help|QPushButton#hireMeButton|color" << QStringList{"help|QPushButton#hireMeButton:hover|background-color"}
            << fixed;
        QTest::newRow("help: Hire Me, pressed")
            << "help|QPushButton#hireMeButton|color"
            << QStringList{"help|QPushButton#hireMeButton:pressed|background-color"} << fixed;
        QTest::newRow("help: LinkedIn") << "help|QPushButton#linkedinButton|color"
                                        << QStringList{"help|QPushButton#linkedinButton|background-color"} << fixed;
        QTest::newRow("help: LinkedIn, hovered")
            << "help|QPushButton#linkedinButton|color"
            << QStringList{"help|QPushButton#linkedinButton:hover|background-color"} << fixed;
        QTest::newRow("help: WhatsApp") << "help|QPushButton#whatsappButton|color"
                                        << QStringList{"help|QPushButton#whatsappButton|background-color"} << fixed;
        QTest::newRow("help: WhatsApp, hovered")
            << "help|QPushButton#whatsappButton|color"
            << QStringList{"help|QPushButton#whatsappButton:hover|background-color"} << fixed;
        QTest::newRow("help: WhatsApp, pressed")
            << "help|QPushButton#whatsappButton|color"
            << QStringList{"help|QPushButton#whatsappButton:pressed|background-color"} << fixed;
    }

    void pairs() {
        QFETCH(QString, front);
        QFETCH(QStringList, behind);
        QFETCH(double, needed);
        const auto text = lookup(front);
        QVERIFY2(text, qPrintable(QStringLiteral("no colour for ") + front));
        QList<Rgba> layers;  // the lowest first
        for (auto layer = behind.crbegin(); layer != behind.crend(); ++layer) {
            const auto colour = lookup(*layer);
            QVERIFY2(colour, qPrintable(QStringLiteral("no colour for ") + *layer));
            layers << *colour;
        }
        const double worst = worst_contrast(*text, layers);
        qInfo("%s: %.2f:1%s", QTest::currentDataTag(), worst,
              needed > 0 ? qPrintable(QStringLiteral(" (needs %1:1)").arg(needed)) : " (fixed colours)");
        if (needed > 0) QVERIFY2(worst >= needed, qPrintable(QString::number(worst, 'f', 2)));
    }

    // The key field's placeholder takes its colour from the toolkit, which
    // derives it from the sheet's text colour at half strength; Qt 6.4's style
    // sheets offer no way to set it, and a palette set on the field gives way
    // to the sheet. Measured on the polished field, and checked to be derived
    // as said, so a change of the toolkit's rule is noticed.
    void placeholder() {
        QWidget panel;
        panel.setObjectName(QStringLiteral("glassContainer"));
        panel.setStyleSheet(sheets().value(QStringLiteral("glass")));
        auto *field = new QLineEdit(&panel);
        field->setObjectName(QStringLiteral("inputField"));
        field->setPlaceholderText(QStringLiteral("Enter Gemini API key"));
        field->ensurePolished();
        const QColor shown = field->palette().color(QPalette::PlaceholderText);
        const auto text = lookup(QStringLiteral("glass|#inputField|color"));
        QVERIFY(text);
        QCOMPARE(QColor(int(text->r), int(text->g), int(text->b), 128), shown);
        const Rgba placeholder{double(shown.red()), double(shown.green()), double(shown.blue()), shown.alphaF()};
        const auto panel_colour = lookup(QStringLiteral("glass|#glassContainer|background-color"));
        const auto field_colour = lookup(QStringLiteral("glass|#inputField|background-color"));
        QVERIFY(panel_colour && field_colour);
        const double worst = worst_contrast(placeholder, {*panel_colour, *field_colour});
        qInfo("settings: key field placeholder %s: %.2f:1 (toolkit's colour)", qPrintable(shown.name(QColor::HexArgb)),
              worst);
    }
};

QTEST_MAIN(TestContrast)
#include "test_contrast.moc"
