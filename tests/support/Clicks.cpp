/*
 * Makes the test signals for click measurements and judges the output against them. tones and
 * pinkNoise each build reproducible multichannel signals from one seed. clickRatio compares the
 * largest sample-to-sample step inside a window with the steps the signal takes just outside it.
 * expectClickFree reports that ratio and turns it into gtest expectations.
 */
#include "support/Clicks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "support/Signals.h"
#include "support/Timeouts.h"

namespace qm::test {

Planar tones(int channels, int64_t frames, double amplitude, double rate, double lowHz, double highHz,
             uint64_t seed) {
    // Each channel is filled in place, so the sizes are fixed before any sample is written.
    Planar out(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
    uint64_t state = seed;
    for (int c = 0; c < channels; ++c) {
        // Frequencies are spaced geometrically. For example, with lowHz 100, highHz 1600 and 3
        // channels, the channels get 100, 400 and 1600 Hz. A single channel gets lowHz.
        const double f = channels > 1 ? lowHz * std::pow(highHz / lowHz, double(c) / (channels - 1)) : lowHz;
        // One noise state runs across all channels, so each channel draws its own phase while one
        // seed still fixes the whole signal.
        const double phase = std::numbers::pi * uniformNoise(state);
        const double w = 2 * std::numbers::pi * f / rate;
        for (int64_t t = 0; t < frames; ++t)
            out[size_t(c)][size_t(t)] = static_cast<float>(amplitude * std::sin(w * double(t) + phase));
    }
    return out;
}

Planar pinkNoise(int channels, int64_t frames, double rms, uint64_t seed) {
    Planar out(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
    uint64_t state = seed;
    // The state carries on from channel to channel, so the channels come out uncorrelated but
    // reproducible.
    for (auto& ch : out) {
        // Paul Kellett's filter of white noise.
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, power = 0;
        for (float& v : ch) {
            const double w = uniformNoise(state);
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            const double x = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
            // b6 is set after x has used its previous value, so it acts as a one-sample delay
            // term.
            b6 = w * 0.115926;
            v = static_cast<float>(x);
            power += x * x;
        }
        // This rescales the channel to the requested RMS. For example, a measured RMS of 0.5 with
        // rms 0.1 gives a scale of 0.2. Zero frames or an all-zero filter output leave the channel
        // silent.
        const double scale = frames > 0 && power > 0 ? rms / std::sqrt(power / double(frames)) : 0.0;
        for (float& v : ch) v = static_cast<float>(v * scale);
    }
    return out;
}

ClickRatio clickRatio(const Planar& out, int64_t from, int64_t to, int64_t reference) {
    auto largestStep = [](const std::vector<float>& x, int64_t a, int64_t b, int64_t* at) {
        // The window starts at frame 1 at the earliest, because each step needs the sample before
        // it. The end is clamped to the channel length, and an empty window gives 0.
        a = std::max<int64_t>(a, 1);
        b = std::min<int64_t>(b, static_cast<int64_t>(x.size()));
        double best = 0;
        for (int64_t t = a; t < b; ++t) {
            const double d = std::abs(double(x[size_t(t)]) - x[size_t(t - 1)]);
            // The strict comparison keeps the first frame where the largest step occurs.
            if (d > best) {
                best = d;
                if (at) *at = t;
            }
        }
        return best;
    };
    std::vector<double> own(out.size());
    double busiest = 0;
    for (size_t c = 0; c < out.size(); ++c) {
        // A channel's own reference is the larger of the two windows, the one before `from` and
        // the one after `to`.
        own[c] = std::max(largestStep(out[c], from - reference, from, nullptr),
                          largestStep(out[c], to, to + reference, nullptr));
        busiest = std::max(busiest, own[c]);
    }
    ClickRatio r;
    for (size_t c = 0; c < out.size(); ++c) {
        int64_t at = -1;
        const double step = largestStep(out[c], from, to, &at);
        // For example, with own 0, busiest 0.02 and a step of 0.5, ref is 0.002 and the ratio is
        // 250.
        const double ref = std::max(own[c], 0.1 * busiest);
        // When every channel is silent in both reference windows, no channel is judged, and ratio
        // stays 0 with channel -1.
        if (ref <= 0) continue;
        if (step / ref > r.ratio) r = {step / ref, step, ref, static_cast<int>(c), at};
    }
    return r;
}

bool judgesLiveSound() { return !kSanitized; }

void expectClickFree(const ClickRatio& r, const std::string& what, Heard heard, double limit) {
    // Offline renders are judged in every build; live sound is judged only where judgesLiveSound
    // allows.
    const bool judged = heard == Heard::offline || judgesLiveSound();
    std::printf("%-40s click ratio %.3f (step %.4f on channel %d at %lld, own %.4f)%s\n", what.c_str(), r.ratio,
                r.step, r.channel, static_cast<long long>(r.frame), r.own,
                judged ? "" : ": not judged under a sanitizer");
    ::testing::Test::RecordProperty(what, std::to_string(r.ratio));
    // This runs in every build, so a change with no sound around it fails even where the ratio
    // goes unjudged.
    EXPECT_GT(r.own, 0.0) << what << ": nothing played";
    if (judged) {
        EXPECT_LE(r.ratio, limit) << what << ", at frame " << r.frame;
    }
}

}  // namespace qm::test
