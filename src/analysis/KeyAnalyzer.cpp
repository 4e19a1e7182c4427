#include "analysis/KeyAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>

#include "analysis/KeyWeights.h"
#include "analysis/Signal.h"

namespace qm {

namespace {

constexpr int kBins = SpectralFrames::fftSize / 2 + 1;
constexpr double kBinHz = SpectralFrames::sampleRate / SpectralFrames::fftSize;

double roundHundredths(double x) { return std::round(x * 100.0) / 100.0; }

}  // namespace

SpectralFrames::SpectralFrames(const std::vector<float>& mono22k) {
    // Pitch class and band of every bin, once.
    std::array<int, kBins> pitchClass, band;
    for (int k = 0; k < kBins; ++k) {
        const double f = k * kBinHz;
        pitchClass[k] = -1;
        if (f >= 65 && f <= 4000) {
            const long midi = std::lround(12.0 * std::log2(f / 440.0) + 69.0);
            pitchClass[k] = static_cast<int>(((midi % 12) + 12) % 12);
        }
        band[k] = -1;
        for (int b = 0; b < 7; ++b)
            if (bandEdges[b].first <= f && f <= bandEdges[b].second) {
                band[k] = b;
                break;
            }
    }
    const std::vector<float> window = Signal::hanning(fftSize);
    RealFFT fft(fftSize);
    std::vector<float> buf(fftSize), mag(kBins);
    const size_t count = mono22k.size();
    for (size_t s = 0; s + fftSize < count; s += hop) {
        for (int i = 0; i < fftSize; ++i) buf[i] = mono22k[s + i] * window[i];
        fft.magnitudes(buf.data(), mag.data());
        std::vector<float> c(12, 0.0f), b(7, 0.0f);
        for (int k = 1; k < kBins - 1; ++k) {
            if (pitchClass[k] >= 0) c[pitchClass[k]] += mag[k];
            if (band[k] >= 0) b[band[k]] += mag[k];
        }
        chroma.push_back(std::move(c));
        bands.push_back(std::move(b));
        rms.push_back(Signal::rms(mono22k, static_cast<long>(s), static_cast<long>(s + fftSize)));
    }
    findNotes(mono22k);
}

namespace {

struct Peak {
    float hz;
    float amp;
};

constexpr double kNoteBinHz = SpectralFrames::sampleRate / SpectralFrames::noteFftSize;
constexpr double kLowestNoteHz = 40, kHighestNoteHz = 5000;
constexpr double kTrebleFromHz = 100, kBassBelowHz = 220;
// A frame quieter than -60 dBFS (RMS) holds no notes worth judging: hum and
// hiss under a near-silent recording must not name a key.
constexpr float kQuietRms = 1e-3f;
// Spectral flatness above this (noise, a cymbal wash) leaves no peaks that
// stand for notes.
constexpr double kNoisyFlatness = 0.35;

// The local maxima of a magnitude spectrum between 40 Hz and 5 kHz that
// rise above -50 dB of the frame's largest, with their frequency and level
// refined on a parabola through the log magnitudes.
std::vector<Peak> spectralPeaks(const std::vector<float>& mag) {
    const int lo = static_cast<int>(kLowestNoteHz / kNoteBinHz);
    const int hi = std::min(static_cast<int>(kHighestNoteHz / kNoteBinHz), static_cast<int>(mag.size()) - 2);
    float top = 0;
    for (int k = lo; k <= hi; ++k) top = std::max(top, mag[k]);
    std::vector<Peak> peaks;
    if (!(top > 0)) return peaks;
    const float floor = top * 0.00316f;
    for (int k = std::max(lo, 1); k <= hi; ++k) {
        const float b = mag[k];
        if (b <= floor || b < mag[k - 1] || b <= mag[k + 1]) continue;
        const double la = std::log(mag[k - 1] + 1e-12), lb = std::log(b + 1e-12), lc = std::log(mag[k + 1] + 1e-12);
        const double den = la - 2 * lb + lc;
        const double p = den < 0 ? std::clamp(0.5 * (la - lc) / den, -0.5, 0.5) : 0.0;
        peaks.push_back({static_cast<float>((k + p) * kNoteBinHz), static_cast<float>(std::exp(lb - 0.25 * (la - lc) * p))});
    }
    // The strongest 60 carry the notes; the rest are their side lobes and
    // the noise between them.
    constexpr size_t kMostPeaks = 60;
    if (peaks.size() > kMostPeaks) {
        std::nth_element(peaks.begin(), peaks.begin() + kMostPeaks - 1, peaks.end(),
                         [](const Peak& a, const Peak& b) { return a.amp > b.amp; });
        peaks.resize(kMostPeaks);
        std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.hz < b.hz; });
    }
    return peaks;
}

// Takes from each peak the share that the overtones of a lower peak explain:
// a note's h-th harmonic is expected at about 0.6^(h-1) of its level.
// Without this the 3rd and 6th harmonics of every note, the bass's most of
// all, read as the fifth above and pull the key a fifth up.
void removeOvertones(std::vector<Peak>& peaks) {
    // 0.6^(h-1) for h = 0 ... 8, and the bounds of 30 cents either side;
    // a bass note's overtones fall off more slowly, 0.8^(h-1): its fifth
    // harmonic, a major third above, would turn every minor chord over it
    // major.
    static constexpr float weight[9] = {0, 1, 0.6f, 0.36f, 0.216f, 0.1296f, 0.07776f, 0.046656f, 0.0279936f};
    static constexpr float bassWeight[9] = {0, 1, 0.8f, 0.64f, 0.512f, 0.4096f, 0.32768f, 0.262144f, 0.2097152f};
    static const float below = std::exp2(-30.0f / 1200), above = std::exp2(30.0f / 1200);
    // Peaks rise in frequency: the lower peaks that can explain peak j
    // (1.5 to 8.5 times lower) form a window that only moves up.
    size_t from = 0;
    for (size_t j = 0; j < peaks.size(); ++j) {
        float explained = 0;
        while (from < j && peaks[j].hz >= 8.5f * peaks[from].hz) ++from;
        for (size_t i = from; i < j; ++i) {
            if (!(peaks[i].amp > 0)) continue;
            const float ratio = peaks[j].hz / peaks[i].hz;
            if (ratio < 1.5f) break;
            const int h = static_cast<int>(ratio + 0.5f);
            const float off = ratio / static_cast<float>(h);
            if (off < below || off > above) continue;
            explained = std::max(explained, peaks[i].amp * (peaks[i].hz < kBassBelowHz ? bassWeight : weight)[h]);
        }
        peaks[j].amp = std::max(0.0f, peaks[j].amp - explained);
    }
}

double flatness(const std::vector<float>& mag) {
    const int lo = static_cast<int>(kTrebleFromHz / kNoteBinHz);
    const int hi = std::min(static_cast<int>(kHighestNoteHz / kNoteBinHz), static_cast<int>(mag.size()) - 1);
    // The geometric mean of the power as the mean of the log magnitudes.
    float logSum = 0;
    double sum = 0;
    for (int k = lo; k <= hi; ++k) {
        logSum += std::log(mag[k] + 1e-10f);
        sum += double(mag[k]) * mag[k];
    }
    const double n = hi - lo + 1;
    return sum > 0 ? std::exp(2.0 * logSum / n) / (sum / n) : 1.0;
}

}  // namespace

void SpectralFrames::findNotes(const std::vector<float>& mono22k) {
    const size_t count = mono22k.size();
    const std::vector<float> window = Signal::hanning(noteFftSize);
    RealFFT fft(noteFftSize);
    std::vector<float> buf(noteFftSize), mag(noteFftSize / 2 + 1);
    std::vector<std::vector<Peak>> framePeaks;
    // The reference pitch: the peaks' offsets from the equal-tempered grid
    // around A = 440 Hz, averaged on the circle of one semitone.
    double tuneRe = 0, tuneIm = 0;
    for (size_t s = 0; s + noteFftSize < count; s += noteHop) {
        for (int i = 0; i < noteFftSize; ++i) buf[i] = mono22k[s + i] * window[i];
        fft.magnitudes(buf.data(), mag.data());
        std::vector<Peak> peaks;
        // The level of the two 4096-sample frames this one spans.
        const size_t k = s / hop;
        const float level = k + 2 < rms.size() ? std::sqrt(0.5f * (rms[k] * rms[k] + rms[k + 2] * rms[k + 2]))
                                               : Signal::rms(mono22k, static_cast<long>(s), static_cast<long>(s + noteFftSize));
        if (level >= kQuietRms && flatness(mag) <= kNoisyFlatness) {
            peaks = spectralPeaks(mag);
            removeOvertones(peaks);
            for (const Peak& p : peaks) {
                const double semis = 12.0 * std::log2(p.hz / 440.0);
                const double angle = 2 * std::numbers::pi * (semis - std::round(semis));
                tuneRe += p.amp * std::cos(angle);
                tuneIm += p.amp * std::sin(angle);
            }
        }
        framePeaks.push_back(std::move(peaks));
    }
    tuningCents = (tuneRe != 0 || tuneIm != 0) ? 100.0 * std::atan2(tuneIm, tuneRe) / (2 * std::numbers::pi) : 0.0;
    const double reference = 440.0 * std::pow(2.0, tuningCents / 1200.0);
    for (const auto& peaks : framePeaks) {
        std::vector<float> t(12, 0.0f), b(12, 0.0f);
        for (const Peak& p : peaks) {
            if (!(p.amp > 0)) continue;
            const double semis = 12.0 * std::log2(p.hz / reference) + 69.0;
            const double nearest = std::round(semis);
            // A peak between two semitones counts for less: cos^4 of its
            // distance from the nearest, zero half a semitone away. The
            // seventh harmonic, a third of a semitone below a minor
            // seventh, keeps a tenth of its level so (cos^2 kept a third,
            // and read every chord of a bright organ or brass as a seventh
            // chord).
            const double c = std::cos(std::numbers::pi * (semis - nearest));
            const float w = static_cast<float>(c * c * c * c) * p.amp;
            const int pc = static_cast<int>(((static_cast<long>(nearest) % 12) + 12) % 12);
            if (p.hz >= kTrebleFromHz) t[pc] += w;
            if (p.hz < kBassBelowHz) b[pc] += w;
        }
        for (auto* v : {&t, &b}) {
            const float top = *std::max_element(v->begin(), v->end());
            if (top > 0)
                for (float& x : *v) x /= top;
        }
        treble.push_back(std::move(t));
        bass.push_back(std::move(b));
    }
}

std::vector<float> SpectralFrames::average(const std::vector<std::vector<float>>& frames,
                                           double from, double to) {
    if (frames.empty()) return {};
    std::vector<float> sum(frames[0].size(), 0.0f);
    size_t used = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        const double t = (static_cast<double>(hop) * k + hop) / sampleRate;
        if (t < from || t >= to) continue;
        const auto& v = frames[k];
        for (size_t i = 0; i < sum.size() && i < v.size(); ++i) sum[i] += v[i];
        ++used;
    }
    if (used > 0)
        for (auto& v : sum) v /= static_cast<float>(used);
    return sum;
}


namespace {

struct Decision {
    int tonic = 0;
    bool minor = false;
    double confidence = 0;
};

std::vector<double> sum12(const std::vector<std::vector<float>>& frames, size_t from, size_t to) {
    std::vector<double> v(12, 0.0);
    for (size_t k = from; k < to && k < frames.size(); ++k)
        for (int i = 0; i < 12 && i < static_cast<int>(frames[k].size()); ++i) v[i] += frames[k][i];
    return v;
}

bool hasNotes(const std::vector<float>& v) {
    return std::any_of(v.begin(), v.end(), [](float x) { return x > 0; });
}

void scaleToSum(std::vector<double>& v) {
    double t = 0;
    for (double x : v) t += x;
    if (t > 0)
        for (double& x : v) x /= t;
}

// The note frames a key is judged on: those of the longer frames when the
// signal had room for them, else the chroma (a signal under 8192 samples).
struct NoteFrames {
    const std::vector<std::vector<float>>& treble;
    const std::vector<std::vector<float>>& bass;
    double seconds;  // per frame
};

NoteFrames noteFrames(const SpectralFrames& frames) {
    static const std::vector<std::vector<float>> none;
    if (!frames.treble.empty())
        return {frames.treble, frames.bass, SpectralFrames::noteHop / SpectralFrames::sampleRate};
    return {frames.chroma, none, SpectralFrames::hop / SpectralFrames::sampleRate};
}

// Weights found on the tuning parts of the generated corpus
// (scripts/music-corpus.py); the held-out parts never set them.
constexpr double kBassWeight = 0.5;  // of the bass notes beside the treble's, in the profile fit
// The notes' shares are compressed before the profile fit: the profiles
// tell how often each scale degree sounds, and a degree heard softly
// throughout (a melody's steps) says as much about the scale as the loud
// roots of the chords, which otherwise outweigh it.
constexpr double kNoteCompression = 1.0 / 3;
constexpr double kRestWeight = 0.1;  // of the tonic's weight in the bass, where no chords are heard
// The notes' fit to the probe-tone profiles (probeFit) counts beside the
// fitted score. That score was fitted on one generator's pieces and leans on
// their habits (their voicings, the chords' shares of their loops): on music
// written by people (scripts/people-corpus.py, tuning part) it named 22 of
// 42 keys. With this weight it names 32 there, and all 288 of the generated
// tuning parts (287 alone); from 12 on it loses four of those. The
// Temperley fit the score already holds, weighed again instead, helped less
// (25) and from 4 on read a loop of ii V7 I vi cut after its vi as the
// relative minor.
constexpr double kProbeWeight = 10;
constexpr size_t kChordTerms = 28;   // where the chords' shares start among a key's terms

// A chord quality's block among the chords' terms; -1 for a diminished
// triad, which has none (KeyTerms).
int chordTermSlot(KeyAnalyzer::ChordQuality q) {
    switch (q) {
    case KeyAnalyzer::ChordQuality::major: return 0;
    case KeyAnalyzer::ChordQuality::minor: return 1;
    case KeyAnalyzer::ChordQuality::dominantSeventh: return 2;
    case KeyAnalyzer::ChordQuality::diminished: return -1;
    }
    return -1;
}
// The tonic triad's least share of the chords' time that raises no doubt,
// and the doubt when it never sounds.
constexpr double kScarceTonic = 0.1, kScarcePenalty = 0.2;

using KeyAnalyzer::ChordQuality;

// How much a chord belongs to a key's harmony, by its root's place above
// the tonic and its quality: the tonic triad most, then the subdominant and
// dominant, the other diatonic triads less, the usual borrowed chords and
// the secondary dominants of V, ii and vi a little; any other chord speaks
// against the key. A minor key's tonic triad heard major (a Picardy third,
// or a minor chord whose bass's overtones fill in the major third) still
// speaks for the key, a little: taken for a foreign chord, it handed the
// piece to the key a fourth up, whose dominant it is.
// The relative key's tonic triad weighs alike from either side (vi in
// major, III in minor): weighed above it in minor, a loop of the major's
// own chords (I V vi IV) scored higher in its relative minor. A dominant
// seventh weighs most as the key's own dominant: its tritone leaves one
// key a fifth below it, where a major triad could be a tonic or a
// subdominant as well.
double harmonicWeight(int interval, ChordQuality q, bool minorKey) {
    struct Entry {
        int interval;
        ChordQuality quality;
        double weight;
    };
    using enum ChordQuality;
    static constexpr Entry majorTable[] = {{0, major, 1.0},  {5, major, 0.6},  {7, major, 0.7},
                                         {9, minor, 0.45}, {2, minor, 0.4},  {4, minor, 0.3},
                                         {11, diminished, 0.3}, {10, major, 0.2}, {5, minor, 0.2},
                                         {2, major, 0.35}, {9, major, 0.3},  {4, major, 0.3},
                                         {7, dominantSeventh, 0.8}, {2, dominantSeventh, 0.3},
                                         {9, dominantSeventh, 0.3}, {4, dominantSeventh, 0.3},
                                         {11, dominantSeventh, 0.2}, {0, dominantSeventh, 0.2}};
    static constexpr Entry minorTable[] = {{0, minor, 1.0},  {5, minor, 0.6},  {7, major, 0.6},
                                         {7, minor, 0.4},  {8, major, 0.6},  {10, major, 0.6},
                                         {3, major, 0.45}, {2, diminished, 0.3}, {11, diminished, 0.3},
                                         {5, major, 0.1},  {0, major, 0.3},
                                         {7, dominantSeventh, 0.8}, {10, dominantSeventh, 0.3},
                                         {0, dominantSeventh, 0.2}, {2, dominantSeventh, 0.2}};
    for (const Entry& e : minorKey ? std::span<const Entry>(minorTable) : std::span<const Entry>(majorTable))
        if (e.interval == interval && e.quality == q) return e.weight;
    return -0.3;
}

// How much a change from a chord whose root lies `interval` semitones above
// the tonic resolves to the tonic triad: from the dominant or the leading
// tone's diminished triad fully, from a minor dominant, the subdominant or
// the subtonic half.
double resolving(int interval, ChordQuality q) {
    if ((interval == 7 && (q == ChordQuality::major || q == ChordQuality::dominantSeventh)) ||
        (interval == 11 && q == ChordQuality::diminished))
        return 1.0;
    return interval == 7 || interval == 5 || interval == 10 ? 0.5 : 0.0;
}

// How much a change from a chord `interval` semitones above the tonic to
// the dominant triad (or its seventh) prepares the cadence: from the
// supertonic, the subdominant or the dominant's own dominant. It weighs
// below the arrival on the tonic: a loop whose I IV V reads as V I II a
// fifth up still resolves to each reading's tonic once, but only the true
// key approaches its dominant from its predominant chords.
double approaching(int interval, ChordQuality q) {
    const bool predominant = interval == 2 || (interval == 5 && (q == ChordQuality::major || q == ChordQuality::minor));
    return predominant ? 0.6 : 0.0;
}

// The notes' fit to Krumhansl and Kessler's probe-tone profiles, read from
// a key's terms: the treble's and the bass's shares of each degree above
// its tonic (the terms hold their cube roots), square-rooted, the bass at
// half weight. The textbook reading of a key, made on listeners' ratings
// rather than on any repertoire: it holds on music of every make.
double probeFit(const KeyAnalyzer::KeyTerms& t, bool minor) {
    std::vector<double> x(12);
    for (size_t d = 0; d < 12; ++d) x[d] = std::pow(t[4 + d], 1.5) + 0.5 * std::pow(t[16 + d], 1.5);
    return KeyAnalyzer::correlate(x, minor ? KeyAnalyzer::minor : KeyAnalyzer::major, 0);
}

Decision decide(const SpectralFrames& frames) {
    Decision d;
    const auto terms = KeyAnalyzer::terms(frames);
    // Without chords (a signal too short for the note frames) the notes'
    // fit to the profiles and the bass decide, their scores compared by
    // their relative margin; with them, the fitted score, whose margins are
    // log-odds.
    // (Every key holds the same chords' shares, in another order.)
    const bool chords = std::any_of(terms[0].begin() + kChordTerms, terms[0].end(), [](double x) { return x > 0; });
    const double inf = std::numeric_limits<double>::infinity();
    double best = -inf, runnerUp = -inf, bestFit = 0;
    bool any = false;
    for (int rot = 0; rot < 12; ++rot)
        for (int m = 0; m < 2; ++m) {
            const KeyAnalyzer::KeyTerms& t = terms[size_t(rot + 12 * m)];
            any = any || t[0] != 0;
            const double c = chords ? KeyAnalyzer::score(t, m == 1) + kProbeWeight * probeFit(t, m == 1)
                                    : t[0] + kRestWeight * t[1];
            if (c > best) {
                runnerUp = best;
                best = c;
                bestFit = t[0];
                d.tonic = rot;
                d.minor = m == 1;
            } else {
                runnerUp = std::max(runnerUp, c);
            }
        }
    if (!any) return {};
    // Notes that fit no key well (noise that slipped through, a cluster)
    // give a key of low confidence however far ahead it is; keys that score
    // alike, as a piece that never settles on either makes them, give a
    // low one too.
    const double tonal = std::clamp((bestFit - 0.3) / 0.3, 0.0, 1.0);
    const double margin = chords ? std::tanh((best - runnerUp) / 2)
                                 : std::clamp((best - runnerUp) / std::max(std::abs(best), 1e-9) * 4.0, 0.0, 1.0);
    d.confidence = tonal * margin;
    return d;
}

}  // namespace

namespace KeyAnalyzer {

double correlate(const std::vector<double>& x, const std::array<double, 12>& profile, int shift) {
    double mx = 0, mp = 0;
    for (int k = 0; k < 12; ++k) {
        mx += x[(k + shift) % 12];
        mp += profile[k];
    }
    mx /= 12;
    mp /= 12;
    double sxy = 0, sxx = 0, syy = 0;
    for (int k = 0; k < 12; ++k) {
        const double a = x[(k + shift) % 12] - mx, b = profile[k] - mp;
        sxy += a * b;
        sxx += a * a;
        syy += b * b;
    }
    const double d = std::sqrt(sxx * syy);
    // A flat chroma has no correlation with anything.
    return d > 0 ? sxy / d : 0.0;
}

std::vector<ChordSpan> chords(const SpectralFrames& frames) {
    // A signal too short for note frames holds no chords worth naming.
    if (frames.treble.empty()) return {};
    const NoteFrames nf = noteFrames(frames);
    const size_t n = nf.treble.size();
    // Each frame's fit to the 36 triads (index root + 12 x quality): the
    // mean of the triad's notes above the mean of the other nine, plus the
    // bass: its root most, its fifth and third less (a bass that walks or
    // alternates root and fifth under one chord does not make chords of its
    // own on every step). The root in the treble breaks ties (a lone note
    // is the root of its chord).
    constexpr int kChords = 36;
    static constexpr int third[3] = {4, 3, 3}, fifth[3] = {7, 7, 6};
    std::vector<std::array<double, kChords>> fit;
    std::vector<size_t> frameOf;  // the note frame of each fit
    for (size_t k = 0; k < n; ++k) {
        const auto& t = nf.treble[k];
        const bool bassHeard = k < nf.bass.size() && hasNotes(nf.bass[k]);
        if (!hasNotes(t) && !bassHeard) continue;
        frameOf.push_back(k);
        double total = 0;
        for (int q = 0; q < 12; ++q) total += t[size_t(q)];
        std::array<double, kChords> f{};
        for (int c = 0; c < kChords; ++c) {
            const int r = c % 12, q = c / 12;
            const size_t r3 = size_t((r + third[q]) % 12), r5 = size_t((r + fifth[q]) % 12);
            // A loud root's fifth harmonic, two octaves and a major third
            // up, outlives the overtones taken away: part of a major third
            // heard with its root is the root's own.
            const double thirdHeard = third[q] == 4 ? std::max(0.0, t[r3] - 0.1 * t[size_t(r)]) : double(t[r3]);
            const double in = t[size_t(r)] + thirdHeard + t[r5];
            f[size_t(c)] = in / 3 - (total - in) / 9 + 0.02 * t[size_t(r)];
            if (bassHeard) {
                const auto& low = nf.bass[k];
                f[size_t(c)] += 0.5 * low[size_t(r)] + 0.35 * low[r5] + 0.2 * low[r3];
            }
        }
        fit.push_back(f);
    }
    if (fit.empty()) return {};
    // The likeliest chord sequence when a change costs as much as a frame
    // whose notes fit another chord by this much more: passing notes, a
    // melody's steps and a broken chord's single notes do not make chords
    // of their own.
    constexpr double kChange = 1.0;
    const size_t m = fit.size();
    std::vector<std::array<int, kChords>> from(m);
    std::array<double, kChords> score = fit[0];
    for (size_t i = 1; i < m; ++i) {
        const auto top = size_t(std::max_element(score.begin(), score.end()) - score.begin());
        std::array<double, kChords> next{};
        for (size_t c = 0; c < kChords; ++c) {
            const bool stay = score[c] >= score[top] - kChange;
            from[i][c] = stay ? int(c) : int(top);
            next[c] = (stay ? score[c] : score[top] - kChange) + fit[i][c];
        }
        score = next;
    }
    std::vector<int> path(m);
    path[m - 1] = int(std::max_element(score.begin(), score.end()) - score.begin());
    for (size_t i = m - 1; i > 0; --i) path[i - 1] = from[i][size_t(path[i])];
    // A major triad whose minor seventh sounds through its span at a fifth
    // of its notes' level is a dominant seventh. A melody passing through
    // the seventh once or twice stays under that; chords voiced with it
    // reach a third and more.
    std::vector<ChordSpan> out;
    for (size_t i = 0; i < m;) {
        size_t end = i + 1;
        while (end < m && path[end] == path[i]) ++end;
        ChordSpan span{path[i] % 12, ChordQuality(path[i] / 12), double(end - i) * nf.seconds};
        if (span.quality == ChordQuality::major) {
            double triad = 0, seventh = 0;
            for (size_t j = i; j < end; ++j) {
                const auto& t = nf.treble[frameOf[j]];
                triad += t[size_t(span.root)] + t[size_t((span.root + 4) % 12)] + t[size_t((span.root + 7) % 12)];
                seventh += t[size_t((span.root + 10) % 12)];
            }
            if (seventh >= 0.2 * triad / 3) span.quality = ChordQuality::dominantSeventh;
        }
        if (!out.empty() && out.back().root == span.root && out.back().quality == span.quality)
            out.back().seconds += span.seconds;
        else
            out.push_back(span);
        i = end;
    }
    return out;
}

namespace {

// What every key of one piece is judged on: its notes over the whole piece,
// treble and bass each scaled to a sum of 1, and its chords.
struct PieceNotes {
    std::vector<double> treble, bass;
    std::vector<ChordSpan> spans;
    double held = 0;  // the chords' time
    bool any = false;
};

PieceNotes pieceNotes(const SpectralFrames& frames) {
    PieceNotes p;
    const NoteFrames nf = noteFrames(frames);
    const size_t n = nf.treble.size();
    p.treble = sum12(nf.treble, 0, n);
    p.bass = sum12(nf.bass, 0, n);
    scaleToSum(p.treble);
    scaleToSum(p.bass);
    p.any = std::any_of(p.treble.begin(), p.treble.end(), [](double x) { return x != 0; }) ||
            std::any_of(p.bass.begin(), p.bass.end(), [](double x) { return x != 0; });
    if (!p.any) return p;
    p.spans = chords(frames);
    for (const ChordSpan& c : p.spans) p.held += c.seconds;
    return p;
}

std::array<KeyEvidence, 24> evidenceOf(const PieceNotes& p) {
    std::array<KeyEvidence, 24> out{};
    if (!p.any) return out;
    std::vector<double> notesHeard(12);
    for (size_t i = 0; i < 12; ++i)
        notesHeard[i] = std::pow(p.treble[i], kNoteCompression) + kBassWeight * std::pow(p.bass[i], kNoteCompression);
    const double bassTop = *std::max_element(p.bass.begin(), p.bass.end());
    const std::vector<ChordSpan>& spans = p.spans;
    const double held = p.held;
    const double changes = double(std::max<size_t>(spans.size(), 2) - 1);
    for (int rot = 0; rot < 12; ++rot)
        for (int m = 0; m < 2; ++m) {
            KeyEvidence& e = out[size_t(rot + 12 * m)];
            e.fit = correlate(notesHeard, m == 0 ? noteMajor : noteMinor, rot);
            e.bass = bassTop > 0 ? p.bass[size_t(rot)] / bassTop : 0;
            const ChordQuality tonic = m == 0 ? ChordQuality::major : ChordQuality::minor;
            double fits = 0, resolved = 0, onTonic = 0;
            for (size_t i = 0; i < spans.size(); ++i) {
                const int interval = (spans[i].root - rot + 12) % 12;
                fits += spans[i].seconds * harmonicWeight(interval, spans[i].quality, m == 1);
                if (interval == 0 && spans[i].quality == tonic) onTonic += spans[i].seconds;
                if (i == 0) continue;
                const int before = (spans[i - 1].root - rot + 12) % 12;
                if (interval == 0 && spans[i].quality == tonic)
                    resolved += resolving(before, spans[i - 1].quality);
                else if (interval == 7 && (spans[i].quality == ChordQuality::major ||
                                           spans[i].quality == ChordQuality::dominantSeventh))
                    resolved += approaching(before, spans[i - 1].quality);
            }
            // A key whose tonic triad is scarcely heard is doubted, however
            // well the rest fits: a loop of the relative minor's i VII VI VII
            // fits the major key as vi V IV V, but its I never sounds.
            const double scarce = held > 0 ? std::max(0.0, kScarceTonic - onTonic / held) / kScarceTonic : 0.0;
            e.harmony = held > 0 ? fits / held - kScarcePenalty * scarce : 0;
            e.resolutions = resolved / changes;
        }
    return out;
}

}  // namespace

std::array<KeyEvidence, 24> evidence(const SpectralFrames& frames) { return evidenceOf(pieceNotes(frames)); }

std::array<KeyTerms, 24> terms(const SpectralFrames& frames) {
    std::array<KeyTerms, 24> out{};
    const PieceNotes p = pieceNotes(frames);
    if (!p.any) return out;
    const std::array<KeyEvidence, 24> ev = evidenceOf(p);
    for (int rot = 0; rot < 12; ++rot)
        for (int m = 0; m < 2; ++m) {
            KeyTerms& t = out[size_t(rot + 12 * m)];
            const KeyEvidence& e = ev[size_t(rot + 12 * m)];
            t[0] = e.fit, t[1] = e.bass, t[2] = e.harmony, t[3] = e.resolutions;
            for (int d = 0; d < 12; ++d) {
                t[size_t(4 + d)] = std::pow(p.treble[size_t((rot + d) % 12)], kNoteCompression);
                t[size_t(16 + d)] = std::pow(p.bass[size_t((rot + d) % 12)], kNoteCompression);
            }
            if (p.held > 0)
                for (const ChordSpan& c : p.spans)
                    if (const int slot = chordTermSlot(c.quality); slot >= 0)
                        t[kChordTerms + size_t((c.root - rot + 12) % 12 + 12 * slot)] += c.seconds / p.held;
        }
    return out;
}

double score(const KeyTerms& terms, bool minor) {
    const auto& w = minor ? KeyWeights::minor : KeyWeights::major;
    double s = minor ? KeyWeights::minorBias : 0.0;
    for (size_t k = 0; k < keyTermCount; ++k) s += w[k] * terms[k];
    return s;
}


KeyResult analyze(const SpectralFrames& frames, double bpm, double bpmConfidence) {
    KeyResult r;
    const Decision d = decide(frames);
    r.tonic = notes[d.tonic];
    r.mode = d.minor ? "minor" : "major";
    r.confidence = roundHundredths(d.confidence);

    std::array<double, 7> b{};
    for (const auto& v : frames.bands)
        for (int i = 0; i < 7 && i < static_cast<int>(v.size()); ++i) b[i] += v[i];
    double bandTotal = 0;
    for (double v : b) bandTotal += v;
    r.bands.assign(7, 0.0);
    if (bandTotal > 0)
        for (int i = 0; i < 7; ++i) r.bands[i] = b[i] / bandTotal;
    const auto& s = r.bands;
    const double low = s[0] + s[1] + s[2], mid = s[3] + s[4], high = s[5] + s[6];
    const double bass = s[0] + s[1], sub = s[0];

    if (low > 0.55) r.spectralTags.push_back("bass-heavy");
    if (mid > 0.45) r.spectralTags.push_back("mid-forward");
    if (high > 0.3) r.spectralTags.push_back("bright");
    if (sub > 0.1) r.spectralTags.push_back("sub-rich");
    if (high < 0.1) r.spectralTags.push_back("dark");
    if (low < 0.2 && mid > 0.3) r.spectralTags.push_back("thin");

    const bool minorKey = r.mode == "minor";
    std::vector<std::string> mood;
    if (bpm > 0 && bpmConfidence > 0.2) {
        if (bpm >= 130) mood.push_back(minorKey ? "driving" : "energetic");
        else if (bpm >= 100) mood.push_back(minorKey ? "tense" : "uplifting");
        else if (bpm >= 75) mood.push_back(minorKey ? "contemplative" : "warm");
        else mood.push_back(minorKey ? "somber" : "serene");
    }
    if (r.confidence > 0.2) {
        if (minorKey && bass > 0.45) mood.push_back("brooding");
        if (!minorKey && high > 0.25) mood.push_back("bright");
    }
    if (high < 0.08 && bass > 0.5) mood.push_back("foreboding");
    for (auto& m : mood)
        if (std::find(r.moodTags.begin(), r.moodTags.end(), m) == r.moodTags.end())
            r.moodTags.push_back(std::move(m));
    return r;
}

}  // namespace KeyAnalyzer
}  // namespace qm
