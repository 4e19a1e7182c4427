/*
 * Turns symbol names into icons: a desktop theme icon when the name maps to one the theme has,
 * otherwise an SVG from the resources, rendered in a tint. symbol caches by name, the tinted
 * overload by name and colour, and symbolFor by name and palette colours; no cache entry is ever
 * removed. symbolFor uses symbol for the application palette, or when no SVG exists, and otherwise
 * builds a palette-specific icon with a dimmed disabled look.
 */
#include "ui/widgets/Icons.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include "ui/widgets/Style.h"

namespace qm::icons {

namespace {

// Symbol names and the freedesktop icon names of the same meaning.
const QHash<QString, QString>& themeNames() {
    // A function-local static, built once on first use.
    static const QHash<QString, QString> names{
        {"arrow.uturn.backward", "edit-undo"},
        {"arrow.uturn.forward", "edit-redo"},
        {"minus.magnifyingglass", "zoom-out"},
        {"plus.magnifyingglass", "zoom-in"},
        {"backward.end.fill", "media-skip-backward"},
        {"backward.fill", "media-seek-backward"},
        {"play.fill", "media-playback-start"},
        {"stop.fill", "media-playback-stop"},
        {"forward.fill", "media-seek-forward"},
        {"forward.end.fill", "media-skip-forward"},
        {"repeat", "media-playlist-repeat"},
        {"scissors", "edit-cut"},
        {"xmark.circle.fill", "edit-clear"},
        {"folder.badge.plus", "folder-new"},
        {"hifispeaker.2", "audio-speakers"},
        {"headphones", "audio-headphones"},
        {"plus", "list-add"},
        {"minus", "list-remove"},
        {"chevron.up", "go-up"},
        {"folder.fill", "folder"},
    };
    return names;
}

QString resourcePath(const QString& name) { return QStringLiteral(":/qm/symbols/%1.svg").arg(name); }

// `disabled`: the tint of the disabled look, else the style's.
QIcon ownIcon(const QString& name, const QColor& tint, const QColor& disabled = {}) {
    // Null icon when no SVG of that name is in the resources.
    if (!hasOwnSymbol(name)) return {};
    QIcon icon;
    // Pixmaps at five sizes, from which QIcon picks for the requested size.
    for (int size : {16, 24, 32, 48, 64}) {
        icon.addPixmap(ownPixmap(name, size, tint));
        if (disabled.isValid()) icon.addPixmap(ownPixmap(name, size, disabled), QIcon::Disabled);
    }
    return icon;
}

}  // namespace

bool hasOwnSymbol(const QString& name) { return QFile::exists(resourcePath(name)); }

QPixmap ownPixmap(const QString& name, int logicalSize, const QColor& tint, double dpr) {
    // Rounded to the nearest device pixel and never below 1: 14 at 1.75 gives 24.5 + 0.5, which is
    // 25.
    const int px = std::max(1, static_cast<int>(logicalSize * dpr + 0.5));
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(resourcePath(name));
    // An unreadable SVG yields a null pixmap.
    if (!renderer.isValid()) return {};
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(0, 0, px, px));
        // The shapes are black: keep their coverage, take the tint's colour.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), tint);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    // The device pixel ratio keeps the pixmap's logical size at logicalSize.
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

QIcon symbol(const QString& name) {
    static QHash<QString, QIcon> cache;
    // Null icons are cached too, so a missing symbol is resolved only once.
    if (auto it = cache.constFind(name); it != cache.constEnd()) return *it;
    QIcon icon;
    if (auto theme = themeNames().constFind(name); theme != themeNames().constEnd() && QIcon::hasThemeIcon(*theme))
        icon = QIcon::fromTheme(*theme);
    else
        icon = ownIcon(name, style::label(style::appPalette()));
    cache.insert(name, icon);
    return icon;
}

QIcon symbol(const QString& name, const QColor& tint) {
    static QHash<QString, QIcon> cache;
    // HexArgb includes alpha, so tints differing only in transparency get separate entries.
    const QString key = name + QLatin1Char('|') + tint.name(QColor::HexArgb);
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    QIcon icon = ownIcon(name, tint);
    cache.insert(key, icon);
    return icon;
}

QIcon symbolFor(const QString& name, const QPalette& palette) {
    const QPalette app = style::appPalette();
    // Matching window and text colours count as the application palette.
    if (!hasOwnSymbol(name) || (palette.color(QPalette::Window) == app.color(QPalette::Window) &&
                                palette.color(QPalette::Text) == app.color(QPalette::Text)))
        return symbol(name);
    static QHash<QString, QIcon> cache;
    const QColor window = style::windowBackground(palette), button = palette.color(QPalette::Button);
    // The key holds the three colours the icon depends on.
    const QString key = name + QLatin1Char('|') + style::label(palette).name() + window.name() + button.name();
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    const QColor disabled = palette.color(QPalette::Disabled, QPalette::Text);
    // The disabled tint starts from the palette's disabled text colour, passed through
    // style::visible against the button colour and then the window colour.
    const QColor dimmed = style::visible(style::visible(disabled, button), window);
    QIcon icon = ownIcon(name, style::label(palette), dimmed);
    cache.insert(key, icon);
    return icon;
}

QIcon application() {
    // The bundled SVG is used when the theme has no icon of that name.
    return QIcon::fromTheme(QStringLiteral("quillmarsh"), QIcon(QStringLiteral(":/qm/app/quillmarsh.svg")));
}

}  // namespace qm::icons
