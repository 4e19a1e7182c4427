#include "analysis/MusicGrid.h"

#include "analysis/Signal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

namespace qm {

using TempoAnalyzer::envelopeRate;

namespace {
constexpr double kEndOfSignal = 0.05;  // seconds
// The weight of the chords' changes beside the accent in placing the bar
// line, each as a share of its sum over the bar's places: chosen on the
// corpora's tuning parts (scripts/music-corpus.py, people-corpus.py), where
// 1 and 3 give one bar line fewer or more and 0, the accent alone, misses
// most of a drumless piece's.
constexpr double barHarmonyWeight = 2.0;
// The chords count in placing the bar line once their largest change by
// place reaches this: a third of what the meter's judgements ask, since
// music played by hand changes chord under a continuous texture (held
// strings, an organ) whose changes measure small yet fall on the one.
constexpr double barHarmonyGate = 0.005;
// Where the music starts, as a share of the score beside the accent's and
// the chords': its first beat, and the strongest low accent of its first
// bar (the one after a pickup). Library music starts on the one far more
// often than not; more weight than this overrides the bar's own evidence.
constexpr double barStartWeight = 0.2;
// A beat whose loudness reaches this share of the median beat's is where
// the music starts.
constexpr double musicStartShare = 0.3;
// A beat this share of a period before the signal's start may still be the
// music's first (see startPlaces).
constexpr double lateStart = 0.25;
// A note begins where its loudness has made this share of its rise from
// the quiet before it to its peak: a step's frames reach it 4 ms before
// the step, so a grid on it cuts ahead of the attack, not into it.
constexpr float attackRiseShare = 0.3f;
// A grid whose beats fall between the low band's attacks (the kick and
// the bass on the beat, the snare, ride or chords of the offbeats the
// loudest over all) stands half a beat off. Where the low band rises this
// many times more at the half beats than at the beats, the grid moves
// there. On the corpora's files of right tempo, grids on the beat reach
// 1.8; of the grids half a beat off, 17 stand at 3.7 and more, and 24
// lower, which stay as they are.
constexpr double halfBeatLowRatio = 3.0;
// A shuffle's offbeat comes late, two thirds into the beat, and the third
// between is silent. A grid on the offbeats instead has onsets a third of
// a beat after its own and none two thirds after. It moves a third of a
// beat where the onsets a third after its beats are `shuffleThirdRatio`
// times those two thirds after, at least `shuffleOnShare` of those on its
// beats (a lone grace note or a swell after the beat is no beat), and
// `shuffleHalfRatio` times those halfway between its beats. The last tells
// a grid on the beat at half the tempo, whose halfway point is the beat
// between and whose third is the offbeat. On the corpora's files of right
// tempo, grids on the beat reach 2.7 in the first where the second is met;
// grids on a shuffle's offbeat stand at 3.3 to 21, 0.59 to 1.04 and 3.3 to
// 12, and a shuffle read at half its tempo at 5.4, 0.95 and 1.7.
constexpr double shuffleThirdRatio = 3.0;
constexpr double shuffleOnShare = 0.5;
constexpr double shuffleHalfRatio = 2.5;
}  // namespace

std::vector<double> MusicGrid::boundaries() const {
    if (downbeats.empty()) return {};
    std::vector<double> b = downbeats;
    if (duration > b.back() + 0.001) b.push_back(duration);
    return b;
}

namespace GridBuilder {

namespace {

constexpr long noLowerBound = std::numeric_limits<long>::min();

// The strongest envelope value at index i and its two neighbours (at
// least 0), the envelope's ends held beyond it. `env` is not empty.
float peakNear(const std::vector<float>& env, long i) {
    const long n = long(env.size());
    const auto at = [&](long j) { return env[size_t(std::clamp(j, 0L, n - 1))]; };
    return std::max({0.0f, at(i - 1), at(i), at(i + 1)});
}

// Mean over the walk t = phase + k * period of the strongest envelope value
// at the nearest index and its two neighbours (peakNear), counting only
// indices in [from, to).
double walkScore(const std::vector<float>& env, double phase, double period, long from, long to) {
    long k = 0;
    if (from > 0) k = std::max(0L, long(std::floor((double(from) / envelopeRate - phase) / period)) - 1);
    double sum = 0;
    long count = 0;
    for (;; ++k) {
        const long i = std::lround((phase + double(k) * period) * envelopeRate);
        if (i >= to) break;
        if (i < from) continue;
        sum += peakNear(env, i);
        ++count;
    }
    return count ? sum / double(count) : 0.0;
}

// The mean accent of the beats at each place (0 ... g - 1) of bars of g, the
// low band weighing most, read `shift` seconds before each beat (where the
// onset envelopes peak); a beat that falls before the envelopes has no
// accent to read and does not vote. Empty without envelopes or with fewer
// than two bars of beats.
std::vector<double> accentByPlace(const std::vector<double>& beats, double shift, const std::vector<float>& low,
                                  const std::vector<float>& full, int g) {
    const size_t len = std::min(low.size(), full.size());
    if (len == 0 || g <= 0 || beats.size() < size_t(2 * g)) return {};
    std::vector<double> accent(size_t(g), 0.0);
    std::vector<long> count(size_t(g), 0);
    for (size_t j = 0; j < beats.size(); ++j) {
        const double pos = (beats[j] - shift) * envelopeRate;
        if (!(pos >= 0) || !std::isfinite(pos)) continue;
        const size_t i = size_t(std::min(pos, double(len - 1)));
        accent[j % size_t(g)] += 0.65 * low[i] + 0.35 * full[i];
        ++count[j % size_t(g)];
    }
    for (size_t k = 0; k < size_t(g); ++k) accent[k] = count[k] ? accent[k] / double(count[k]) : 0.0;
    return accent;
}

// The place in the bar of the downbeat among `beats`, from the bar's
// evidence: where the accent falls (accentByPlace), where the chords
// change, which they do on the one far more than anywhere else in the bar,
// even where every beat is struck alike, and, with a smaller say, where the
// music starts (startPlaces).
int barPlace(const std::vector<double>& beats, double shift, const TempoResult& tempo,
             const std::vector<float>& mono22k, int g) {
    const std::vector<double> accent = accentByPlace(beats, shift, tempo.envLow, tempo.envFull, g);
    if (accent.empty()) return 0;
    const double total = std::accumulate(accent.begin(), accent.end(), 0.0);
    const std::vector<double> harmony = TempoAnalyzer::harmonyByPlace(tempo.treble, beats, g);
    const double changes = std::accumulate(harmony.begin(), harmony.end(), 0.0);
    const bool heard = !harmony.empty() && *std::max_element(harmony.begin(), harmony.end()) >= barHarmonyGate;
    std::vector<double> score(size_t(g), 0.0);
    for (int k = 0; k < g; ++k) {
        score[size_t(k)] = total > 0 ? accent[size_t(k)] / total : 0.0;
        if (heard) score[size_t(k)] += barHarmonyWeight * harmony[size_t(k)] / changes;
    }
    if (const auto start = startPlaces(beats, shift, tempo.envLow, mono22k, g)) {
        score[size_t(start->first)] += barStartWeight;
        score[size_t(start->second)] += barStartWeight;
    }
    return int(std::max_element(score.begin(), score.end()) - score.begin());
}

double circularDistance(double a, double b, double period) {
    double d = std::fmod(std::fabs(a - b), period);
    return std::min(d, period - d);
}

// The steady fit among periods from `inner` (exclusive; -1 for none) to
// `steps` steps of 0.02 % from the tempo's, against `near`: the best walk
// of the periods inside `inner`, or the tempo's own period unwalked.
// Beyond `inner` every other period is walked, then the two beside the
// best.
SteadyFit steadyFitWithin(const std::vector<float>& env, double bpm, int inner, int steps, const SteadyFit& near) {
    const long n = long(env.size());
    SteadyFit fit;
    double bestScore = near.score, bestPeriod = near.period, bestPhase = near.phase;
    int bestK = 0;
    const auto walkPeriod = [&](int k) {
        const double p = (60.0 / bpm) * (1 + 0.0002 * k);
        for (int u = 0; u < 96; ++u) {
            const double ph = p * u / 96;
            const double s = walkScore(env, ph, p, noLowerBound, n);
            if (s > bestScore) {
                bestScore = s;
                bestPeriod = p;
                bestPhase = ph;
                bestK = k;
            }
        }
    };
    const bool coarse = inner >= 0;
    for (int k = -steps; k <= steps; k += coarse ? 2 : 1)
        if (std::abs(k) > inner) walkPeriod(k);
    if (coarse && bestK != 0)
        for (int k : {bestK - 1, bestK + 1}) walkPeriod(k);
    const double step = bestPeriod / 96;
    const auto tryPhase = [&](double ph) {
        const double s = walkScore(env, ph, bestPeriod, noLowerBound, n);
        if (s > bestScore) {
            bestScore = s;
            bestPhase = ph;
        }
    };
    tryPhase(bestPhase - step);
    for (int j = -9; j <= 10; ++j) tryPhase(bestPhase + step * j / 10);

    double wrapped = std::fmod(bestPhase, bestPeriod);
    if (wrapped < 0) wrapped += bestPeriod;
    // Each quarter of the piece must find the same phase, or the tempo
    // moved. A quarter with little pulse of its own has no say: where its
    // best walk scores under 0.35 of the whole's, it holds a held last
    // chord and its ring-out, or an intro's swell, and the phase that walk
    // finds among a few attacks is chance. A quarter whose phase lies half
    // a beat from the whole's keeps its pulse: its offbeats outweigh its
    // beats there (a chorus whose hi-hat or chords carry the eighths).
    const long q = n / 4;
    bool agree = true;
    for (int quarter = 0; quarter < 4 && agree; ++quarter) {
        double qBest = -1, qPhase = 0;
        for (int u = 0; u < 96; ++u) {
            const double ph = bestPeriod * u / 96;
            const double s = walkScore(env, ph, bestPeriod, quarter * q, (quarter + 1) * q);
            if (s > qBest) {
                qBest = s;
                qPhase = ph;
            }
        }
        const double apart = circularDistance(qPhase, wrapped, bestPeriod);
        agree = apart <= 0.07 * bestPeriod || std::abs(apart - bestPeriod / 2) <= 0.07 * bestPeriod ||
                qBest < 0.05 || qBest < 0.35 * bestScore;
    }
    const double mean = std::accumulate(env.begin(), env.end(), 0.0) / double(n);
    fit.ok = agree && 1.5 * mean < bestScore;
    fit.period = bestPeriod;
    fit.phase = bestPhase;
    fit.score = bestScore;
    return fit;
}

}  // namespace

SteadyFit steadyFit(const std::vector<float>& env, double bpm) {
    SteadyFit fit;
    if (!TempoAnalyzer::usableTempo(bpm)) return fit;
    fit.period = 60.0 / bpm;
    if (env.size() < 690) return fit;
    fit = steadyFitWithin(env, bpm, -1, 30, fit);
    // Slow legato music's tempo reading can be a percent or two off: where
    // no period within 0.6 % fits, look as far as 2 %.
    if (!fit.ok) {
        const SteadyFit wide = steadyFitWithin(env, bpm, 30, 100, fit);
        if (wide.ok) fit = wide;
    }
    return fit;
}

std::vector<float> beatLoudness(const std::vector<double>& beats, const std::vector<float>& mono22k) {
    if (beats.size() < 2) return {};
    const long count = long(mono22k.size());
    const auto sample = [&](double t) {
        return std::clamp(long(std::lround(t * TempoAnalyzer::analysisRate)), 0L, count);
    };
    std::vector<float> loud(beats.size() - 1, 0.0f);
    for (size_t j = 0; j + 1 < beats.size(); ++j) {
        const long a = sample(beats[j]), b = sample(beats[j + 1]);
        if (b > a) loud[j] = Signal::rms(mono22k, a, b);
    }
    return loud;
}

std::optional<std::pair<int, int>> startPlaces(const std::vector<double>& beats, double shift,
                                               const std::vector<float>& low, const std::vector<float>& mono22k,
                                               int g) {
    if (beats.size() < 2 || g < 1 || low.empty() || mono22k.empty()) return std::nullopt;
    // The beats begin at the first at or after the signal's start, and the
    // music's first attack may lie a hair before the place of the beat a
    // period earlier (played early, or the grid's phase read a little
    // late): a beat at most a quarter of a period before the start is the
    // music's first, heard from the start.
    const double period = beats[1] - beats[0];
    const long lead = TempoAnalyzer::usableTempo(60.0 / period)
                          ? std::max(long(std::floor(beats[0] / period + lateStart)), 0L)
                          : 0L;
    std::vector<double> all;
    all.reserve(beats.size() + size_t(lead));
    for (long k = lead; k > 0; --k) all.push_back(beats[0] - double(k) * period);
    all.insert(all.end(), beats.begin(), beats.end());
    const auto place = [&](size_t j) { return int(((long(j) - lead) % g + g) % g); };
    const std::vector<float> loud = beatLoudness(all, mono22k);
    std::vector<float> sorted = loud;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const float median = sorted[sorted.size() / 2];
    if (!(median > 0)) return std::nullopt;
    size_t first = 0;
    while (first < loud.size() && loud[first] < musicStartShare * median) ++first;
    if (first == loud.size()) return std::nullopt;
    const long n = long(low.size());
    const auto accent = [&](double t) {
        const long i = std::clamp(long(std::lround(t * envelopeRate)), 1L, n - 2);
        return std::max({low[size_t(i - 1)], low[size_t(i)], low[size_t(i + 1)]});
    };
    size_t strongest = first;
    for (size_t j = first; j < std::min(loud.size(), first + size_t(g)); ++j)
        if (accent(all[j] - shift) > accent(all[strongest] - shift)) strongest = j;
    return std::pair{place(first), place(strongest)};
}

namespace {

// Loudness over 10 ms every 22 samples: 22 / 22 050 s apart (0.9977 ms,
// not 1 ms, or the search drifts off the attacks after half a minute).
// Shorter frames follow a bass's or a low string's every cycle rather than
// its note, and their steepest rise lies near the note's peak, tens of
// milliseconds after it began. Frame m is centred `loudCentre` seconds
// after m * `loudFrameDt`.
constexpr long loudHop = 22, loudWidth = 220;
constexpr double loudFrameDt = double(loudHop) / TempoAnalyzer::analysisRate;
constexpr double loudCentre = double(loudWidth / 2) / TempoAnalyzer::analysisRate;

// The attack search's loudness of the signal (see above); empty for a
// signal shorter than a frame and a hop.
std::vector<float> attackLoudness(const std::vector<float>& mono22k) {
    constexpr long hop = loudHop, width = loudWidth;
    const long count = long(mono22k.size());
    if (count < width + hop) return {};
    const long M = (count - width) / hop + 1;
    // The energy of each hop, then of each frame as the sum of the ten hops
    // it spans: one pass over the signal, and memory by the hop.
    constexpr long span = width / hop;
    std::vector<double> energy(static_cast<size_t>(M + span - 1), 0.0);
    for (size_t b = 0; b < energy.size(); ++b)
        for (long i = long(b) * hop, e = i + hop; i < e; ++i) energy[b] += double(mono22k[size_t(i)]) * mono22k[size_t(i)];
    std::vector<float> loud(static_cast<size_t>(M));
    double sum = 0;
    for (long b = 0; b < span - 1; ++b) sum += energy[size_t(b)];
    for (long m = 0; m < M; ++m) {
        sum += energy[size_t(m + span - 1)];
        loud[size_t(m)] = float(std::sqrt(std::max(0.0, sum) / width));
        sum -= energy[size_t(m)];
    }
    return loud;
}

// Offset (seconds) from `beats` to the beginning of the attack they share
// (see attackOffset), read on the signal's `loud`ness (attackLoudness) at
// the beats where the onset envelope stands above a quarter of its
// largest; none where fewer than eight are read.
std::optional<double> attackOffsetAt(const std::vector<float>& loud, const std::vector<double>& beats,
                                     const std::vector<float>& env) {
    constexpr double frameDt = loudFrameDt, centre = loudCentre;
    const long M = long(loud.size());
    if (M == 0) return std::nullopt;
    // The loudness around each beat, summed over the beats: the attack the
    // beats share stands out of the sum, where a rise of one beat alone (a
    // swell, a note's tremolo, a grace note) would be taken for its attack.
    constexpr long before = 105, after = 165;  // frames around the beat's own
    std::vector<double> profile(size_t(before + after + 1), 0.0);
    const long n = long(env.size());
    long taken = 0;
    double lag = 0;
    for (const double t : beats) {
        if (!(t < double(M) * frameDt)) break;
        const long e = std::lround(t * envelopeRate);
        if (e < 0 || e >= n || !(env[e] > 0.25f)) continue;
        const long c = long((t - centre) / frameDt);
        if (std::max(c - 40, 0L) >= std::min(c + 100, M - 1)) continue;
        for (long j = -before; j <= after; ++j)
            profile[size_t(j + before)] += loud[size_t(std::clamp(c + j, 0L, M - 1))];
        lag += double(c) * frameDt + centre - t;
        ++taken;
    }
    if (taken < 8) return std::nullopt;
    const auto at = [&](long j) { return profile[size_t(std::clamp(j, -before, after) + before)]; };
    // The rise over 10 ms around each frame; the beats' note is the rise
    // nearest the beat among those at half the window's steepest or more (a
    // louder note of an arpeggio after it, or a run of short notes leading
    // into it, is not the beat's).
    const auto rise = [&](long j) { return at(j + 5) - at(j - 5); };
    double steepest = 0;
    for (long j = -40; j <= 100; ++j) steepest = std::max(steepest, rise(j));
    if (!(steepest > 1e-6 * double(taken))) return std::nullopt;
    long step = 0;
    bool found = false;
    for (long j = -40; j <= 100; ++j)
        if (rise(j) >= 0.5 * steepest && rise(j) >= rise(j - 1) && rise(j) >= rise(j + 1) &&
            (!found || std::labs(j) < std::labs(step)))
            step = j, found = true;
    long floor = step, peak = step;
    while (step - floor < 60 && at(floor - 1) < at(floor)) --floor;
    while (peak - step < 60 && at(peak + 1) > at(peak)) ++peak;
    // The note begins where its loudness has made a share of its rise.
    const double threshold = at(floor) + attackRiseShare * (at(peak) - at(floor));
    long begin = floor;
    while (begin < peak && at(begin) < threshold) ++begin;
    return std::clamp(double(begin) * frameDt + lag / double(taken), -0.04, 0.1);
}

// Whether the low band's attacks fall half a beat from `beats` rather than
// on them: its loudness from 32 to 140 Hz over 93 ms every 11.6 ms, its
// rises on a log scale (a soft bass note's attack counts beside a kick's),
// the largest within 23 ms of each place, averaged over the beats and over
// the points halfway between them. The band is read from the signal at an
// eighth of its rate.
bool lowAttacksBetween(const std::vector<float>& mono22k, const std::vector<double>& beats) {
    constexpr int down = 8, n = 256, step = 32;
    constexpr int lo = 3, hi = 13;  // bins of 10.8 Hz: 32 ... 140 Hz
    constexpr double rate = TempoAnalyzer::analysisRate / down;
    if (beats.size() < 8) return false;
    // Empty where the conversion fails.
    const std::vector<float> x = Signal::resample(mono22k, TempoAnalyzer::analysisRate, rate);
    if (x.size() < size_t(n + 8 * step)) return false;
    const long F = (long(x.size()) - n) / step + 1;
    const std::vector<float> window = Signal::hanning(n);
    RealFFT fft(n);
    std::vector<float> frame(n), mags(n / 2 + 1), level(static_cast<size_t>(F));
    for (long i = 0; i < F; ++i) {
        const float* src = x.data() + i * step;
        for (int j = 0; j < n; ++j) frame[size_t(j)] = src[j] * window[size_t(j)];
        fft.magnitudes(frame.data(), mags.data());
        level[size_t(i)] = std::accumulate(mags.begin() + lo, mags.begin() + hi + 1, 0.0f);
    }
    const float top = *std::max_element(level.begin(), level.end());
    if (!(top > 0)) return false;
    for (float& v : level) v = std::log1p(100 * v / top);
    std::vector<float> rise(static_cast<size_t>(F), 0.0f);
    for (size_t i = 1; i < rise.size(); ++i) rise[i] = std::max(0.0f, level[i] - level[i - 1]);
    // Frame i is centred on sample i * step + n / 2.
    double on = 0, half = 0;
    const auto at = [&](double t) {
        const long i = std::lround((t * rate - n / 2.0) / step);
        return i < 2 || i >= F - 2 ? -1.0f : *std::max_element(rise.begin() + (i - 2), rise.begin() + (i + 3));
    };
    long onCount = 0, halfCount = 0;
    for (size_t j = 0; j < beats.size(); ++j) {
        if (const float v = at(beats[j]); v >= 0) on += v, ++onCount;
        if (j + 1 == beats.size()) break;
        if (const float v = at((beats[j] + beats[j + 1]) / 2); v >= 0) half += v, ++halfCount;
    }
    if (onCount == 0 || halfCount == 0) return false;
    on /= double(onCount);
    half /= double(halfCount);
    return half > halfBeatLowRatio * std::max(on, 1e-9);
}

// Beats `period` apart through `phase`, from the first at or after 0 to
// `end`.
std::vector<double> steppedBeats(double period, double phase, double end) {
    double start = std::fmod(phase, period);
    if (start < 0) start += period;
    std::vector<double> beats;
    for (long k = 0;; ++k) {
        const double t = start + double(k) * period;
        if (!(t < end)) break;
        beats.push_back(t);
    }
    return beats;
}

// A steady grid's bar lines, a `bar` apart, through one at `first`, over
// the whole file: the first at or a hair before its start. A bar line in
// the file's last 50 ms (the very end of the signal, as a loop's seam counts
// it) starts no bar: it is the end of the last one, placed a few
// milliseconds early by the grid's own precision, and would leave a bar too
// short to hold anything.
std::vector<double> barLines(double first, double bar, double duration) {
    while (first < -0.06) first += bar;
    while (first - bar >= -0.06) first -= bar;
    std::vector<double> lines;
    for (long k = 0;; ++k) {
        const double t = first + double(k) * bar;
        if (!(t < duration - kEndOfSignal)) break;
        lines.push_back(k == 0 ? std::max(t, 0.0) : t);
    }
    return lines;
}

// Tracked beats moved `fraction` of the way to the next, the last by the
// gap before it, with the beat the move leaves before the first where that
// lies in the file, and none at or past `duration`. At least two beats.
std::vector<double> movedBy(const std::vector<double>& beats, double fraction, double duration) {
    std::vector<double> moved;
    if (const double first = beats[0] - (1 - fraction) * (beats[1] - beats[0]); first >= 0) moved.push_back(first);
    for (size_t j = 0; j < beats.size(); ++j) {
        const double gap = j + 1 < beats.size() ? beats[j + 1] - beats[j] : beats[j] - beats[j - 1];
        if (const double t = beats[j] + fraction * gap; t < duration) moved.push_back(t);
    }
    return moved;
}

// Whether `beats` stand on a shuffle's late offbeats (see
// shuffleThirdRatio): the onset envelope near each beat and at points of
// the way to the next (peakNear).
bool onShuffleOffbeats(const std::vector<float>& env, const std::vector<double>& beats) {
    if (beats.size() < 8 || env.empty()) return false;
    // On the beat, a third, half and two thirds of the way to the next.
    constexpr double at[4] = {0, 1.0 / 3, 0.5, 2.0 / 3};
    double sum[4] = {0, 0, 0, 0};
    for (size_t j = 0; j + 1 < beats.size(); ++j)
        for (int k = 0; k < 4; ++k)
            sum[k] += peakNear(env, std::lround((beats[j] + (beats[j + 1] - beats[j]) * at[k]) * envelopeRate));
    return sum[1] > 0 && sum[1] > shuffleThirdRatio * sum[3] && sum[1] >= shuffleOnShare * sum[0] &&
           sum[1] >= shuffleHalfRatio * sum[2];
}

}  // namespace

double attackOffset(const std::vector<float>& mono22k, double period, double phase, const std::vector<float>& env) {
    if (!(period > 0) || !std::isfinite(period) || !std::isfinite(phase)) return 0;
    return attackOffsetAt(attackLoudness(mono22k),
                          steppedBeats(period, phase, double(mono22k.size()) / TempoAnalyzer::analysisRate), env)
        .value_or(0);
}

int downbeatOffset(const std::vector<double>& beats, const std::vector<float>& low, const std::vector<float>& full,
                   int group) {
    const std::vector<double> accent = accentByPlace(beats, 0, low, full, group);
    return accent.empty() ? 0 : int(std::max_element(accent.begin(), accent.end()) - accent.begin());
}

MusicGrid build(const TempoResult& tempo, const std::vector<float>& mono22k, double duration,
                std::optional<double> bpm, std::optional<int> beatsPerBar) {
    MusicGrid grid;
    grid.duration = duration;
    // A 6/8 bar holds two dotted beats. A meter of three, however weak its
    // accents, is cut in bars of three: the label says 3/4, and the edits
    // must not cut bars of four under it.
    int g = tempo.meter.label == "6/8" ? 2 : tempo.meter.group == 3 ? 3 : 4;
    if (beatsPerBar && *beatsPerBar >= 1) g = *beatsPerBar;
    grid.beatsPerBar = g;
    const double used = bpm.value_or(tempo.bpm);

    const auto fallback = [&] {
        grid.bpm = TempoAnalyzer::usableTempo(used) ? used : 0.0;
        grid.steady = false;
        grid.beats.clear();
        grid.downbeats = {0.0};
        grid.downbeatConfidence = 0;
        grid.grooveStart = 0;
        grid.attackShift = 0;
        return grid;
    };
    // A tempo of zero, below zero, not finite or absurdly large gives no
    // beats to step by: nothing to build on.
    if (!TempoAnalyzer::usableTempo(used) || !std::isfinite(duration)) return fallback();

    SteadyFit fit = steadyFit(tempo.envFull, used);
    // Read once for the lead of the onsets on the attacks, however often
    // the grid moves.
    const std::vector<float> loud = attackLoudness(mono22k);
    if (fit.ok) {
        const double envEnd = double(tempo.envFull.size()) / envelopeRate;
        const auto onsets = [&] { return steppedBeats(fit.period, fit.phase, envEnd); };
        if (onShuffleOffbeats(tempo.envFull, onsets())) fit.phase += fit.period / 3;
        // The onsets' lead on the attacks, measured where the onsets stand
        // out, holds for the beats between them too.
        double attack = attackOffsetAt(loud, onsets(), tempo.envFull).value_or(0);
        grid.beats = steppedBeats(fit.period, fit.phase + attack, duration);
        if (lowAttacksBetween(mono22k, grid.beats)) {
            // The notes of the beats begin as they do, not as those of the
            // offbeats the lead was read on: read it again on the beats.
            fit.phase += fit.period / 2;
            attack = attackOffsetAt(loud, onsets(), tempo.envFull).value_or(attack);
            grid.beats = steppedBeats(fit.period, fit.phase + attack, duration);
        }
        if (grid.beats.empty()) return fallback();
        grid.bpm = 60.0 / fit.period;
        // The accents are read from the onset envelopes, whose peaks lie
        // where the grid stood before the attack shift moved it onto the
        // audible attacks: look them up there.
        const int off = barPlace(grid.beats, attack, tempo, mono22k, g);
        double first = grid.beats[std::min<size_t>(size_t(off), grid.beats.size() - 1)];
        grid.downbeats = barLines(first, (60.0 / grid.bpm) * g, duration);
        grid.steady = true;
        grid.attackShift = attack;
    } else {
        std::vector<double> beats =
            bpm ? TempoAnalyzer::trackBeats(tempo.envFull, {}, *bpm).beats : tempo.beats;
        if (beats.empty()) return fallback();
        if (onShuffleOffbeats(tempo.envFull, beats)) beats = movedBy(beats, 1.0 / 3, duration);
        // Tracked beats sit on the onset envelope's peaks, which lead the
        // audible attacks as the steady grid's do: moved onto the attacks
        // alike, and the accents read where they were.
        double attack = attackOffsetAt(loud, beats, tempo.envFull).value_or(0);
        const auto heard = [&](const std::vector<double>& onsets) {
            std::vector<double> out;
            for (const double b : onsets)
                if (b + attack < duration) out.push_back(std::max(b + attack, 0.0));
            return out;
        };
        grid.beats = heard(beats);
        if (lowAttacksBetween(mono22k, grid.beats)) {
            beats = movedBy(beats, 0.5, duration);
            attack = attackOffsetAt(loud, beats, tempo.envFull).value_or(attack);
            grid.beats = heard(beats);
        }
        if (grid.beats.empty()) return fallback();
        const int off = barPlace(grid.beats, attack, tempo, mono22k, g);
        for (size_t j = size_t(off); j < grid.beats.size(); j += size_t(g)) grid.downbeats.push_back(grid.beats[j]);
        grid.steady = false;
        grid.attackShift = attack;
        grid.bpm = used;
    }
    const auto det = DownbeatDetector::detect(mono22k, TempoAnalyzer::analysisRate, grid.bpm, g);
    grid.downbeatConfidence = det.confidence;
    grid.grooveStart = det.grooveStart;
    return grid;
}

MusicGrid placed(MusicGrid grid, double offset, double duration) {
    grid.duration = duration;
    if (grid.beats.empty()) return grid;
    grid.grooveStart = std::max(grid.grooveStart + offset, 0.0);
    if (grid.steady) {
        const double period = 60.0 / grid.bpm;
        grid.beats = steppedBeats(period, grid.beats.front() + offset, duration);
        if (!grid.downbeats.empty())
            grid.downbeats = barLines(grid.downbeats.front() + offset, period * grid.beatsPerBar, duration);
        return grid;
    }
    // Tracked beats: the bar's place kept by the count of beats.
    std::vector<double>& beats = grid.beats;
    const long g = std::max(grid.beatsPerBar, 1);
    long one = grid.downbeats.empty()
                   ? 0
                   : long(std::lower_bound(beats.begin(), beats.end(), grid.downbeats.front()) - beats.begin());
    for (double& t : beats) t += offset;
    const auto before = std::find_if(beats.begin(), beats.end(), [](double t) { return t >= 0; });
    one -= long(before - beats.begin());
    beats.erase(beats.begin(), before);
    if (beats.size() > 1) {
        const double first = beats[1] - beats[0], last = beats.back() - beats[beats.size() - 2];
        std::vector<double> head;
        for (double t = beats.front() - first; t >= 0; t -= first) head.push_back(t);
        beats.insert(beats.begin(), head.rbegin(), head.rend());
        one += long(head.size());
        for (double t = beats.back() + last; t < duration; t += last) beats.push_back(t);
    }
    grid.downbeats.clear();
    for (size_t j = size_t((one % g + g) % g); j < beats.size(); j += size_t(g)) grid.downbeats.push_back(beats[j]);
    return grid;
}

}  // namespace GridBuilder

namespace DownbeatDetector {

Result detect(const std::vector<float>& x, double sampleRate, double bpm, int beatsPerBar) {
    if (!(bpm > 0) || x.empty() || !TempoAnalyzer::usableTempo(bpm) || beatsPerBar < 1 || !(sampleRate > 0) ||
        !std::isfinite(sampleRate))
        return {};
    const long count = long(x.size());
    const long h = std::max(long(sampleRate * 0.005), 1L);
    const double dt = double(h) / sampleRate;
    const long F = (count - 2 * h) / h;
    if (F <= 7) return {};

    std::vector<double> o(F);
    double prev = 0, maxO = 0;
    for (long i = 0; i < F; ++i) {
        const double r = Signal::rms(x, i * h, std::min(i * h + 2 * h, count));
        o[i] = std::max(0.0, r - prev);
        prev = r;
        maxO = std::max(maxO, o[i]);
    }
    if (maxO <= 1e-9) return {};

    const double b = 60.0 / bpm;
    const double bar = b * beatsPerBar;
    const auto frames = [&](double sec) { return long(std::min(sec / dt, double(F) + 1)); };
    const long L1 = std::max(frames(b), 1L);
    const long Lbar = frames(bar);
    const long W = std::max(L1, Lbar);

    // Running sums of the lagged products, so each frame's windowed
    // correlation costs constant time. Onsets past the end count 0.
    const auto oAt = [&](long i) { return i < F ? o[i] : 0.0; };
    std::vector<double> sx(F + 1, 0), s1(F + 1, 0), s2(F + 1, 0);
    for (long i = 0; i < F; ++i) {
        sx[i + 1] = sx[i] + o[i] * oAt(i + L1);
        s1[i + 1] = s1[i] + o[i] * o[i];
        s2[i + 1] = s2[i] + oAt(i + L1) * oAt(i + L1);
    }
    std::vector<double> c(F, 0), w(F, 0);
    for (long i = 0; i < F; ++i) {
        const long lo = std::max(i - W, 0L), hi = std::min(i + W, F - L1);
        if (lo <= hi) {
            const double cross = sx[hi + 1] - sx[lo];
            const double e1 = s1[hi + 1] - s1[lo], e2 = s2[hi + 1] - s2[lo];
            if (e1 > 1e-12 && e2 > 1e-12) c[i] = std::max(0.0, cross / std::sqrt(e1 * e2));
        }
        w[i] = o[i] * c[i];
    }

    const double end = double(F) * dt;
    const auto seriesScore = [&](double phase, double step) {
        double s = 0;
        for (long k = 0;; ++k) {
            const double t = phase + double(k) * step;
            if (!(t < end)) break;
            const long r = std::lround(t / dt);
            const auto at = [&](long i) { return w[std::clamp(i, 0L, F - 1)]; };
            s += std::max({0.0, at(r - 1), at(r), at(r + 1)});
        }
        return s;
    };

    Result res;
    double best = -1, phase = 0, total = 0;
    for (int u = 0; u < 64; ++u) {
        const double ph = b * u / 64;
        const double s = seriesScore(ph, b);
        total += s;
        if (s > best) {
            best = s;
            phase = ph;
        }
    }
    res.confidence = best <= 1e-9 ? 0.0 : std::clamp(best / std::max(total / 64, 1e-9) - 1, 0.0, 1.0);
    for (int j = -8; j <= 8; ++j) {
        const double ph = phase + (b / 64) * j / 8;
        if (ph < 0 || ph >= b) continue;
        const double s = seriesScore(ph, b);
        if (s > best) {
            best = s;
            phase = ph;
        }
    }

    double barBest = -1;
    int bestK = 0;
    for (int k = 0; k < beatsPerBar; ++k) {
        const double s = seriesScore(std::fmod(phase + k * b, bar), bar);
        if (s > barBest) {
            barBest = s;
            bestK = k;
        }
    }
    res.phase = std::fmod(phase + bestK * b, bar);

    // Groove start: the first frame of a run of at least one bar of beat
    // periodicity that begins near a real onset.
    const long need = std::max(Lbar, 1L);
    std::vector<long> run(F + 1, 0);
    for (long i = F - 1; i >= 0; --i) run[i] = c[i] >= 0.5 ? run[i + 1] + 1 : 0;
    for (long i = 0; i < F; ++i) {
        if (run[i] < need) continue;
        double peak = 0;
        for (long j = std::max(i - L1, 0L), e = std::min(i + L1, F - 1); j <= e; ++j) peak = std::max(peak, o[j]);
        if (peak >= 0.15 * maxO) {
            res.grooveStart = double(i) * dt;
            break;
        }
    }
    return res;
}

}  // namespace DownbeatDetector

}  // namespace qm
