/*
 * Gives the views their colours and fonts: palette roles under fixed names, alpha and source-over
 * arithmetic, contrast correction of the fixed colours, and fonts built in pixel sizes. readable
 * and visible both go through withContrast, which measures with contrast and composites with over.
 */
#include "ui/widgets/Style.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace qm::style {

QColor accent(const QPalette& p) { return p.color(QPalette::Highlight); }
QColor textBackground(const QPalette& p) { return p.color(QPalette::Base); }
QColor windowBackground(const QPalette& p) { return p.color(QPalette::Window); }
QColor label(const QPalette& p) { return p.color(QPalette::Text); }
QColor secondaryLabel(const QPalette& p) { return withAlpha(label(p), 0.55); }
QColor tertiaryLabel(const QPalette& p) { return withAlpha(label(p), 0.3); }
QColor separator(const QPalette& p) { return p.color(QPalette::Mid); }

QPalette appPalette() { return QGuiApplication::palette(); }

QColor withAlpha(QColor colour, double alpha) {
    // The alpha is multiplied, not replaced, and then clamped to 0 ... 1. Example: a text alpha of
    // 0.8 with 0.55 gives 0.44.
    colour.setAlphaF(static_cast<float>(std::clamp(colour.alphaF() * alpha, 0.0, 1.0)));
    return colour;
}

QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF();
    const double b = bottom.alphaF() * (1 - a);
    const double out = a + b;
    // Two fully transparent colours give transparent black, which also keeps mix from dividing by
    // zero.
    if (out <= 0) return QColor(0, 0, 0, 0);
    // Each channel is weighted by its share of coverage and divided by the combined alpha, so the
    // result is a straight colour. Example: red at alpha 0.5 over opaque white gives a = 0.5, b =
    // 0.5 and out = 1; red = 1, green and blue = 0.5, an opaque pink.
    auto mix = [&](double t, double u) { return (t * a + u * b) / out; };
    QColor c;
    c.setRgbF(static_cast<float>(mix(top.redF(), bottom.redF())), static_cast<float>(mix(top.greenF(), bottom.greenF())),
              static_cast<float>(mix(top.blueF(), bottom.blueF())), static_cast<float>(out));
    return c;
}

QColor green() { return QColor(52, 199, 89); }
QColor purple() { return QColor(175, 82, 222); }
QColor orange() { return QColor(255, 149, 0); }
QColor yellow() { return QColor(255, 204, 0); }
QColor red() { return QColor(255, 59, 48); }

namespace {

// The contrast ratio of two opaque colours (1 to 21), as accessibility
// guidelines measure it.
double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        // These are sRGB channels linearised as in WCAG relative luminance; alpha is ignored, so
        // callers pass opaque colours.
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `colour` deepened (on a light background) or lightened (on a dark one)
// until it keeps `ratio` against `background`.
QColor withContrast(const QColor& colour, const QColor& background, double ratio) {
    // The background is flattened onto white so that a translucent background is measured as an
    // opaque colour.
    const QColor back = over(background, QColor(Qt::white));
    const bool light = contrast(back, Qt::black) > contrast(back, Qt::white);
    QColor c = colour;
    // Each step is 10% darker or lighter, and the colour is measured as painted over the
    // background. After 20 steps the colour reached is returned as it stands.
    for (int i = 0; i < 20 && contrast(over(c, back), back) < ratio; ++i) c = light ? c.darker(110) : c.lighter(110);
    return c;
}

}  // namespace

QColor readable(const QColor& colour, const QColor& background) { return withContrast(colour, background, 4.5); }

QColor visible(const QColor& colour, const QColor& background) { return withContrast(colour, background, 3.0); }

// Orange on white has a contrast of about 2:1; on a dark window it seldom
// needs lightening.
QColor warning(const QPalette& p) { return readable(orange(), windowBackground(p)); }

QFont font(double pixelSize, QFont::Weight weight, bool monospaced) {
    QFont f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QGuiApplication::font();
    // Rounds to the nearest pixel with a minimum of 1. For example, 12.5 becomes 13 and 0.2
    // becomes 1.
    f.setPixelSize(std::max(1, static_cast<int>(pixelSize + 0.5)));
    f.setWeight(weight);
    return f;
}

QFont font(TextStyle s) {
    switch (s) {
        case TextStyle::body: return font(13);
        case TextStyle::headline: return font(13, QFont::DemiBold);
        case TextStyle::callout: return font(12);
        case TextStyle::caption: return font(10);
        case TextStyle::caption2: return font(10, QFont::Light);
        case TextStyle::small: return font(11);
        case TextStyle::mini: return font(9);
    }
    // Reached only for a value outside the enumerators, which gets the body size.
    return font(13);
}

QFont readingFont() { return QGuiApplication::font(); }

void setTextStyle(QWidget* widget, TextStyle s) { widget->setFont(font(s)); }

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette p = widget->palette();
    // All three roles are set so that the colour holds whichever of them the widget draws its text
    // with.
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    p.setColor(QPalette::ButtonText, colour);
    widget->setPalette(p);
}

}  // namespace qm::style
