/*
 * Implements the header's edit operations on planar float channels. Helpers cut each frame range
 * to the shortest channel, pick the lanes an effect touches, and run a lambda over that span, so
 * each table effect is a small body passed to perLane. The loop tools are split into three steps:
 * loopSeam fixes the seam geometry, loopFrames renders any block of the body, and loopPeak finds
 * the gain without building the whole body. seamlessLoop chains these three steps. The reverb tail
 * and texture combine convolve with a random hallIR drawn from a per-thread engine.
 */
#include "edit/EditOps.h"

#include "analysis/Biquad.h"
#include "analysis/Signal.h"
#include "platform/FFT.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <tuple>

namespace qm::EditOps {

namespace {

constexpr double kPi = std::numbers::pi;

// The frames every channel has.
int64_t frames(const Channels& ch) {
    if (ch.empty()) return 0;
    size_t n = ch[0].size();
    // The shortest channel decides the frame count, so any index below it is valid in every
    // channel even when lengths differ.
    for (const auto& c : ch) n = std::min(n, c.size());
    return static_cast<int64_t>(n);
}

// A range that reaches outside the audio is cut to the part inside, so a
// wrong selection edits less instead of reading or writing out of bounds.
std::pair<int64_t, int64_t> clampRange(const Channels& ch, int64_t a, int64_t b) {
    const int64_t n = frames(ch);
    // Example with n = 10: (-5, 20) becomes (0, 10), and (7, 3) becomes the empty (7, 7), because
    // b is clamped up to lo.
    const int64_t lo = std::clamp<int64_t>(a, 0, n);
    return {lo, std::clamp<int64_t>(b, lo, n)};
}

// The system's random source for the reverb and texture tools: one engine
// per thread, seeded from the operating system, so runs differ.
std::mt19937_64& randomEngine() {
    // Being thread_local, each background task has its own engine state, seeded once on that
    // thread's first call.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

// The lanes an effect works on: the chosen ones that exist, else all.
std::vector<size_t> chosenLanes(const Channels& ch, const Lanes& lanes) {
    std::vector<size_t> out;
    // An absent list means every channel; a present but empty list yields no lanes, so the effect
    // changes nothing.
    if (!lanes) {
        for (size_t c = 0; c < ch.size(); ++c) out.push_back(c);
        return out;
    }
    // Negative, too large and repeated indices are dropped, so no lane is processed twice.
    for (int c : *lanes)
        if (c >= 0 && static_cast<size_t>(c) < ch.size() &&
            std::find(out.begin(), out.end(), static_cast<size_t>(c)) == out.end())
            out.push_back(static_cast<size_t>(c));
    return out;
}

// Calls body(lane samples) on [start, end) of each chosen lane.
template <typename Body>
Channels perLane(Channels ch, int64_t start, int64_t end, const Lanes& lanes, Body body) {
    std::tie(start, end) = clampRange(ch, start, end);
    // Bodies are only called with n of at least 1, which lets them read x[0] without a check.
    if (end <= start) return ch;
    for (size_t c : chosenLanes(ch, lanes)) body(ch[c].data() + start, end - start);
    return ch;
}

// The clip channel that goes into channel c of a document.
std::vector<float> clipChannel(const Channels& clip, size_t c) {
    if (c < clip.size()) return clip[c];
    if (clip.empty()) return {};
    // Channels the clip lacks get silence of clip[0]'s length, so every document channel grows by
    // the same amount and lengths stay aligned.
    return std::vector<float>(clip[0].size(), 0.0f);
}

void onePoleLowPass(float* x, int64_t n, double hz, double sr) {
    if (n <= 0) return;
    // The closer hz is to zero, the closer a is to 1 and the more slowly y follows the input.
    const double a = std::exp(-2.0 * kPi * hz / sr);
    // Seeding with the first input avoids a ramp up from zero at the start of the span.
    double y = x[0];
    for (int64_t i = 0; i < n; ++i) {
        y = a * y + (1.0 - a) * x[i];
        x[i] = static_cast<float>(y);
    }
}

// Parallel feedback delay lines mixed under the dry signal, in place.
void feedbackDelay(std::vector<float>& buf, double sr, const std::vector<float>& delaysMs, float feedback,
                   float mix) {
    if (delaysMs.empty()) return;
    std::vector<std::vector<float>> lines;
    for (float ms : delaysMs) {
        // Example: at 48000 Hz a 67 ms line is 3216 frames; the one-frame floor keeps the modulo
        // below from dividing by zero.
        const auto len = std::max<int64_t>(static_cast<int64_t>(std::ceil(sr * ms / 1000.0)), 1);
        lines.emplace_back(static_cast<size_t>(len), 0.0f);
    }
    std::vector<size_t> pos(lines.size(), 0);
    for (float& x : buf) {
        float sum = 0;
        for (size_t l = 0; l < lines.size(); ++l) {
            // Each line is a ring buffer: the value read was written len frames ago, and its slot
            // is replaced by the input plus feedback times that value, so repeats decay by the
            // feedback factor each pass.
            const float v = lines[l][pos[l]];
            lines[l][pos[l]] = x + feedback * v;
            pos[l] = (pos[l] + 1) % lines[l].size();
            sum += v;
        }
        // The wet part is the average of the lines, so adding lines does not raise its level.
        x = (1.0f - mix) * x + mix * (sum / static_cast<float>(lines.size()));
    }
}

float peakOf(const Channels& ch) {
    float peak = 0;
    for (const auto& c : ch)
        for (float v : c) peak = std::max(peak, std::abs(v));
    return peak;
}

void scale(Channels& ch, float gain) {
    for (auto& c : ch)
        for (float& v : c) v *= gain;
}

// --- The effects table ---

Channels normalize(Channels ch, double, int64_t start, int64_t end, Lanes lanes) {
    std::tie(start, end) = clampRange(ch, start, end);
    if (end <= start) return ch;
    float peak = 0;
    // The peak covers only the chosen lanes inside the range, and one gain is applied to all of
    // them, so their balance holds.
    for (size_t c : chosenLanes(ch, lanes))
        for (int64_t i = start; i < end; ++i) peak = std::max(peak, std::abs(ch[c][i]));
    // A silent range has nothing to scale to and is returned unchanged; the negated test also
    // rejects a NaN peak.
    if (!(peak > 0)) return ch;
    const float gain = 0.96605086f / peak;  // peak at -0.3 dBFS
    return perLane(std::move(ch), start, end, lanes, [gain](float* x, int64_t n) {
        for (int64_t i = 0; i < n; ++i) x[i] *= gain;
    });
}

Channels fadeIn(Channels ch, double, int64_t start, int64_t end, Lanes lanes) {
    return perLane(std::move(ch), start, end, lanes, [](float* x, int64_t n) {
        // The gain starts at 0 on the first frame and approaches 1 without reaching it inside the
        // span; fadeOut runs the same curve from 1 downward.
        for (int64_t i = 0; i < n; ++i) x[i] *= static_cast<float>(std::sin(double(i) / double(n) * kPi / 2));
    });
}

Channels fadeOut(Channels ch, double, int64_t start, int64_t end, Lanes lanes) {
    return perLane(std::move(ch), start, end, lanes, [](float* x, int64_t n) {
        for (int64_t i = 0; i < n; ++i) x[i] *= static_cast<float>(std::cos(double(i) / double(n) * kPi / 2));
    });
}

Channels reverse(Channels ch, double, int64_t start, int64_t end, Lanes lanes) {
    return perLane(std::move(ch), start, end, lanes, [](float* x, int64_t n) { std::reverse(x, x + n); });
}

Channels dcFix(Channels ch, double, int64_t start, int64_t end, Lanes lanes) {
    return perLane(std::move(ch), start, end, lanes, [](float* x, int64_t n) {
        double sum = 0;
        for (int64_t i = 0; i < n; ++i) sum += x[i];
        // The mean is taken per lane over the span only, so each lane is recentred independently.
        const auto mean = static_cast<float>(sum / double(n));
        for (int64_t i = 0; i < n; ++i) x[i] -= mean;
    });
}

Channels telephone(Channels ch, double sr, int64_t start, int64_t end, Lanes lanes) {
    // The coefficients set 300 Hz and 3400 Hz corners, the band this effect keeps.
    const double a1 = std::exp(-2.0 * kPi * 300.0 / sr);
    const double a2 = std::exp(-2.0 * kPi * 3400.0 / sr);
    return perLane(std::move(ch), start, end, lanes, [a1, a2](float* x, int64_t n) {
        // High-pass; the difference reads the input before it was overwritten.
        double y = x[0];
        float prevIn = x[0];
        for (int64_t i = 1; i < n; ++i) {
            const float in = x[i];
            y = a1 * (y + in - prevIn);
            prevIn = in;
            x[i] = static_cast<float>(y);
        }
        // The low-pass starts from x[0], which the high-pass loop left unchanged.
        y = x[0];
        for (int64_t i = 0; i < n; ++i) {
            y = (1.0 - a2) * x[i] + a2 * y;
            x[i] = static_cast<float>(y);
        }
        for (int64_t i = 0; i < n; ++i) x[i] = std::tanh(1.9952623f * x[i]);  // +6 dB drive
    });
}

Channels bitcrush(Channels ch, double, int64_t start, int64_t end, Lanes lanes) {
    return perLane(std::move(ch), start, end, lanes, [](float* x, int64_t n) {
        // This is a sample-and-hold in blocks of 4 frames, the last block possibly shorter. Each
        // block takes its first frame rounded to a step of 1/256. For example, 0.3 becomes 77/256,
        // about 0.3008, in all four frames.
        for (int64_t i = 0; i < n; i += 4) {
            const float q = static_cast<float>(std::round(double(x[i]) * 256.0) / 256.0);
            for (int64_t k = i; k < std::min(i + 4, n); ++k) x[k] = q;
        }
    });
}

Channels tapeSaturation(Channels ch, double sr, int64_t start, int64_t end, Lanes lanes) {
    return perLane(std::move(ch), start, end, lanes, [sr](float* x, int64_t n) {
        for (int64_t i = 0; i < n; ++i) x[i] = std::tanh(1.5848932f * x[i]);  // +4 dB drive
        // The low-pass after the tanh drive trims the high harmonics the clipping adds.
        onePoleLowPass(x, n, 10400.0, sr);
    });
}

Channels stereoWiden(Channels ch, double, int64_t start, int64_t end, Lanes) {
    // Lanes are ignored: only channels 0 and 1 change, and mono input is returned as is.
    if (ch.size() < 2) return ch;
    std::tie(start, end) = clampRange(ch, start, end);
    for (int64_t i = start; i < end; ++i) {
        const float l = ch[0][i], r = ch[1][i];
        // Mid and side split, with the side raised by half. Example: l = 1 and r = 0 give m = 0.5
        // and s = 0.75, so the pair becomes 1.25 and -0.25.
        const float m = (l + r) / 2, s = (l - r) / 2 * 1.5f;
        ch[0][i] = m + s;
        ch[1][i] = m - s;
    }
    return ch;
}

Channels stutter(Channels ch, double sr, int64_t start, int64_t end, Lanes lanes) {
    // Chunks are 125 ms, 6000 frames at 48000 Hz. Below 2 frames there is no half to copy.
    const auto chunk = static_cast<int64_t>(0.125 * sr);
    if (chunk < 2) return ch;
    return perLane(std::move(ch), start, end, lanes, [chunk](float* x, int64_t n) {
        for (int64_t c0 = 0; c0 < n; c0 += chunk) {
            const int64_t len = std::min(chunk, n - c0);
            if (len < 2) continue;
            const int64_t half = len / 2;
            // Each chunk's first half overwrites its second, so the chunk plays its opening twice.
            // With an odd length the last frame keeps its own sample; a length of 5 copies frames
            // 0 and 1 onto 2 and 3.
            std::copy(x + c0, x + c0 + half, x + c0 + half);
        }
    });
}

Channels ghostEcho(Channels ch, double sr, int64_t start, int64_t end, Lanes lanes) {
    // The repeat comes half a second later, so a range shorter than that gets a silent wet signal
    // and stays unchanged.
    const auto d = static_cast<int64_t>(0.5 * sr);
    return perLane(std::move(ch), start, end, lanes, [sr, d](float* x, int64_t n) {
        std::vector<float> wet(static_cast<size_t>(n), 0.0f);
        for (int64_t k = d; k < n; ++k) wet[k] = x[k - d] * 0.25118864f;  // -12 dB
        // The delayed copy is darkened, then smeared by two short feedback lines before being
        // added on top of the dry span.
        onePoleLowPass(wet.data(), n, 3350.0, sr);
        feedbackDelay(wet, sr, {67.0f, 89.0f}, 0.4f, 0.3f);
        for (int64_t k = 0; k < n; ++k) x[k] += wet[k];
    });
}

}  // namespace

const std::vector<Effect>& effects() {
    // A function-local static, built on the first call and then returned by reference to every
    // caller.
    static const std::vector<Effect> table{
        {"normalize", "Normalize", "Raise the whole thing so the loudest peak hits full level.", normalize},
        {"fade-in", "Fade In", "Smooth rise from silence across the selection.", fadeIn},
        {"fade-out", "Fade Out", "Smooth fall to silence across the selection.", fadeOut},
        {"reverse", "Reverse", "Play the selection backwards.", reverse},
        {"dc-fix", "DC Fix", "Re-center audio that drifted off the zero line.", dcFix},
        {"telephone", "Telephone", "1987. A payphone outside a laundromat. You're on hold.", telephone},
        {"bitcrush", "Bitcrush", "8-bit crunch. The retro consoles agree.", bitcrush},
        {"tape-saturation", "Tape Saturation", "Warm. Like a tube amp left on since 1974.", tapeSaturation},
        {"stereo-widen", "Stereo Widen", "Same furniture, more breathing room. Stereo files only.", stereoWiden},
        {"stutter", "Stutter", "A very musical nervous tic. Lean into it.", stutter},
        {"ghost-echo", "Ghost Echo", "One distant repeat. Something in the canyon answered.", ghostEcho},
    };
    return table;
}

Channels slice(const Channels& ch, int64_t a, int64_t b) {
    std::tie(a, b) = clampRange(ch, a, b);
    Channels out;
    out.reserve(ch.size());
    // Every channel is copied over the same clamped range, so all clip channels have equal length
    // even when the source channels do not.
    for (const auto& c : ch) out.emplace_back(c.begin() + a, c.begin() + std::max(a, b));
    return out;
}

Channels splice(Channels ch, int64_t a, int64_t b) {
    std::tie(a, b) = clampRange(ch, a, b);
    if (b <= a) return ch;
    // Every channel loses the same frames, keeping their lengths aligned.
    for (auto& c : ch) c.erase(c.begin() + a, c.begin() + b);
    return ch;
}

Channels insert(Channels ch, int64_t at, const Channels& clip) {
    // An insert at frames(ch) appends; positions outside the audio are pulled to the nearer end.
    at = std::clamp<int64_t>(at, 0, frames(ch));
    for (size_t c = 0; c < ch.size(); ++c) {
        const auto piece = clipChannel(clip, c);
        ch[c].insert(ch[c].begin() + at, piece.begin(), piece.end());
    }
    return ch;
}

Channels silence(Channels ch, int64_t a, int64_t b) {
    std::tie(a, b) = clampRange(ch, a, b);
    if (b <= a) return ch;
    for (auto& c : ch) std::fill(c.begin() + a, c.begin() + b, 0.0f);
    return ch;
}

Channels replaceRegion(Channels ch, int64_t a, int64_t b, const Channels& clip) {
    std::tie(a, b) = clampRange(ch, a, b);
    // Clamping before the splice makes insert land on the frame where the cut began, so the clip
    // takes exactly the removed region's place.
    return insert(splice(std::move(ch), a, b), a, clip);
}

Channels topAndTails(Channels ch, double sr) {
    for (auto& c : ch) {
        const auto len = static_cast<int64_t>(c.size());
        // The 50 ms fade-in and 1 s fade-out are capped at the channel's own length; on a channel
        // under 1 s the two fades overlap and both apply.
        const int64_t in = std::min(static_cast<int64_t>(0.05 * sr), len);
        for (int64_t i = 0; i < in; ++i) c[i] *= static_cast<float>(std::sin(double(i) / double(in) * kPi / 2));
        const int64_t out = std::min(static_cast<int64_t>(sr), len);
        for (int64_t i = 0; i < out; ++i)
            c[len - out + i] *= static_cast<float>(std::cos(double(i) / double(out) * kPi / 2));
    }
    return ch;
}

std::optional<LoopSeam> loopSeam(const Channels& ch, double sr, int64_t start, int64_t end, bool carryTail) {
    std::tie(start, end) = clampRange(ch, start, end);
    const int64_t L = end - start;
    // The crossfade is 8 ms but at most half the range. Example at 44100 Hz: 352.8 truncates to
    // 352, so a 1000-frame range gives X = 352 and a 500-frame range gives 250.
    const int64_t X = std::min(L / 2, static_cast<int64_t>(0.008 * sr));
    if (X < 10 || ch.empty()) return std::nullopt;
    const int64_t total = frames(ch);
    const int64_t T =
        carryTail ? std::max<int64_t>(0, std::min({L, total - end, static_cast<int64_t>(3 * sr)})) : 0;
    return LoopSeam{start, end, X, T};
}

namespace {

// The seam's two blends: over the body's last `half` frames and its first
// `width - half`.
struct Blends {
    int64_t half = 0;
    int64_t width = 0;
};
// half is crossfade / 2 and width rounds crossfade down to even, so width - half equals half.
// Example: 352 gives 176 and 352; 351 gives 175 and 350.
Blends blendsOf(const LoopSeam& seam) { return {seam.crossfade / 2, seam.crossfade & ~int64_t{1}}; }

}  // namespace

void loopFrames(const std::vector<float>& src, const LoopSeam& seam, int64_t from, int64_t to,
                std::vector<float>& out) {
    // The seam is crossfaded on both sides. Before it, the body's last h
    // frames fade out under the source audio that leads into the loop start
    // (the frames before `start`); after it, the audio that follows the loop
    // end (the frames after `end`) fades out under the body's first frames.
    // Both blends are continuous with their neighbours, so the body played
    // end to start has no step. Material that does not exist (a loop at the
    // file's start or end) is silence; a carried tail already sits in the
    // body's first frames, so the frames after `end` are not added twice.
    // The blends touch the body's first and last h frames only (h is at
    // most a quarter of it), each frame read before it is written.
    const int64_t L = seam.end - seam.start, T = seam.carried;
    const int64_t total = static_cast<int64_t>(src.size());
    const auto [h, xw] = blendsOf(seam);
    // Starting from the plain source lets one block be rendered without the rest; from and to are
    // body offsets within [0, L).
    out.assign(src.begin() + seam.start + from, src.begin() + seam.start + to);
    // The audio after end is added into the body's first T frames, so what rang on past the loop
    // sounds again where it restarts.
    for (int64_t j = from; j < std::min(to, T); ++j) out[j - from] += src[seam.end + j];
    for (int64_t j = std::max(from, L - h); j < to; ++j) {
        const int64_t i = j - (L - h);
        // Here the angle runs from 0 toward pi/4 over the last h frames. The next loop runs from
        // pi/4 to pi/2 over the first h frames, so together they form one quarter-cycle crossfade
        // split at the seam. With h = 176 and xw = 352, the last frame uses 175/352 of pi/2 and
        // the first uses 176/352.
        const double angle = double(i) / double(xw) * kPi / 2;
        const int64_t pre = seam.start - h + i;
        const double in = pre >= 0 ? src[pre] : 0.0;
        out[j - from] = static_cast<float>(out[j - from] * std::cos(angle) + in * std::sin(angle));
    }
    for (int64_t j = from; j < std::min(to, xw - h); ++j) {
        const double angle = double(j + h) / double(xw) * kPi / 2;
        // With a carried tail the after-end audio is already mixed in, so silence is faded out in
        // its place.
        const double after = (T == 0 && seam.end + j < total) ? src[seam.end + j] : 0.0;
        out[j - from] = static_cast<float>(after * std::cos(angle) + out[j - from] * std::sin(angle));
    }
}

float loopPeak(const Channels& ch, const LoopSeam& seam) {
    // Between the carried tail and the blends the body is the source's own.
    const int64_t L = seam.end - seam.start;
    const auto [h, width] = blendsOf(seam);
    // a ends the edited head, whichever of the carried tail and the first blend is longer, and b
    // starts the last blend. Between them the body equals the source, so it is read directly.
    const int64_t a = std::min(L, std::max(seam.carried, width - h));
    const int64_t b = std::max(a, L - h);
    float peak = 0;
    std::vector<float> edge;
    for (const auto& src : ch) {
        // Only the two edited edges go through loopFrames, so the cost stays small for long loops.
        for (const auto& [from, to] : {std::pair{int64_t{0}, a}, std::pair{b, L}}) {
            loopFrames(src, seam, from, to, edge);
            for (float v : edge) peak = std::max(peak, std::abs(v));
        }
        float inside = 0;  // in a register across the body, not in memory
        for (auto v = src.begin() + seam.start + a; v != src.begin() + seam.start + b; ++v)
            inside = std::max(inside, std::abs(*v));
        peak = std::max(peak, inside);
    }
    return peak;
}

std::optional<SeamlessLoop> seamlessLoop(const Channels& ch, double sr, int64_t start, int64_t end,
                                         bool carryTail) {
    const auto seam = loopSeam(ch, sr, start, end, carryTail);
    if (!seam) return std::nullopt;
    const int64_t L = seam->end - seam->start;
    SeamlessLoop result;
    result.crossfade = seam->crossfade;
    result.carried = seam->carried;
    result.channels.reserve(ch.size());
    for (const auto& src : ch) {
        // emplace_back hands loopFrames a fresh vector, which it fills with this channel's whole
        // body.
        loopFrames(src, *seam, 0, L, result.channels.emplace_back());
    }
    const float peak = loopPeak(ch, *seam);
    // A single gain for every channel keeps their balance; a body peaking at or below 0.999 is
    // left as is.
    if (peak > 0.999f) scale(result.channels, 0.999f / peak);
    return result;
}

std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    if (x.empty() || h.empty()) return {};
    const size_t outLen = x.size() + h.size() - 1;
    // The size is the next power of two at or above the output length, at least 2, and the zero
    // padding makes the circular product equal the linear convolution. Example: 3 and 4 samples
    // give 6 outputs and an 8-point transform.
    size_t n = 2;
    while (n < outLen) n *= 2;
    RealFFTPlan plan(static_cast<int>(n));
    std::vector<float> bufX(n, 0.0f), bufH(n, 0.0f);
    std::copy(x.begin(), x.end(), bufX.begin());
    std::copy(h.begin(), h.end(), bufH.begin());
    std::vector<std::complex<float>> fx(n / 2 + 1), fh(n / 2 + 1);
    plan.forward(bufX.data(), fx.data());
    plan.forward(bufH.data(), fh.data());
    for (size_t k = 0; k < fx.size(); ++k) fx[k] *= fh[k];
    plan.inverse(fx.data(), bufX.data());
    // Only the first outLen samples of the inverse carry the result; they are scaled by 1/n on
    // copying.
    const float norm = 1.0f / static_cast<float>(n);
    std::vector<float> y(outLen);
    for (size_t i = 0; i < outLen; ++i) y[i] = bufX[i] * norm;
    return y;
}

std::vector<float> hallIR(double sr, double seconds) {
    const auto n = std::max<int64_t>(static_cast<int64_t>(sr * seconds), 0);
    std::vector<float> ir(static_cast<size_t>(n));
    if (n == 0) return ir;
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    auto& rng = randomEngine();
    // The decay constant scales with length: for 8 s tau is 2.8 s, so the envelope ends near
    // exp(-8/2.8), about 0.057.
    const double tau = 0.35 * seconds;
    for (int64_t i = 0; i < n; ++i) {
        const double t = double(i) / sr;
        double v = uniform(rng) * std::exp(-t / tau);
        if (t < 0.08) v += 0.3 * uniform(rng) * std::exp(-t / 0.02);  // early reflections
        ir[i] = static_cast<float>(v);
    }
    return ir;
}

Channels verbTail(const Channels& ch, double sr, int64_t start, int64_t end) {
    std::tie(start, end) = clampRange(ch, start, end);
    const int64_t L = end - start;
    // An empty range gives one empty vector per channel, so the channel count still matches.
    if (L <= 0) return Channels(ch.size());
    // The output is the range plus 4 s even though the 8 s hall rings longer; wet samples past
    // that are dropped.
    const auto T = static_cast<int64_t>(4 * sr);
    Channels out;
    out.reserve(ch.size());
    for (const auto& c : ch) {
        const std::vector<float> range(c.begin() + start, c.begin() + end);
        const auto wet = convolve(range, hallIR(sr, 8));
        std::vector<float> o(static_cast<size_t>(L + T), 0.0f);
        for (int64_t k = 0; k < L + T; ++k) {
            const float dry = k < L ? range[k] : 0.0f;
            const float w = k < static_cast<int64_t>(wet.size()) ? wet[k] : 0.0f;
            // The dry signal stops at L, so only the wet part fills the ring-out, mixed 70/30.
            o[k] = 0.7f * dry + 0.3f * w;
        }
        out.push_back(std::move(o));
    }
    return out;
}

Channels hiPass200(Channels ch, double sr) {
    // One filter design runs over each whole channel; frame ranges play no part here.
    const Biquad filter = Biquad::highPass(200.0, 0.7071, sr);
    for (auto& c : ch) c = filter.run(c);
    return ch;
}

Channels texture(const Channels& ch, double sr, int64_t start, int64_t end) {
    std::tie(start, end) = clampRange(ch, start, end);
    const int64_t L = end - start;
    if (L <= 0) return Channels(ch.size());
    // Example at 48000 Hz: a 2 s selection gives 16 s, and any selection over 11.25 s is capped at
    // 90 s.
    const int64_t outLen = std::min(8 * L, static_cast<int64_t>(90 * sr));
    const auto G = static_cast<int64_t>(0.08 * sr);
    // With 80 ms grains and a hop of one eighth of a grain, about eight grains overlap at each
    // point.
    const int64_t hop = G < 8 ? 1 : G / 8;

    // One grain layer per channel; every grain takes the same source start
    // in all channels, so the stereo image of the selection survives.
    Channels layer(ch.size(), std::vector<float>(static_cast<size_t>(outLen), 0.0f));
    // When the output is no longer than one grain, no grains are laid and the layer stays silent.
    if (outLen > G && G > 0) {
        const auto window = Signal::hanning(static_cast<int>(G));
        // Start offsets are uniform over positions where a whole grain fits. If the selection is
        // shorter than a grain, only 0 can be drawn.
        std::uniform_int_distribution<int64_t> pick(0, std::max<int64_t>(L - G, 1) - 1);
        auto& rng = randomEngine();
        for (int64_t pos = 0; pos < outLen; pos += hop) {
            const int64_t r = pick(rng);
            // count trims a grain that would run past the selection or the output end.
            const int64_t count = std::min({G, L - r, outLen - pos});
            for (size_t c = 0; c < ch.size(); ++c)
                for (int64_t g = 0; g < count; ++g) layer[c][pos + g] += ch[c][start + r + g] * window[g];
        }
    }

    const Biquad lowPass = Biquad::lowPass(6000.0, 0.7071, sr);
    const int64_t fadeIn = std::min(outLen, static_cast<int64_t>(2 * sr));
    const int64_t fadeOut = std::min(outLen, static_cast<int64_t>(4 * sr));
    Channels out;
    out.reserve(ch.size());
    for (auto& dry : layer) {
        const auto wet = convolve(dry, hallIR(sr, 12));
        std::vector<float> mixed(static_cast<size_t>(outLen));
        for (int64_t i = 0; i < outLen; ++i)
            mixed[i] = 0.2f * dry[i] + 0.8f * (i < static_cast<int64_t>(wet.size()) ? wet[i] : 0.0f);
        auto o = lowPass.run(mixed);
        // These are linear fades of 2 s in and 4 s out, each capped at the output length; the last
        // sample is forced to zero.
        for (int64_t i = 0; i < fadeIn; ++i) o[i] *= static_cast<float>(double(i) / double(fadeIn));
        for (int64_t k = 0; k < fadeOut; ++k) o[outLen - 1 - k] *= static_cast<float>(double(k) / double(fadeOut));
        out.push_back(std::move(o));
    }
    const float peak = peakOf(out);
    // Scaling comes after the fades and uses the loudest sample over all channels. A silent result
    // stays silent.
    if (peak > 0) scale(out, 0.5011872f / peak);  // -6 dBFS
    return out;
}

Channels monoFold(Channels ch, int64_t a, int64_t b) {
    if (ch.empty()) return ch;
    std::tie(a, b) = clampRange(ch, a, b);
    // Every channel takes the mean of all channels at each frame, so the channels become identical
    // inside the range.
    for (int64_t i = a; i < b; ++i) {
        double sum = 0;
        for (const auto& c : ch) sum += c[i];
        const auto mean = static_cast<float>(sum / double(ch.size()));
        for (auto& c : ch) c[i] = mean;
    }
    return ch;
}

Channels swapLR(Channels ch, int64_t a, int64_t b) {
    if (ch.size() < 2) return ch;
    std::tie(a, b) = clampRange(ch, a, b);
    // Only channels 0 and 1 trade samples; any further channels are untouched.
    for (int64_t i = a; i < b; ++i) std::swap(ch[0][i], ch[1][i]);
    return ch;
}

}  // namespace qm::EditOps
