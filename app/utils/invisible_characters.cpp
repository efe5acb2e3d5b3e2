#include "app/utils/invisible_characters.h"

bool is_invisible_control(char32_t code_point) {
    switch (QChar::category(code_point)) {
        case QChar::Other_Control:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        case QChar::Other_Format:
            return code_point != 0x200C && code_point != 0x200D;  // the non-joiner and the joiner
        default:
            return false;
    }
}

QString replace_invisible_controls(const QString &text, QChar replacement) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        // A surrogate pair is one code point: the tag letters lie beyond the
        // Basic Multilingual Plane.
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const QChar low = text.at(i + 1);
            ++i;
            if (is_invisible_control(QChar::surrogateToUcs4(unit, low))) {
                out += replacement;
            } else {
                out += unit;
                out += low;
            }
            continue;
        }
        if (!is_invisible_control(unit.unicode())) {
            out += unit;
            continue;
        }
        if (unit == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) ++i;
        out += replacement;
    }
    return out;
}
