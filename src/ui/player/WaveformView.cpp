/*
 * A waveform strip widget that keeps a cached picture of its lanes, selection and notes and draws
 * the playhead on top of it at each paint. Each setter stores its field and sets `dirty_` when the
 * picture depends on it; `paintEvent` renders the cache again only while `dirty_` is set or the
 * device size or ratio changed. The mouse handlers run a small state machine in `gesture_`: a
 * press leaves it Pending, a move past the slop turns it into Selecting or Dragging, and the
 * release reports through `onSelect` or `onSeek`. `displayGain` scales quiet peaks, and
 * `renderContent` uses the same gain for the bars and for the dB note.
 */
#include "ui/player/WaveformView.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QPixmap>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ui/widgets/FileDrag.h"
#include "ui/widgets/PlayheadRepaint.h"
#include "ui/widgets/RectFill.h"
#include "ui/widgets/Style.h"

namespace qm {

namespace {

// Text whose box starts at `at` (the baseline form is the cheap one).
void drawTopLeft(QPainter& p, const QPointF& at, const QString& text) {
    // `drawText` with a point places the baseline there, so adding the font's ascent puts the top
    // of the text at `at.y()`.
    p.drawText(QPointF(at.x(), at.y() + QFontMetricsF(p.font()).ascent()), text);
}

QColor white(double alpha) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(alpha)); }

// The buckets that hold data: the loaded ones that every lane has.
int64_t usableBuckets(const WaveformData& data) {
    // Every index below the result exists in every counted lane. For example, with 500 buckets
    // loaded of 1000 and a lane holding only 400 peaks, the result is 400; a negative channel
    // count gives zero lanes.
    int64_t n = std::min(data.loadedBuckets, data.bucketCount);
    const size_t lanes = static_cast<size_t>(std::max(data.channels, 0));
    // Lanes missing from `mins` or `maxs` do not lower the count; `renderContent` skips drawing
    // them through `hasPeaks`.
    for (size_t k = 0; k < lanes && k < data.mins.size() && k < data.maxs.size(); ++k)
        n = std::min({n, static_cast<int64_t>(data.mins[k].size()), static_cast<int64_t>(data.maxs[k].size())});
    return std::max<int64_t>(n, 0);
}

}  // namespace

WaveformView::WaveformView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// --- Fields ---

void WaveformView::redraw() {
    // Only marks the cache stale and schedules a paint; the render itself waits for the next
    // `paintEvent`.
    dirty_ = true;
    update();
}

void WaveformView::setStyle(Style style) {
    // The playhead's colour depends on the style, so the playhead is refreshed as well as the
    // picture.
    if (style == style_) return;
    style_ = style;
    redraw();
    updatePlayhead();
}

void WaveformView::setData(std::shared_ptr<const WaveformData> data) {
    // Compares pointers, not contents, so a new object with equal peaks still renders again.
    if (data == data_) return;
    data_ = std::move(data);
    redraw();
}

void WaveformView::setTotalFrames(int64_t frames) {
    // The length scales both the picture (selection, loading marker) and the playhead's x, so both
    // are refreshed.
    if (frames == totalFrames_) return;
    totalFrames_ = frames;
    redraw();
    updatePlayhead();
}

void WaveformView::setLaneLabels(std::vector<QString> labels) {
    if (labels == laneLabels_) return;
    laneLabels_ = std::move(labels);
    redraw();
}

void WaveformView::setSelection(const std::optional<FrameRange>& selection) {
    if (selection == selection_) return;
    selection_ = selection;
    redraw();
}

void WaveformView::setPlayhead(double frame) {
    if (frame == playhead_) return;
    // The playhead is not in the cached image, so no redraw is needed.
    playhead_ = frame;
    updatePlayhead();
}

void WaveformView::setCornerRadius(double radius) {
    // The rounded clip is applied in `paintEvent` over the cache, so a plain `update()` is enough.
    if (radius == cornerRadius_) return;
    cornerRadius_ = radius;
    update();
}

// --- Geometry ---

int64_t WaveformView::frameAt(double x) const {
    // For example, with width 200 and 48000 frames, x = 50 gives 12000. x at or past the right
    // edge gives 48000, which equals `totalFrames_`, and a negative x gives 0.
    const double w = width();
    if (totalFrames_ < 1 || !(w > 0)) return 0;
    const double clamped = std::clamp(x, 0.0, w);
    // Multiplied first: a whole or half point lands on its exact frame.
    return static_cast<int64_t>(clamped * static_cast<double>(totalFrames_) / w);
}

std::optional<QRectF> WaveformView::playheadRect(double w, double h) const {
    if (totalFrames_ < 1) return std::nullopt;
    // For example, playhead 24000 of 48000 frames at width 200 gives x = 100 and a rect from 99.5
    // to 101.
    const double x = std::round(playhead_ / static_cast<double>(totalFrames_) * w);
    return QRectF(x - 0.5, 0, 1.5, h);
}

std::optional<QRectF> WaveformView::playheadRect() const { return playheadRect(width(), height()); }

QRect WaveformView::playheadArea() const {
    // In the example above, 99.5 to 101 aligns to 99 to 101, which is widened to 98 to 102.
    const auto rect = playheadRect();
    if (!rect) return {};
    // The line's pixels and one more each side for its half-pixel edges.
    return rect->toAlignedRect().adjusted(-1, 0, 1, 0);
}

void WaveformView::updatePlayhead() { widgets::movePlayhead(*this, shownPlayhead_, playheadArea()); }

// --- Gain ---

double WaveformView::displayGain(const WaveformData& data) {
    // Reading only up to `usableBuckets` keeps every index in range for each lane scanned.
    const int64_t loaded = usableBuckets(data);
    float peak = 0;
    const size_t lanes = std::min({static_cast<size_t>(std::max(data.channels, 0)), data.mins.size(), data.maxs.size()});
    for (size_t k = 0; k < lanes; ++k) {
        const float* mins = data.mins[k].data();
        const float* maxs = data.maxs[k].data();
        for (int64_t i = 0; i < loaded; ++i) {
            // NaN and infinities (a damaged float file) say nothing of the level.
            const float a = std::abs(mins[i]), b = std::abs(maxs[i]);
            if (std::isfinite(a)) peak = std::max(peak, a);
            if (std::isfinite(b)) peak = std::max(peak, b);
        }
    }
    // Peak 0.1 gives 9.5; peak 0.01 would give 95 and is capped at 31.6; a peak above 0.95 gives a
    // gain below 1, which shrinks the bars.
    if (peak > 0.000001f) return std::min(0.95 / static_cast<double>(peak), kMaxGain);
    return 1;
}

QString WaveformView::gainNote(double gain) {
    // Written as `!(gain > ...)` so that a NaN gain also gives no note. Gain 31.6 gives 20·log10 ≈
    // 30.0, "view +30 dB"; gain 9.5 gives "view +20 dB".
    if (!(gain > kNotedGain)) return {};
    return QString::fromStdString(fmt::format("view +{:.0f} dB", 20 * std::log10(gain)));
}

// --- Drawing ---

void WaveformView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The columns are laid out by width, so the picture and the playhead's x both change with a
    // resize.
    dirty_ = true;
    updatePlayhead();
}

void WaveformView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The lane, text and background colours come from the palette and style, so the cache goes
    // stale with them.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        redraw();
        updatePlayhead();
    }
}

void WaveformView::paintEvent(QPaintEvent* event) {
    const double dpr = devicePixelRatioF();
    // Rounded up so a fractional ratio still covers the whole widget: width 101 at ratio 1.5 gives
    // 152 pixels.
    const QSize pixels(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height() * dpr)));
    if (pixels.isEmpty()) return;
    if (dirty_ || cache_.size() != pixels || cache_.devicePixelRatio() != dpr) {
        // The buffer is reallocated only on a size change. A reused buffer still holds the old
        // picture, which is why it is cleared to transparent before rendering.
        if (cache_.size() != pixels) cache_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        cache_.setDevicePixelRatio(dpr);
        cache_.fill(Qt::transparent);
        QPainter p(&cache_);
        // The image carries the ratio, so rendering works in logical units.
        renderContent(p, width(), height());
        dirty_ = false;
        ++renderCount_;
    }
    QPainter p(this);
    // Only the exposed part of the cache is copied.
    p.setClipRegion(event->region());
    if (cornerRadius_ > 0) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
        p.setClipPath(clip, Qt::IntersectClip);
        // Antialiasing smooths the rounded clip edge. It is switched off again before the playhead
        // so that its rect stays crisp.
        p.setRenderHint(QPainter::Antialiasing, true);
    }
    p.drawImage(QPointF(0, 0), cache_);
    p.setRenderHint(QPainter::Antialiasing, false);
    drawPlayhead(p, width(), height());
}

void WaveformView::renderTo(QImage& target) const {
    QPainter p(&target);
    // Logical size is taken from the target's own ratio. The cache and the corner clip are not
    // used here.
    const double w = target.width() / target.devicePixelRatio();
    const double h = target.height() / target.devicePixelRatio();
    renderContent(p, w, h);
    drawPlayhead(p, w, h);
}

void WaveformView::drawPlayhead(QPainter& p, double w, double h) const {
    const auto line = playheadRect(w, h);
    if (!line) return;
    const QColor colour = style_ == Style::hud ? white(1) : style::label(palette());
    p.fillRect(*line, style::withAlpha(colour, 0.85));
}

void WaveformView::renderContent(QPainter& p, double w, double h) const {
    const QPalette& pal = palette();
    const bool hud = style_ == Style::hud;
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(QRectF(0, 0, w, h), hud ? white(0.05) : style::textBackground(pal));

    if (selection_ && totalFrames_ >= 1) {
        const double total = static_cast<double>(totalFrames_);
        const double x0 = static_cast<double>(selection_->lower) / total * w;
        const double x1 = static_cast<double>(selection_->upper) / total * w;
        // The selection uses the same frames-to-x scale as `frameAt`: 12000 to 24000 of 48000 at
        // width 200 fills x 50 to 100. The width is at least 1 px, so an empty selection still
        // shows.
        p.fillRect(QRectF(x0, 0, std::max(x1 - x0, 1.0), h), style::withAlpha(style::accent(pal), hud ? 0.35 : 0.22));
    }

    // The background and the selection are drawn even with no usable data.
    if (!data_ || data_->bucketCount < 1 || data_->channels < 1) return;
    const WaveformData& d = *data_;
    const QColor wave = hud ? QColor::fromRgbF(0.42f, 0.86f, 0.76f, 1.f) : style::accent(pal);
    const QColor separator = hud ? white(0.08) : style::separator(pal);
    const QColor text = hud ? white(1) : style::secondaryLabel(pal);

    const int columns = std::max(1, static_cast<int>(std::ceil(w)));
    const int channels = d.channels;
    const double laneHeight = h / channels;
    // One column per logical pixel. With 1000 buckets at width 200, column 3 covers buckets 15 to
    // 19; with 100 buckets, columns 2 and 3 both show bucket 1, because `i1` is raised to `i0 +
    // 1`.
    const double perColumn = static_cast<double>(d.bucketCount) / columns;
    const int64_t loaded = usableBuckets(d);
    const double gain = displayGain(d);

    std::vector<QRectF> rects;
    rects.reserve(static_cast<size_t>(columns));
    for (int k = 0; k < channels; ++k) {
        const double y0 = laneHeight * k;
        const double yc = y0 + laneHeight * 0.5;
        // 0.46 of the lane height, so a full-scale bar leaves a small margin at the lane's edges.
        const double amplitude = laneHeight * 0.46;
        // A separator line at the top of every lane but the first.
        if (k >= 1) p.fillRect(QRectF(0, y0, w, 0.5), separator);
        const bool hasPeaks = static_cast<size_t>(k) < d.mins.size() && static_cast<size_t>(k) < d.maxs.size();
        rects.clear();
        if (hasPeaks) {
            const float* mins = d.mins[static_cast<size_t>(k)].data();
            const float* maxs = d.maxs[static_cast<size_t>(k)].data();
            for (int c = 0; c < columns; ++c) {
                const int64_t i0 = static_cast<int64_t>(perColumn * c);
                int64_t i1 = static_cast<int64_t>(perColumn * (c + 1));
                if (i1 <= i0) i1 = i0 + 1;
                // The unloaded tail stays blank.
                if (i0 >= loaded) break;
                const int64_t end = std::min(i1, loaded);
                // Starting at 0 means each bar always spans the centre line.
                float lo = 0, hi = 0;
                for (int64_t i = i0; i < end; ++i) {
                    // A non-finite peak draws as silence.
                    if (std::isfinite(mins[i])) lo = std::min(lo, mins[i]);
                    if (std::isfinite(maxs[i])) hi = std::max(hi, maxs[i]);
                }
                // The scaled peak is clipped to ±1 to keep the bar inside its lane. For example,
                // in a 50 px lane, peak 0.5 at gain 1.9 gives 0.95 and a top at 25 − 23·0.95 ≈
                // 3.15.
                const double top = yc - amplitude * std::min(gain * hi, 1.0);
                const double bottom = yc - amplitude * std::max(gain * lo, -1.0);
                // The minimum height of 0.75 makes silence draw as a thin centre line.
                rects.emplace_back(c, top, 1, std::max(bottom - top, 0.75));
            }
        }
        widgets::fillRects(p, rects, wave);
        // Labels appear only with several lanes and lanes at least 9 px tall; the font is 0.7 of
        // the lane height, at most 9.
        if (channels > 1 && static_cast<size_t>(k) < laneLabels_.size() && laneHeight >= 9) {
            p.setFont(style::font(std::min(laneHeight * 0.7, 9.0), QFont::Medium, true));
            p.setPen(style::withAlpha(text, 0.6));
            drawTopLeft(p, QPointF(3, y0 + 1), laneLabels_[static_cast<size_t>(k)]);
        }
    }

    const QString note = gainNote(gain);
    if (!note.isEmpty()) {
        // On a backing of the waveform's ground, inside the rounded corner,
        // in a colour that reads on it.
        const QFont font = style::font(9, QFont::Medium, true);
        const QFontMetricsF m(font);
        const QColor ground = hud ? style::over(white(0.05), style::windowBackground(pal)) : style::textBackground(pal);
        const double wide = m.horizontalAdvance(note) + 6;
        // The box keeps clear of the corner radius (at least 2 px from the right edge) and is
        // padded 6 px wider and 2 px taller than the text.
        const QRectF box(w - std::max(cornerRadius_, 2.0) - wide, 2, wide, m.height() + 2);
        p.fillRect(box, ground);
        p.setFont(font);
        p.setPen(style::readable(text, ground));
        p.drawText(box, Qt::AlignCenter, note);
    }

    if (d.loadedBuckets < d.bucketCount) {
        // A mid-height line across the unloaded tail: 250 of 1000 buckets at width 200 starts it
        // at x = 50.
        const double x = w * static_cast<double>(std::max<int64_t>(d.loadedBuckets, 0)) /
                         static_cast<double>(d.bucketCount);
        p.fillRect(QRectF(x, h * 0.5 - 0.5, w - x, 1), separator);
    }
}

// --- Gestures ---

void WaveformView::mousePressEvent(QMouseEvent* event) {
    // Accepted before the button check, so other buttons are consumed too.
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    const QPointF p = event->position();
    const int64_t f = frameAt(p.x());
    // Half-open: a press on `lower` is inside and a press on `upper` is outside.
    const bool inSelection = selection_ && selection_->lower <= f && f < selection_->upper;
    const bool whole = event->modifiers().testFlag(Qt::ControlModifier);
    gesture_ = Pending{p, inSelection, whole};
}

void WaveformView::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second press of a double click is a press like any other.
    mousePressEvent(event);
}

void WaveformView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    // `buttons()` holds the buttons still down during the move, unlike `button()` in press and
    // release.
    if (!(event->buttons() & Qt::LeftButton)) return;
    const QPointF q = event->position();
    auto select = [this](int64_t anchor, int64_t f) {
        // Ordering the two frames keeps `lower` ≤ `upper` when dragging leftward.
        setSelection(FrameRange{std::min(f, anchor), std::max(f, anchor)});
    };
    if (auto* selecting = std::get_if<Selecting>(&gesture_)) {
        select(selecting->anchor, frameAt(q.x()));
    } else if (auto* pending = std::get_if<Pending>(&gesture_)) {
        // A move within 3 px on both axes keeps the gesture Pending, so its release still seeks.
        if (std::abs(q.x() - pending->start.x()) <= kClickSlop && std::abs(q.y() - pending->start.y()) <= kClickSlop)
            return;
        if (pending->inSelection || pending->whole) {
            const bool selectionOnly = !pending->whole;
            const QPointF start = pending->start;
            // Set before `exportDrag`, which resets it to Idle when no file comes back. While
            // Dragging, moves are ignored and the release reports nothing.
            gesture_ = Dragging{};
            exportDrag(selectionOnly, start);
        } else {
            const int64_t anchor = frameAt(pending->start.x());
            gesture_ = Selecting{anchor};
            select(anchor, frameAt(q.x()));
        }
    }
}

void WaveformView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    // Copied before the reset so the ended gesture can still be examined.
    const Gesture ended = gesture_;
    gesture_ = Idle{};
    if (std::holds_alternative<Selecting>(ended)) {
        if (onSelect) onSelect(selection_);
    } else if (std::holds_alternative<Pending>(ended)) {
        // The seek uses the release position, which lies within the slop of the press.
        if (onSeek) onSeek(frameAt(event->position().x()));
    }
}

void WaveformView::exportDrag(bool selectionOnly, QPointF start) {
    const auto file = exportForDrag ? exportForDrag(selectionOnly) : std::nullopt;
    if (!file) {
        gesture_ = Idle{};
        return;
    }
    QRectF frame(rect());
    // A selection drag carries the selection's span as its picture; a whole-file drag carries the
    // full strip.
    if (selectionOnly && selection_) {
        const double total = static_cast<double>(totalFrames_);
        const double w = width();
        const double x0 = totalFrames_ >= 1 ? static_cast<double>(selection_->lower) / total * w : 0;
        const double x1 = totalFrames_ >= 1 ? static_cast<double>(selection_->upper) / total * w : 0;
        frame = QRectF(x0, 0, std::max(x1 - x0, kMinDragWidth), height());
    }
    // The strip's own drawing inside the frame, at the frame's size.
    const QRect area = frame.toAlignedRect();
    const double dpr = devicePixelRatioF();
    // Sized in device pixels, so the picture matches the screen's ratio.
    QPixmap image(area.size() * dpr);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    if (!image.isNull()) render(&image, QPoint(), QRegion(area));
    // The press point relative to the picture keeps the cursor on the same spot: a press at x 70
    // over a picture starting at 50 gives a hot spot at x 20.
    const QPoint hotSpot = start.toPoint() - area.topLeft();
    widgets::startFileDrag({this, {widgets::fileUrl(*file)}, image, hotSpot});
}

}  // namespace qm
