// The readings of a pulse and their scores (see TempoAnalyzer.h).
#include "analysis/Signal.h"
#include "analysis/TempoAnalyzer.h"
#include "analysis/TempoReadingWeights.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qm::TempoAnalyzer {

namespace {

// The shortest lag from lo to hi values whose autocorrelation peak reaches
// `share` of the highest one there, in values; 0 when there is none.
double shortestStrongPeriod(const std::vector<float>& x, long lo, long hi, double share) {
    const long n = long(x.size());
    // A lo of 1 would compare the first lag with lag 0, the largest value of any autocorrelation,
    // so no peak could qualify; the signal must also span at least twice the longest lag.
    if (lo < 2 || n < 2 * hi) return 0;
    // Centring removes the mean, so a steady level does not lift every lag alike.
    const double mean = std::accumulate(x.begin(), x.end(), 0.0) / double(n);
    std::vector<float> centred(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) centred[size_t(i)] = float(x[size_t(i)] - mean);
    // Lags 0 to hi+1 are computed, so the neighbour test at L = hi stays in range.
    const std::vector<float> ac = Signal::autocorrelation(centred, hi + 2);
    // A silent or constant signal has no energy at lag 0 and so no peak to measure.
    if (!(ac[0] > 0)) return 0;
    float top = 0;
    // Top is the highest value anywhere in the band, peak or not; it starts at 0.
    for (long L = lo; L <= hi; ++L) top = std::max(top, ac[size_t(L)]);
    // The first lag that is a positive local maximum and reaches the share wins, e.g. share 0.85
    // with top 0.5 needs at least 0.425.
    for (long L = lo; L <= hi; ++L)
        if (ac[size_t(L)] > 0 && ac[size_t(L)] >= ac[size_t(L - 1)] && ac[size_t(L)] >= ac[size_t(L + 1)] &&
            ac[size_t(L)] >= share * top)
            return double(L);
    return 0;
}

// Clamped to 0..3, and a neutral 1 when the base is not positive: a 0.9, b 0.3 gives 3.
double ratio(double a, double b) { return b > 0 ? std::clamp(a / b, 0.0, 3.0) : 1.0; }

// The beat's accent against its mean over the beat.
double peakOf(const PulseProfile& p) {
    const double mean = std::accumulate(p.at.begin(), p.at.end(), 0.0) / double(std::max<size_t>(p.at.size(), 1));
    // E.g. at = {3, 1, 1, 1}: mean 1.5, peak 2; an empty or zero profile gives 1.
    return p.at.empty() || !(mean > 0) ? 1.0 : std::clamp(p.at[0] / mean, 0.0, 6.0);
}

// What every reading of one piece shares.
struct Context {
    // Held by reference, so a Context must not outlive the arguments of readings.
    const Envelopes& env;
    const TrebleFrames& treble;
    const std::vector<TempoResult::Candidate>& cands;
    std::vector<float> attacks;  // the full band's onsets above the level around them
    double bassPeriod = 0;       // seconds: how often the bass recurs
    double tatum = 0;            // seconds: the shortest strong recurrence of the onsets
};

std::array<double, readingFeatureCount> features(const Context& c, double bpm, bool stepsOwn) {
    using enum ReadingFeature;
    std::array<double, readingFeatureCount> f{};
    const auto set = [&f](ReadingFeature k, double v) { f[size_t(k)] = v; };
    set(stepsTempo, stepsOwn ? 1 : 0);
    // E.g. 200 bpm gives 1 and 50 bpm gives -1; with its square the weights can favour a middle
    // octave.
    const double z = std::log2(bpm / 100);
    set(octave, z);
    set(octaveSquared, z * z);
    // The best candidate score within 3% of bpm, e.g. 116.4 to 123.6 for 120; 0 when none is that
    // close.
    double support = 0;
    for (const auto& cand : c.cands)
        if (std::fabs(cand.bpm - bpm) <= 0.03 * bpm) support = std::max(support, cand.score);
    set(periodicity, support);

    const Envelopes& env = c.env;
    // Slots 4 and 8, 3 and 9, and 6 lie a third, a quarter and a half of the way through the 12;
    // features stay 0 when the profile is not 12 long.
    const PulseProfile full = pulseProfile(env.low, env.full, bpm, 12, 0.0);
    if (full.at.size() == 12) {
        set(fullThirds, ratio(std::min(full.at[4], full.at[8]), full.at[0]));
        set(fullQuarters, ratio(std::max(full.at[3], full.at[9]), full.at[0]));
        set(halfStruck, ratio(full.at[6], std::max(full.at[5], full.at[7])));
    }
    const PulseProfile bass = pulseProfile(env.bass, env.full, bpm, 12, 1.0);
    if (bass.at.size() == 12) {
        set(bassPeak, peakOf(bass));
        set(bassHalf, ratio(bass.at[6], bass.at[0]));
    }
    // Over two and four beats, slot 6 falls on the second and the third beat.
    const PulseProfile bassPair = pulseProfile(env.bass, env.full, bpm / 2, 12, 1.0);
    if (bassPair.at.size() == 12) set(bassSecond, ratio(bassPair.at[6], bassPair.at[0]));
    const PulseProfile bassFour = pulseProfile(env.bass, env.full, bpm / 4, 12, 1.0);
    if (bassFour.at.size() == 12) set(bassThird, ratio(bassFour.at[6], bassFour.at[0]));
    const PulseProfile attack = pulseProfile(c.attacks, c.attacks, bpm, 12, 0.0);
    if (attack.at.size() == 12) {
        set(attackPeak, peakOf(attack));
        set(attackThirds, ratio(std::min(attack.at[4], attack.at[8]), attack.at[0]));
        set(attackQuarters, ratio(std::max(attack.at[3], attack.at[9]), attack.at[0]));
    }
    const PulseProfile attackPair = pulseProfile(c.attacks, c.attacks, bpm / 2, 12, 0.0);
    if (attackPair.at.size() == 12) set(attackSecond, ratio(attackPair.at[6], attackPair.at[0]));

    // One treble vector per beat, from beats tracked at this very tempo.
    const std::vector<double> beats = trackBeats(env.full, {}, bpm).beats;
    const std::vector<std::array<double, 12>> perBeat = c.treble.perBeat(beats);
    double change = 0;
    int changes = 0;
    // Only neighbouring pairs for which chromaDistance gives a value count toward the mean.
    for (size_t k = 1; k < perBeat.size(); ++k)
        if (const auto d = chromaDistance(perBeat[k - 1], perBeat[k])) change += *d, ++changes;
    set(harmonyChange, changes ? change / changes : 0);
    // A result of any other length leaves the neutral 1, and harmonyLevel 0.
    const std::vector<double> h2 = harmonyChanges(c.treble, beats, 2), h4 = harmonyChanges(c.treble, beats, 4),
                              h8 = harmonyChanges(c.treble, beats, 8);
    set(harmonySecond, h2.size() == 2 ? ratio(h2[1], h2[0]) : 1);
    set(harmonyThird, h4.size() == 4 ? ratio(h4[2], h4[0]) : 1);
    set(harmonyFifthOfEight, h8.size() == 8 ? ratio(h8[4], h8[0]) : 1);
    set(harmonyLevel, h4.size() == 4 ? std::min(h4[0] / harmonyLevelFull, 1.0) : 0);

    // A period as log2 of beats, e.g. 0.5 s at 120 bpm is one beat, 0; no period found gives 0 as
    // well.
    const auto inBeats = [bpm](double seconds) { return seconds > 0 ? std::log2(seconds * bpm / 60) : 0.0; };
    set(bassPeriodInBeats, inBeats(c.bassPeriod));
    set(tatumInBeats, inBeats(c.tatum));
    return f;
}

}  // namespace

std::vector<Reading> readings(const Envelopes& env, const TrebleFrames& treble,
                              const std::vector<TempoResult::Candidate>& cands, double bpm, double lo, double hi) {
    if (!usableTempo(bpm)) return {};
    Context c{env, treble, cands, aboveLocalLevel(env.full), 0, 0};
    // The bass is searched from 0.25 to 4 s at 85% of the top, the onsets from 0.1 to 1 s at 70%;
    // lags become seconds.
    c.bassPeriod = shortestStrongPeriod(env.bass, long(0.25 * envelopeRate), long(4 * envelopeRate), 0.85) /
                   envelopeRate;
    c.tatum = shortestStrongPeriod(env.full, long(0.1 * envelopeRate), long(envelopeRate), 0.7) / envelopeRate;
    std::vector<Reading> out;
    for (const double k : readingFactors) {
        const double b = bpm * k;
        // The steps' own tempo is always weighed, so that one below the
        // usual range still meets its relatives.
        if (k != 1.0 && (b < std::max(lo, minReadingBpm) || b > std::min(hi, maxReadingBpm))) continue;
        out.push_back({b, features(c, b, k == 1.0)});
    }
    return out;
}

// A second-order polynomial: a linear weight per feature plus one weight per pair i ≤ j, squares
// included.
double readingScore(const Reading& r) {
    const auto& x = r.features;
    double s = 0;
    size_t q = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        s += ReadingWeights::linear[i] * x[i];
        // q walks the pairs row by row, (0,0), (0,1) and so on, so quadratic needs n(n+1)/2
        // weights.
        for (size_t j = i; j < x.size(); ++j) s += ReadingWeights::quadratic[q++] * x[i] * x[j];
    }
    return s;
}

}  // namespace qm::TempoAnalyzer
