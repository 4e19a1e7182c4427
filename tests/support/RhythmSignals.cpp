/*
 * Builds a mono drum piece in two stages. First it lays out every eighth-note time under a tempo
 * that ramps linearly from `bpm` to `endBpm`. Then it adds each voice (falling-pitch kick,
 * filtered noise hit, bass note, four-tone stab) into the one shared sample buffer at those times,
 * and records the beat and downbeat times it used. Compound 6/8, off-beat chords and the plain 3/4
 * or 4/4 pattern each take their own branch and end in `normalise`. One noise state runs through
 * every noise hit, so the same seed always gives the same piece.
 */
#include "support/RhythmSignals.h"

#include "support/Signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm::test {

namespace {

constexpr double twoPi = 2 * std::numbers::pi;

// A 0.25 s sine whose pitch falls from 140 Hz toward 50 Hz, with amplitude decaying as exp(-12t).
// The phase is summed sample by sample because the frequency changes each step; sin(2πft) with a
// moving f would jump in phase.
void addKick(std::vector<float>& out, double sr, double at, float gain) {
    const long start = std::lround(at * sr);
    double phase = 0;
    for (long i = 0; i < long(0.25 * sr); ++i) {
        const long j = start + i;
        // A hit that starts before 0 or runs past the end is cut off here instead of being written
        // out of range.
        if (j < 0 || j >= long(out.size())) continue;
        const double t = i / sr;
        const double f = 50 + 90 * std::exp(-t * 30);
        phase += twoPi * f / sr;
        out[j] += gain * float(std::sin(phase) * std::exp(-t * 12));
    }
}

// A 0.2 s burst of noise, high-passed, with an optional sine `toneHz` mixed in at half level,
// decaying at the rate `decay` per second. `noise` advances once per sample that is written, so
// skipped samples draw no noise.
void addNoiseHit(std::vector<float>& out, double sr, double at, float gain, double decay, uint64_t& noise,
                 double toneHz) {
    const long start = std::lround(at * sr);
    float lp = 0;
    for (long i = 0; i < long(0.2 * sr); ++i) {
        const long j = start + i;
        if (j < 0 || j >= long(out.size())) continue;
        const double t = i / sr;
        const float n = float(uniformNoise(noise));
        // A hi-hat (no tone) is high-passed noise; a snare mixes a tone in.
        const float hp = n - lp;
        lp = 0.7f * lp + 0.3f * n;
        const double tone = toneHz > 0 ? 0.5 * std::sin(twoPi * toneHz * t) : 0.0;
        out[j] += gain * float((hp + tone) * std::exp(-t * decay));
    }
}

// A bass note `length` seconds long: a fundamental plus its octave at 0.3, a 5 ms linear attack,
// then exp(-3t) decay.
void addBass(std::vector<float>& out, double sr, double at, double length, double hz, float gain) {
    const long start = std::lround(at * sr);
    for (long i = 0; i < long(length * sr); ++i) {
        const long j = start + i;
        if (j < 0 || j >= long(out.size())) continue;
        const double t = i / sr;
        const double env = std::min(1.0, t / 0.005) * std::exp(-t * 3);
        out[j] += gain * float(env * (std::sin(twoPi * hz * t) + 0.3 * std::sin(twoPi * 2 * hz * t)));
    }
}

// Four sines are summed and divided by 4, so the chord stays within ±1 before gain. It has a 3 ms
// attack and a fast exp(-25t) decay over 0.15 s.
void addStab(std::vector<float>& out, double sr, double at, float gain) {
    const long start = std::lround(at * sr);
    for (long i = 0; i < long(0.15 * sr); ++i) {
        const long j = start + i;
        if (j < 0 || j >= long(out.size())) continue;
        const double t = i / sr;
        const double env = std::min(1.0, t / 0.003) * std::exp(-t * 25);
        double v = 0;
        for (const double hz : {392.0, 493.88, 587.33, 783.99}) v += std::sin(twoPi * hz * t);
        out[j] += gain * float(env * v / 4);
    }
}

// Scales only when the peak exceeds 0.99, never amplifies. A peak of 1.98 scales everything by
// 0.5; a peak of 0.5 leaves the buffer as it is.
void normalise(std::vector<float>& x) {
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    if (peak > 0.99f)
        for (float& v : x) v *= 0.99f / peak;
}

}  // namespace

RhythmPiece drumPattern(const RhythmSpec& rhythm) {
    const double sr = rhythm.sampleRate;
    RhythmPiece piece;
    // The length is truncated to whole samples: 30 s at 22050 Hz gives 661500 samples.
    piece.samples.assign(size_t(rhythm.seconds * sr), 0.0f);
    const double endBpm = rhythm.endBpm > 0 ? rhythm.endBpm : rhythm.bpm;
    // The ramp runs from the end of the lead-in to the end of the piece; `tempoAt` takes time
    // measured from the lead-in.
    const double span = rhythm.seconds - rhythm.leadIn;
    // Beat times under a tempo that moves linearly in time: the beat count
    // grows as the integral of bpm / 60.
    const auto tempoAt = [&](double t) { return rhythm.bpm + (endBpm - rhythm.bpm) * std::clamp(t / span, 0.0, 1.0); };
    std::vector<double> eighths;  // times of every eighth note, on-beat and off-beat
    {
        // Integrates the tempo one sample at a time: `beats` grows by bpm/60 per second, and an
        // eighth is recorded when the half-beat count reaches the next index. At a steady 120 bpm
        // that is 4 half-beats a second, so eighths fall at 0.5, 0.75, 1.0 … s after a 0.5 s
        // lead-in, each snapped to the sample grid.
        double t = 0, beats = 0;
        const double dt = 1.0 / sr;
        long next = 0;  // index of the next eighth (half beats)
        while (t < span) {
            const double half = beats * 2;
            if (half >= double(next)) {
                eighths.push_back(rhythm.leadIn + t);
                ++next;
            }
            beats += tempoAt(t) / 60 * dt;
            t += dt;
        }
    }
    // One bass pitch per bar, cycling through these four.
    const double bassNotes[] = {55.0, 55.0, 65.41, 49.0};
    uint64_t noise = rhythm.seed;
    // The 6/8 branch ignores `eighths` and `beatsPerBar`: it steps beat by beat, each beat
    // 60/tempo long. Even beats start a bar, with a kick and a bass lasting 90% of two beats; odd
    // beats carry a snare. Three hi-hats split every beat, the first louder; at 60 bpm they fall
    // at t, t+1/3 and t+2/3 s.
    if (rhythm.compound) {
        // Beat times under the (possibly ramping) tempo, each split in three.
        double t = rhythm.leadIn;
        // A beat may start just before the end; the voice functions clip what runs past it.
        for (size_t beat = 0; t < rhythm.seconds; ++beat) {
            const double len = 60 / tempoAt(t - rhythm.leadIn);
            piece.beats.push_back(t);
            if (beat % 2 == 0) {
                piece.downbeats.push_back(t);
                addKick(piece.samples, sr, t, 0.9f);
                addBass(piece.samples, sr, t, len * 2 * 0.9, bassNotes[(beat / 2) % 4], 0.35f);
            } else {
                addNoiseHit(piece.samples, sr, t, 0.45f, 18, noise, 190);
            }
            for (int e = 0; e < 3; ++e) addNoiseHit(piece.samples, sr, t + e * len / 3, e ? 0.1f : 0.15f, 60, noise, 0);
            t += len;
        }
        normalise(piece.samples);
        return piece;
    }
    // Even eighth indices are the beats, with a downbeat every `beatsPerBar` of them and the bass
    // pitch moving on per bar. Odd eighths carry the loud stab and a hi-hat.
    if (rhythm.offbeatChords) {
        for (size_t e = 0; e < eighths.size(); ++e) {
            const double t = eighths[e];
            if (e % 2 == 0) {
                piece.beats.push_back(t);
                if ((e / 2) % size_t(rhythm.beatsPerBar) == 0) piece.downbeats.push_back(t);
                addKick(piece.samples, sr, t, 0.15f);
                addBass(piece.samples, sr, t, 0.2, bassNotes[(e / 2 / size_t(rhythm.beatsPerBar)) % 4], 0.12f);
            } else {
                addStab(piece.samples, sr, t, 0.6f);
                addNoiseHit(piece.samples, sr, t, 0.2f, 60, noise, 0);
            }
        }
        normalise(piece.samples);
        return piece;
    }
    const int g = rhythm.beatsPerBar;
    for (size_t e = 0; e < eighths.size(); ++e) {
        const bool onBeat = e % 2 == 0;
        const size_t beat = e / 2;
        double t = eighths[e];
        // Swing delays an off-beat by `swing` times half the span between its neighbouring
        // on-beats, which is one eighth at a steady tempo. At 120 bpm with swing 1/3 the off-beat
        // moves from 0.25 s to 0.333 s after its beat, two thirds of the 0.5 s beat. The last
        // eighth, which has no successor, is left straight.
        if (!onBeat && e + 1 < eighths.size()) t += rhythm.swing * (eighths[e + 1] - eighths[e - 1]) / 2;
        if (onBeat) {
            piece.beats.push_back(t);
            const size_t inBar = beat % size_t(g);
            if (inBar == 0) {
                piece.downbeats.push_back(t);
                addKick(piece.samples, sr, t, 0.9f);
                // The downbeat's bass lasts 90% of a bar at the tempo current there.
                addBass(piece.samples, sr, t, 60 / tempoAt(t - rhythm.leadIn) * g * 0.9,
                        bassNotes[(beat / size_t(g)) % 4], 0.35f);
            } else if (g == 4 && inBar == 2) {
                addKick(piece.samples, sr, t, 0.45f);
            }
            // The snare falls on beats 2 and 4 in 4/4 and on beats 2 and 3 in 3/4; any other
            // `beatsPerBar` gets no snare. Every beat gets a hi-hat, and the off-beats get a
            // quieter, shorter one.
            if ((g == 4 && inBar % 2 == 1) || (g == 3 && inBar != 0))
                addNoiseHit(piece.samples, sr, t, g == 4 ? 0.5f : 0.3f, 18, noise, 190);
            addNoiseHit(piece.samples, sr, t, 0.15f, 60, noise, 0);
        } else {
            addNoiseHit(piece.samples, sr, t, 0.09f, 70, noise, 0);
        }
    }
    normalise(piece.samples);
    return piece;
}

}  // namespace qm::test
