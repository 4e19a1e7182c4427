// Tempo, beats and meter of a piece of music.
//
// Everything works on the mono signal at 22 050 Hz. Onset envelopes hold one
// value per 256 samples (86.1328125 per second): envelope index j stands for
// j / 86.1328125 s, and a tempo of B beats per minute is a beat period of
// 5167.96875 / B envelope values.
//
// `analyze` finds the tempo by a harmonic autocorrelation of the full-band
// onset envelope, settles its octave and 3:2 relatives by the accents, the
// bass and the harmony, lists related tempi, measures drift with a local
// tempo map, tracks the beats and guesses the meter. It is total: short, silent or
// degenerate input gives no result (or empty parts), never an error.
// Pure computation; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

namespace TempoAnalyzer {
// The treble's pitch classes (190 Hz to 2 kHz, magnitudes compressed by a
// square root) in frames of 2048 samples, hop 2048: frame f stands for
// (2048 f + 1024) / 22 050 s. Made once, read for any beats.
struct TrebleFrames {
    static constexpr int size = 2048, step = 2048;
    std::vector<std::array<double, 12>> chroma;
    // The sum of the frames whose centre falls in each beat (from one beat
    // time to the next).
    std::vector<std::array<double, 12>> perBeat(const std::vector<double>& beats) const;
    bool operator==(const TrebleFrames&) const = default;
};
}  // namespace TempoAnalyzer

struct TempoResult {
    struct Candidate {
        double bpm = 0;
        double score = 0;   // harmonic autocorrelation score
        double ranked = 0;  // score weighted by closeness to the centre tempo
        bool operator==(const Candidate&) const = default;
    };
    struct Alternative {
        double bpm = 0;  // to the nearest 0.01
        std::string relation;
        double score = 0;  // support of the nearest candidate, or 0
        bool operator==(const Alternative&) const = default;
    };
    struct MapPoint {
        double t = 0;  // seconds, centre of the window
        double bpm = 0;
        bool operator==(const MapPoint&) const = default;
    };
    struct Meter {
        std::string label = "?";  // "2/4 or cut time", "3/4", "4/4", "6/8" or "?"
        int group = 4;
        double contrast = 0;  // to the nearest 0.01
        std::string confidence = "weak — ambiguous";
        int downbeatOffset = 0;  // index in the beat list of the first accented beat
        bool operator==(const Meter&) const = default;
    };

    double durationSec = 0;
    double bpm = 0;
    double score = 0;
    std::optional<double> twin;
    std::vector<Candidate> candidates;
    std::vector<Alternative> alternatives;
    std::vector<MapPoint> tempoMap;
    std::string drift = "STEADY";
    double driftSpreadPct = 0;
    std::vector<double> beats;  // seconds
    double snappedPct = 0;
    Meter meter;
    double firstDownbeat = 0;
    std::vector<float> envFull;
    std::vector<float> envLow;
    // Where the chords change tells the grid its bar lines; made once here.
    TempoAnalyzer::TrebleFrames treble;

    bool operator==(const TempoResult&) const = default;
};

namespace TempoAnalyzer {

inline constexpr double analysisRate = 22050.0;
inline constexpr double envelopeRate = 86.1328125;      // values per second
inline constexpr double envelopePerMinute = 5167.96875;  // values per minute

// One point of a local tempo map, with the score of its window.
struct LocalTempo {
    double t = 0;
    double bpm = 0;
    double score = 0;
};

// A tempo the beat walks and the grid can step by without dividing by zero
// or stalling: finite and within 1 ... 5000 BPM.
bool usableTempo(double bpm);

// Below these there is no pulse to find: a signal whose loudest second stays
// under -60 dBFS (RMS), or an envelope whose best periodicity scores under
// minPulseScore (noise, a wash); slower than 40 BPM the recurrence must score
// at least minSlowPulseScore, since slow chord changes of a pad recur by
// chance.
inline constexpr float quietRms = 1e-3f;
inline constexpr double minPulseScore = 0.28;
inline constexpr double minSlowPulseScore = 0.4;
// The onset envelopes compress each spectrum's magnitudes (log(1 + 50 m)).
// Taken at the signal's own level, that weighs quiet partials against loud
// ones by how loud the file is, and the same music 6 dB quieter can read at
// another octave or with its bar lines a beat away. So they are read as
// though the loudest second's RMS stood here, where the generated corpus's
// renders stand (0.04-0.06; the people corpus's 0.04-0.16); recordings
// stand at 0.1-0.35.
inline constexpr double envelopeLevel = 0.05;
// A pulse is struck: on its beats the accent must reach this multiple of
// its mean over the whole beat. A smooth swell recurs at short lags as
// well as any drum, but has no beats that stand out.
inline constexpr double minBeatPeak = 1.5;

// Onsets at the thirds of the beat exceeding those at its half by this share
// of the beat's own accent make the beat compound (6/8); each third must
// stand minStruckThirdOfBeat above the twelfths of the beat beside it, and
// the second reach minSecondThirdOfFirst of the first. A compound beat's
// first eighth sounds in the decay of the beat's own notes and reads as
// loud as the second or weaker (three quarters of it at 110 BPM); a first
// third plainly the louder is the beat of a swung pulse caught on its
// offbeat, and a shuffle read so came and went from 6/8 with a few
// seconds more or less of it.
inline constexpr double minTernaryShare = 0.04;
inline constexpr double minStruckThirdOfBeat = 1.1;
inline constexpr double minSecondThirdOfFirst = 0.75;

// Beats divided in three are the bars of a fast 3/4 (the tempo three times
// theirs, up to maxWaltz) when each pair is alike below 250 Hz, the second
// at least minAlikeBars of the first, and the chords change on both, the
// weaker change at least minEveryBarHarmony of the stronger.
inline constexpr double maxWaltz = 220;
inline constexpr double minAlikeBars = 0.92;
inline constexpr double minEveryBarHarmony = 0.6;

// Half a tempo of 100 to 200 BPM is the pulse when every other beat has
// below 250 Hz less than maxOffbeatLow of the beat's accent there and the
// half tempo's beats are a backbeat: the second of each pair under
// maxBackbeatLow of the first below 250 Hz, over minBackbeatFull of it in
// the full band (or, with sound between the half tempo's beats, as below).
// Or when the half tempo's beats group in threes with this contrast, half
// as much again as twos or fours.
inline constexpr double maxOffbeatLow = 0.2;
inline constexpr double maxBackbeatLow = 0.55;
inline constexpr double minBackbeatFull = 0.75;
inline constexpr double minThreeContrast = 1.0;
// With sound between the half tempo's beats below 250 Hz, the backbeat alone
// tells when the faster tempo's third beat (the snare) is struck, at least
// minStruckThird of its first in the full band, and its second and fourth
// both stay under maxBetweenBackbeats of the third.
inline constexpr double minStruckThird = 0.5;
inline constexpr double maxBetweenBackbeats = 0.6;

// Beats in threes from this tempo on whose bars pair up as a backbeat does
// (the second under maxBackbeatLow of the first below 250 Hz, over
// minBackbeatFull in the full band) are the eighths of 6/8.
inline constexpr double minCompoundEighths = 150;

// Swung eighths at a third and five sixths of a beat below 100 BPM, each
// this share of the beat's accent and together half as strong again as
// straight ones would be, make the halves of the beat the beats.
inline constexpr double minSwungShare = 0.25;

// The octave of bars of two or four, told by where the bass and the harmony
// fall: the bass on the first and third beats of the bar, the chords
// changing on its first. Below 100 BPM, the pulse is twice the tempo when
// the bass sounds on every beat (the second of each pair at least
// minEveryBeatBass of the first below 130 Hz) and the chords change on the
// first and third beats alike (the weaker at least minHalfBarHarmony of
// the stronger), unless the beat's onsets two thirds in reach
// maxThirdsOverMidpoint of those at its midpoint. From minSlowHarmonyHalf
// to 200 BPM, the pulse is half the tempo when the bass sounds once in four
// beats (the third under maxOncePerFourBass of the first below 130 Hz) and
// the chords change once in eight (on the fifth beat under
// minHalfBarHarmony of the first): a ballad at 48-50 BPM, one chord a bar,
// read at 96-100 holds each chord for eight of its beats. The chords may change twice in the slower bar when
// the bass is all but absent on the third beat (under maxLoneBass of the
// first) and every other beat is plainly lighter than the one before it in
// the full band (under maxLightSecond): a ballad at 64 BPM with its root
// on one and three and two chords a bar, read at 128. Either needs the
// largest change of harmony to reach minHarmonyChange: drums alone leave
// the treble's pitch classes all but still.
//
// Dotted beats make bars of four (12/8) rather than two (6/8) when the bass
// is all but absent on every second one (under maxLoneBass of the first
// below 130 Hz) and the chords change once in four, not on the half bar
// (the third beat under minHalfBarHarmony of the first): a 6/8 sounds its
// bass on both beats of the bar or changes chord on every bar line. Chords
// that hardly change on the half bar (under maxHalfBarHarmonyAlone of the
// first beat) make bars of four whatever the bass does: a shuffle's bass
// walks on every dotted beat.
inline constexpr double minEveryBeatBass = 0.6;
inline constexpr double maxThirdsOverMidpoint = 1.05;
inline constexpr double maxOncePerFourBass = 0.45;
inline constexpr double maxLoneBass = 0.25;
inline constexpr double maxLightSecond = 0.75;
inline constexpr double minHalfBarHarmony = 0.45;
inline constexpr double maxHalfBarHarmonyAlone = 0.35;
inline constexpr double minHarmonyChange = 0.015;
inline constexpr double minSlowHarmonyHalf = 95;

// Every other beat of a tempo of 100 to 200 BPM is no beat when it carries
// no onset of its own: at half the tempo, the accent halfway through the
// beat stays under maxOffbeatPeak of the accent a twelfth of the slower
// beat either side of it, in the full band and below 250 Hz alike. Dotted
// beats whose eighths barely sound (strings with a slow attack) and a slow
// four whose offbeat eighths fade in are read at the double otherwise: the
// periodicity of their bars is as strong at the faster lag.
inline constexpr double maxOffbeatPeak = 1.1;

// Sparse music is measured again on its attacks above the level around
// them (each envelope less its mean over the half second about it): a
// pulse when the best candidate there passes the tests above, or scores at
// least minSparsePulseScore (from 40 BPM) with beats standing
// minSparseBeatPeak times above the beat's mean accent. Sustained pads
// reach 1.41-1.52 there, legato strings changing on the beat with a slow
// attack 2.2-2.3 and more.
inline constexpr double minSparsePulseScore = 0.1;
inline constexpr double minSparseBeatPeak = 2.0;
// A dense texture (a synth's running figure over held chords, a quiet
// intro whose drums are brushed) recurs there more plainly, its attacks'
// best candidate scoring at least minDenseAttackScore, and its beats stand
// less far out: a pulse from minDenseAttackPeak. Pads and white noise score
// 0.06-0.12 there with beats at 1.41-1.52; the first 30 s of recorded songs
// whose beat every listener hears score 0.15-0.27 at 1.62-1.95.
inline constexpr double minDenseAttackScore = 0.14;
inline constexpr double minDenseAttackPeak = 1.6;
// A slow ballad whose every note swells in (strings, or a pad struck every
// half bar) barely recurs there, 0.04-0.06, yet strikes each beat
// minLoneBeatPeak times above the mean accent and more (3.2-4.5), where the
// swells of pads and the peaks of noise reach 1.8 at most: a pulse too,
// from a score of minFaintPulseScore, at the candidate whose beats stand
// highest (the best ranked may be a lag between its beats).
inline constexpr double minFaintPulseScore = 0.03;
inline constexpr double minLoneBeatPeak = 3.0;
// Legato notes whose swells recur plainly in the envelope itself (a
// candidate of its own scoring at least minSwellPulseScore, where a pad's
// and noise's reach 0.32 at most) are a pulse when the attacks' best
// candidate, or one scoring higher than it, falls within 3 % of that
// tempo, its half or its double, with beats standing minSwellBeatPeak
// times above the mean accent: a strings ballad at 60 BPM whose swells
// recur at 120 has its attacks' best ranked candidate at 119 (1.79 there)
// and its strongest at 60 (2.02); one at 84 whose envelope recurs at 84,
// 117 and 169 (0.79-0.88) stands 1.57-1.80 at 84.
inline constexpr double minSwellPulseScore = 0.6;
inline constexpr double minSwellBeatPeak = 1.5;

// Bars of three against bars of four by where the chords change (see
// harmonicMeter in TempoAnalyzer.cpp): the largest mean change at one place
// of the bar must reach minHarmonicBar times the mean over its places, and
// minHarmonicBarLead times what bars of the other size gather. Set on the
// corpora's tuning parts: there these move eight files' meter, every one
// to the meter written (strings waltzes read as 4/4, arpeggio ballads in
// 4/4 read as 3/4), and none away from it; a lead of 1.2 moves one
// more each way.
inline constexpr double minHarmonicBar = 1.5;
inline constexpr double minHarmonicBarLead = 1.3;

struct Envelopes;
// The RMS of the loudest second (in steps of a quarter second).
double loudestSecondRms(const std::vector<float>& mono22k);
bool periodic(const TempoResult::Candidate& best);
// Whether the attacks' candidates `cands` are a sparse pulse, by the two
// tests above; `plain` are the envelope's own.
bool sparsePulse(const std::vector<TempoResult::Candidate>& plain, const std::vector<TempoResult::Candidate>& cands,
                 const Envelopes& attacks);
// The attacks' candidate whose beats stand highest above their mean accent,
// by the last test above; none when no candidate passes it.
std::optional<size_t> faintPulse(const std::vector<TempoResult::Candidate>& cands, const Envelopes& attacks);
// The envelope less its mean over the half second around each value, where
// positive, normalised to a largest of 1.
std::vector<float> aboveLocalLevel(const std::vector<float>& env);

std::optional<TempoResult> analyze(const std::vector<float>& mono22k, std::optional<double> hint = std::nullopt,
                                   std::optional<std::pair<double, double>> range = std::nullopt);

struct Envelopes {
    std::vector<float> full;
    std::vector<float> low;
    std::vector<float> bass;  // below 130 Hz: the bass apart from the chords' low notes
};
// `loudest` is x's loudestSecondRms, when the caller has it already.
Envelopes envelopes(const std::vector<float>& x, std::optional<double> loudest = std::nullopt);

std::vector<TempoResult::Candidate> candidates(const std::vector<float>& env, double lo, double hi,
                                               std::optional<double> center);

std::vector<LocalTempo> tempoMap(const std::vector<float>& env, double bpm, double winSec, double hopSec);

// The tempo at time t (seconds) read from a map: `bpm` with fewer than two
// points, the end points' tempi outside it, linear in between.
double localTempo(const std::vector<LocalTempo>& map, double bpm, double t);

struct TrackedBeats {
    std::vector<double> beats;  // seconds
    double snapped = 0;         // share of beats that snapped to an onset, 0 ... 1
};
TrackedBeats trackBeats(const std::vector<float>& env, const std::vector<LocalTempo>& map, double bpm);

// The meter of tracked beats: the group whose accents stand out most
// (chooseMeter), where bars of two become bars of four when four takes the
// same accents nearly as well.
TempoResult::Meter meter(const std::vector<double>& beats, const std::vector<float>& low,
                         const std::vector<float>& full);

// The accent contrast and best phase of one beat grouping (2, 3 or 4).
struct GroupScore {
    int group = 0;
    double contrast = 0;
    int offset = 0;
};
// The accent contrast and best phase of each group of 2, 3 and 4 beats that
// has at least three full rounds of beats, in that order.
std::vector<GroupScore> groupScores(const std::vector<double>& beats, const std::vector<float>& low,
                                    const std::vector<float>& full);
// The meter of beats that are dotted quarters, `perBar` (2 or 4) to the
// bar: 6/8, or 12/8 labelled as its four counted beats ("4/4"); the bar
// phase from the group of that size.
TempoResult::Meter compoundMeter(const std::vector<double>& beats, const std::vector<float>& low,
                                 const std::vector<float>& full, int perBar = 2);
// How much more onset the thirds of a beat carry than its half, as a share
// of the beat's own accent (full band only, where the divisions sound); 0
// when the first third carries less than three fifths of the second, or
// the second less than minSecondThirdOfFirst of the first, as swing makes it.
double ternaryShare(const std::vector<float>& low, const std::vector<float>& full, double bpm);

// The meter chosen from the scored groups (listed in the order 2, 3, 4):
// a later group wins only when strictly stronger, four beats favoured by 8 %.
TempoResult::Meter chooseMeter(const std::vector<GroupScore>& groups);

// How the accent falls within the beats of a tempo: the envelope pair folded
// onto one beat period, read at `steps` even fractions of it (at[0] is the
// beat itself), from the phase whose beats carry the most accent in each
// stretch of at least eight beats and six seconds.
struct PulseProfile {
    std::vector<double> at;
    double phase = 0;  // envelope values: the first stretch's
    long beats = 0;    // beats averaged
};
PulseProfile pulseProfile(const std::vector<float>& low, const std::vector<float>& full, double bpm, int steps,
                          double lowWeight = 0.65);
// Whether the beat's accent stands `peak` times above the mean over the beat.
bool struck(const PulseProfile& p, double peak = minBeatPeak);

// How much the harmony changes at each beat, folded over groups of `group`
// beats: the change at beat k is the cosine distance between the treble's
// pitch classes (190 Hz to 2 kHz, where chords and melody sound) summed over
// the half group of beats before beat k and over the half group from it.
// Listed from the place of the largest change on; empty with fewer than two
// changes measured at every place.
std::vector<double> harmonyChanges(const std::vector<float>& mono22k, const std::vector<double>& beats, int group);
TrebleFrames trebleFrames(const std::vector<float>& mono22k);
// The cosine distance of two pitch-class vectors; none when either is silent.
std::optional<double> chromaDistance(const std::array<double, 12>& a, const std::array<double, 12>& b);
std::vector<double> harmonyChanges(const TrebleFrames& treble, const std::vector<double>& beats, int group);
// The same changes in the order of the beats' places: element k is the
// mean change at beats k, k + group, k + 2 group, ... of the list.
std::vector<double> harmonyByPlace(const TrebleFrames& treble, const std::vector<double>& beats, int group);

// The readings of a pulse. The steps of `analyze` settle on a tempo; its
// relatives (a third, half, two thirds, three halves, double and triple,
// within minReadingBpm ... maxReadingBpm) are other readings of the same
// beats. Each is described by what tells them apart: its place among the
// usual tempi and its periodicity; how its beat and the beat's divisions
// are struck (the full band, and the attacks above the level around them);
// where the bass falls in its beats and bars and how often the bass
// recurs, in beats; how fast the quickest onsets recur, in beats; and how
// the harmony moves from beat to beat and where in bars of two, four and
// eight it changes. A quadratic function of those features scores it; its
// weights were fitted on the tuning parts of the generated corpus
// (scripts/music-corpus.py --readings, bench/tempo_readings.cpp).
enum class ReadingFeature {
    stepsTempo,           // 1 for the steps' own tempo
    octave,               // log2(bpm / 100)
    octaveSquared,
    periodicity,          // the score of the candidate within 3 %, or 0
    fullThirds,           // the weaker third of the beat against the beat (full band)
    fullQuarters,         // the stronger quarter of the beat against the beat
    halfStruck,           // the half of the beat against the twelfths beside it
    bassPeak,             // the beat against the mean over the beat, below 130 Hz
    bassHalf,             // the half of the beat against the beat, below 130 Hz
    bassSecond,           // the second of two beats against the first, below 130 Hz
    bassThird,            // the third of four beats against the first, below 130 Hz
    attackPeak,           // as fullThirds ... on the attacks: the beat against the mean
    attackThirds,
    attackQuarters,
    attackSecond,         // the second of two beats against the first
    harmonyChange,        // the mean distance of one beat's pitch classes from the last's
    harmonySecond,        // harmonyChanges over two beats: the second against the first
    harmonyThird,         // over four: the third against the first
    harmonyFifthOfEight,  // over eight: the fifth against the first
    harmonyLevel,         // the largest change over four, up to harmonyLevelFull, scaled to 1
    bassPeriodInBeats,    // log2 of the bass's recurrence in beats
    tatumInBeats,         // log2 of the quickest onsets' recurrence in beats
    count
};
inline constexpr int readingFeatureCount = int(ReadingFeature::count);
inline constexpr double harmonyLevelFull = 0.1;
inline constexpr double readingFactors[] = {1.0 / 3, 0.5, 2.0 / 3, 1.0, 1.5, 2.0, 3.0};
inline constexpr double minReadingBpm = 40, maxReadingBpm = 240;
struct Reading {
    double bpm = 0;
    std::array<double, readingFeatureCount> features{};
};
// The readings of `bpm` within lo ... hi (and the fixed limits), in the
// order of readingFactors; `cands` are the candidates of env.full.
std::vector<Reading> readings(const Envelopes& env, const TrebleFrames& treble,
                              const std::vector<TempoResult::Candidate>& cands, double bpm, double lo = 0,
                              double hi = 1e9);
double readingScore(const Reading& r);
// What `analyze` weighed last: the steps' tempo and its readings (for
// fitting the weights; empty when there was no pulse).
struct ReadingTrace {
    double stepsBpm = 0;
    std::vector<Reading> readings;
};
std::optional<TempoResult> analyze(const std::vector<float>& mono22k, std::optional<double> hint,
                                   std::optional<std::pair<double, double>> range, ReadingTrace* trace);

// The relation table of alternatives: factor and text, in listing order.
struct Relation {
    double factor;
    const char* relation;
};
const std::vector<Relation>& relations();

std::vector<TempoResult::Alternative> alternatives(double bpm, const std::vector<TempoResult::Candidate>& cands);

// The second candidate's tempo when its ranked value is at least 92 % of
// the first's.
std::optional<double> twin(const std::vector<TempoResult::Candidate>& cands);

struct Drift {
    std::string drift;
    double spreadPct = 0;
};
Drift drift(const std::vector<double>& localTempi, double bpm);

}  // namespace TempoAnalyzer

}  // namespace qm
