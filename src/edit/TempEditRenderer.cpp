#include "edit/TempEditRenderer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm::TempEditRenderer {

namespace {

constexpr double kPi = std::numbers::pi;

}  // namespace

Rendering::Rendering(const EditPlan& plan, const EditOps::Channels& channels, double sampleRate,
                     const TempEditOptions& options)
    : channels_(channels) {
    const int64_t total = channels.empty() ? 0 : static_cast<int64_t>(channels[0].size());
    for (const auto& s : plan.spans) {
        const int64_t a = std::clamp<int64_t>(s.start, 0, total);
        spans_.push_back({a, std::clamp<int64_t>(s.end, a, total)});
    }

    if (plan.kind == EditPlan::Kind::loop && !spans_.empty()) {
        loop_ = EditOps::loopSeam(channels, sampleRate, spans_[0].start, spans_[0].end, plan.carryLoopTail);
        if (loop_) {
            length_ = loop_->end - loop_->start;
            // The body's peak comes down to 0.999 as seamlessLoop's does.
            const float peak = EditOps::loopPeak(channels, *loop_);
            if (peak > 0.999f) loopGain_ = 0.999f / peak;
            return;
        }
    }

    const double xf = sampleRate * options.crossfadeMs / 1000.0;
    const int64_t X = std::isfinite(xf) ? std::max<int64_t>(static_cast<int64_t>(xf), 1) : 1;
    int64_t joined = 0;  // the spans together
    for (size_t i = 0; i < spans_.size(); ++i) {
        const auto& span = spans_[i];
        // Splice: the last Lx frames before the new span fade out under the
        // Lx source frames that lead into it, so the join continues the
        // source's own waveform into the span's first frame.
        if (i > 0 && span.start != spans_[i - 1].end && !channels.empty()) {
            const int64_t Lx = std::min({span.start, joined, X});
            if (Lx > 0) splices_.push_back({joined, Lx, span.start - Lx});
        }
        spanAt_.push_back(joined);
        joined += span.end - span.start;
    }
    length_ = joined;

    if (plan.cutAtSec) {
        // Exactly the target: what runs past it is cut under a fade of at
        // most a second (a quarter of the result), unless a fade-out follows
        // anyway; what falls short of it is silence after the ring-out (never
        // more of it than the source is long).
        const double cut = std::floor(sampleRate * *plan.cutAtSec);
        const int64_t C = cut > 0 ? static_cast<int64_t>(std::min(cut, static_cast<double>(length_ + total))) : 0;
        cutFade_ = C < length_ && plan.fadeOutFrames < 1 ? std::min(C / 4, static_cast<int64_t>(sampleRate)) : 0;
        length_ = C;
    }
    if (plan.fadeInFrames >= 1) fadeIn_ = std::min(length_, plan.fadeInFrames);
    if (plan.fadeOutFrames >= 1) fadeOut_ = std::min(length_, plan.fadeOutFrames);
}

void Rendering::read(int64_t from, int64_t to, EditOps::Channels& out) const {
    from = std::clamp<int64_t>(from, 0, length_);
    to = std::clamp<int64_t>(to, from, length_);
    const int64_t n = to - from;
    out.resize(channels_.size());
    for (size_t c = 0; c < channels_.size(); ++c) {
        auto& o = out[c];
        const auto& src = channels_[c];
        if (loop_) {
            EditOps::loopFrames(src, *loop_, from, to, o);
            if (loopGain_ != 1)
                for (float& v : o) v *= loopGain_;
            continue;
        }
        // The spans, silence past them, then the splices in order: a span
        // shorter than the crossfade lets the next splice fade over the last.
        o.clear();
        o.reserve(static_cast<size_t>(n));
        for (size_t i = 0; i < spans_.size(); ++i) {
            const int64_t a = std::max(from, spanAt_[i]);
            const int64_t b = std::min(to, spanAt_[i] + spans_[i].end - spans_[i].start);
            const auto at = src.begin() + (spans_[i].start - spanAt_[i]);
            if (a < b) o.insert(o.end(), at + a, at + b);
        }
        o.resize(static_cast<size_t>(n), 0.0f);
        for (const auto& s : splices_) {
            const int64_t first = s.at - s.frames;
            for (int64_t j = std::max(from, first); j < std::min(to, s.at); ++j) {
                const int64_t k = j - first;
                const double angle = (double(k) + 0.5) / double(s.frames) * kPi / 2;
                float& v = o[size_t(j - from)];
                v = static_cast<float>(v * std::cos(angle) + src[size_t(s.lead + k)] * std::sin(angle));
            }
        }
        if (cutFade_ > 0)
            for (int64_t j = std::max(from, length_ - cutFade_); j < to; ++j)
                o[size_t(j - from)] *=
                    static_cast<float>(std::cos(double(j - (length_ - cutFade_)) / double(cutFade_) * kPi / 2));
        for (int64_t j = from; j < std::min(to, fadeIn_); ++j)
            o[size_t(j - from)] *= static_cast<float>(std::sin(double(j) / double(fadeIn_) * kPi / 2));
        for (int64_t j = std::max(from, length_ - fadeOut_); j < to; ++j)
            o[size_t(j - from)] *= static_cast<float>(double(length_ - j) / double(fadeOut_));
    }
}

EditOps::Channels render(const EditPlan& plan, const EditOps::Channels& channels, double sampleRate,
                         const TempEditOptions& options) {
    const Rendering rendering(plan, channels, sampleRate, options);
    EditOps::Channels out;
    rendering.read(0, rendering.frames(), out);
    return out;
}

}  // namespace qm::TempEditRenderer
