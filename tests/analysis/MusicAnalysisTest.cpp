#include "analysis/MusicAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "analysis/Signal.h"
#include "support/Music.h"
#include "support/RhythmSignals.h"
#include "support/Signals.h"
#include "support/TempDir.h"

using namespace qm;

TEST(MusicAnalysis, SummaryLine) {
    MusicAnalysis a;
    a.grid.bpm = 120;
    a.grid.steady = true;
    a.tempo.meter.label = "4/4";
    a.key.tonic = "A";
    a.key.mode = "minor";
    a.loudness.integrated = -14.04;
    a.loudness.truePeak = -1.26;
    EXPECT_EQ(a.summary(), "120.00 BPM 4/4 \u00b7 steady \u00b7 Am \u00b7 -14.0 LUFS \u00b7 -1.3 dBTP");

    a.grid.bpm = 87.5;
    a.grid.steady = false;
    a.tempo.meter.label = "3/4";
    a.tempo.twin = 175.02;
    a.tempo.drift = "RUBATO";
    a.key.tonic = "F#";
    a.key.mode = "major";
    EXPECT_EQ(a.summary().rfind("87.50 BPM 3/4 (twin 175.0) \u00b7 rubato \u00b7 F# \u00b7", 0), 0u)
        << a.summary();
    // The steady drift class on an unsteady grid reads "steady"; a meter
    // without a group shows "?".
    a.tempo.drift = "STEADY";
    a.tempo.twin.reset();
    a.tempo.meter.label = "?";
    EXPECT_EQ(a.summary().rfind("87.50 BPM ? \u00b7 steady \u00b7 F# \u00b7", 0), 0u) << a.summary();
}

TEST(MusicAnalysis, PipelineSkipsShortAndPulselessInput) {
    // Exactly one second is not analysed.
    std::vector<float> second(44100, 0.1f);
    auto out = AnalysisPipeline::run({second, second}, 44100, std::nullopt, "a.wav");
    EXPECT_FALSE(out.analysis);
    EXPECT_EQ(out.skipped, AnalysisSkip::tooShort);
    EXPECT_EQ(AnalysisPipeline::run({}, 44100, std::nullopt, "a.wav").skipped, AnalysisSkip::tooShort);
    // Ten seconds of silence have no pulse.
    out = AnalysisPipeline::run({std::vector<float>(441000, 0.0f)}, 44100, std::nullopt, "a.wav");
    EXPECT_FALSE(out.analysis);
    EXPECT_EQ(out.skipped, AnalysisSkip::noSteadyPulse);
}

// Where no pulse is found a tempo given by hand is used, with the bar length
// given: the grid, and the sections on its bars, stand on it.
TEST(MusicAnalysis, AGivenTempoIsUsedWhereNoPulseIsFound) {
    const auto n = test::noise(0.3, 44100 * 40, 21);
    EXPECT_EQ(AnalysisPipeline::run({n, n}, 44100, std::nullopt, "noise.wav", std::nullopt, 3).skipped,
              AnalysisSkip::noSteadyPulse);
    const auto out = AnalysisPipeline::run({n, n}, 44100, std::nullopt, "noise.wav", 90.0, 3);
    ASSERT_TRUE(out.analysis);
    const auto& a = *out.analysis;
    EXPECT_NEAR(a.grid.bpm, 90, 0.6);
    EXPECT_EQ(a.grid.beatsPerBar, 3);
    EXPECT_TRUE(a.tempo.candidates.empty()) << "none was found";
    const auto bars = a.grid.boundaries();
    ASSERT_GE(bars.size(), 19u);  // bars of 2 s
    EXPECT_NEAR((bars[bars.size() - 2] - bars[1]) / double(bars.size() - 3), 2.0, 0.04) << "bars of 3 beats at 90";
    EXPECT_LT(a.structure.pins.loopEnd, int64_t(bars.size()));
    EXPECT_GT(a.structure.pins.loopEnd, a.structure.pins.loopStart);
    EXPECT_FALSE(a.structure.exitCandidates.empty());
}

// Rendered pieces of known form: a 4-bar intro, a body of repeated 8-bar
// phrases, a 4-bar ending and a final hit. The quick run takes one piece;
// set QM_FULL_CORPUS=1 for more tempi and keys with the pins printed.
TEST(MusicAnalysis, RenderedPiecesOfKnownForm) {
    if (!qm::test::soundFont()) GTEST_SKIP() << "no General MIDI sound font";
    const bool full = std::getenv("QM_FULL_CORPUS") != nullptr;
    std::vector<qm::test::SongPlan> plans{{.tonic = 9, .minor = true, .bpm = 120, .bodyBars = 16}};
    if (full) {
        plans.push_back({.tonic = 0, .bpm = 100, .bodyBars = 16, .seed = 2});
        plans.push_back({.tonic = 7, .bpm = 132, .bodyBars = 24, .seed = 3});
        plans.push_back({.tonic = 2, .minor = true, .bpm = 90, .bodyBars = 16, .seed = 4});
        plans.push_back({.tonic = 5, .bpm = 110, .bodyBars = 32, .seed = 5});
        plans.push_back({.tonic = 10, .minor = true, .bpm = 126, .bodyBars = 16, .finalHit = false, .seed = 6});
    }
    qm::test::TempDir dir;
    int pinsExact = 0, loopsFound = 0;
    for (const auto& plan : plans) {
        const auto mid = dir / "song.mid", wav = dir / "song.wav";
        qm::test::writeMidi(mid, qm::test::composeSong(plan));
        ASSERT_TRUE(qm::test::renderMidi(mid, wav, 44100));
        auto audio = Signal::readPlanar(wav);
        // The file ends with the last bar of music, as an edited cue does.
        const auto frames = static_cast<size_t>(qm::test::songBars(plan) * 240.0 / plan.bpm * audio.sampleRate);
        for (auto& c : audio.channels) c.resize(std::min(c.size(), frames));
        auto out = AnalysisPipeline::run(audio.channels, audio.sampleRate, std::nullopt, "song.wav");
        ASSERT_TRUE(out.analysis);
        const auto& a = *out.analysis;
        const auto& p = a.structure.pins;
        const int64_t introEnd = plan.introBars, bodyEnd = plan.introBars + plan.bodyBars;
        const int64_t musicEnd = qm::test::songBars(plan);
        bool loopListed = false;  // the known loop: intro end to body end
        for (const auto& c : a.structure.loopCandidates)
            loopListed = loopListed || (p.loopStart == introEnd && c.boundary == bodyEnd);
        const int64_t hitBar = plan.finalHit ? musicEnd - 1 : musicEnd;
        const bool endingInside = p.endingStart >= bodyEnd && p.endingStart < musicEnd;
        const bool exact = p.introEnd == introEnd && p.musicEnd == musicEnd &&
                           (!plan.finalHit || p.finalHit == hitBar) && endingInside;
        pinsExact += exact;
        loopsFound += loopListed;
        std::printf("  %s: intro %lld/%lld ending %lld/%lld end %lld/%lld hit %lld loop %lld-%lld\n",
                    a.summary().c_str(), (long long)p.introEnd, (long long)introEnd, (long long)p.endingStart,
                    (long long)bodyEnd, (long long)p.musicEnd, (long long)musicEnd, (long long)p.finalHit,
                    (long long)p.loopStart, (long long)p.loopEnd);
        EXPECT_NEAR(a.grid.bpm, plan.bpm, 0.5);
        EXPECT_EQ(a.key.tonic, KeyAnalyzer::notes[plan.tonic]);
        EXPECT_EQ(p.introEnd, introEnd);
        EXPECT_EQ(p.musicEnd, musicEnd);
        if (plan.finalHit) {
            EXPECT_EQ(p.finalHit, hitBar);
        }
        EXPECT_TRUE(endingInside) << p.endingStart;
        EXPECT_TRUE(loopListed);
        EXPECT_FALSE(p.loopFile);
    }
    std::printf("  pieces: %d of %zu with the pins on the known bars, %d with a whole-phrase loop listed\n",
                pinsExact, plans.size(), loopsFound);
}

// Reading for the analysis decodes, folds, converts and measures in one
// pass, and gives exactly what the separate steps give: the channels of
// Signal::readPlanar (when kept), the mono of Signal::mono and
// Signal::resample and the loudness of Loudness::measure, at 44.1 kHz
// (halved), 48 kHz (converted, three channels and two) and 22.05 kHz (kept).
TEST(MusicAnalysis, ReadingInOnePassGivesWhatTheStepsGive) {
    test::TempDir dir;
    for (auto [rate, channels] : {std::pair{44100.0, 3}, {48000.0, 3}, {48000.0, 2}, {22050.0, 3}}) {
        const auto file = dir / "three.wav";
        auto sig = test::staircaseSignal(3, int64_t(rate * 1.5) + 17);
        sig.resize(size_t(channels));
        test::writeAudioFile(file, sig, rate, {.bits = 24});
        const auto planar = Signal::readPlanar(file);
        const auto kept = AnalysisPipeline::read(file, std::nullopt, true);
        EXPECT_EQ(kept.audio.channels, planar.channels) << rate;
        for (const auto& in : {AnalysisPipeline::read(file), kept}) {
            EXPECT_EQ(in.sampleRate, rate);
            EXPECT_EQ(in.channels, channels);
            EXPECT_EQ(in.mono22k, Signal::resample(Signal::mono(planar.channels), rate, 22050)) << rate;
            EXPECT_EQ(in.loudness, Loudness::measure(planar.channels, rate, std::nullopt)) << rate;
            EXPECT_DOUBLE_EQ(in.seconds(), double(sig[0].size()) / rate);
        }
        EXPECT_TRUE(AnalysisPipeline::read(file).audio.channels.empty()) << "not kept unless asked";
    }
    // One second is too short to analyse: no mono is made, and running says so.
    const auto second = dir / "second.wav";
    test::writeAudioFile(second, test::staircaseSignal(2, 44100), 44100, {.bits = 16});
    auto in = AnalysisPipeline::read(second);
    EXPECT_TRUE(in.mono22k.empty());
    EXPECT_EQ(AnalysisPipeline::run(std::move(in), "second.wav").skipped, AnalysisSkip::tooShort);
    // An empty file gives its channels, empty.
    const auto empty = dir / "empty.wav";
    test::writeAudioFile(empty, test::Planar(2), 48000);
    EXPECT_EQ(AnalysisPipeline::read(empty, std::nullopt, true).audio.channels.size(), 2u);
    EXPECT_EQ(AnalysisPipeline::read(empty).channels, 2);
    EXPECT_THROW(AnalysisPipeline::read(dir / "missing.wav"), std::exception);
}

// Music without a drum kit or in a fast three keeps its tempo, its meter
// and its key: drumless ballads at 60 and 140 BPM (at 60 the chords on
// beats 1 and 3 are all the accompaniment), a fast waltz and a slow swung
// piece for keys.
TEST(MusicAnalysis, BalladsWaltzesAndSwungPiecesKeepTempoMeterAndKey) {
    if (!qm::test::soundFont()) GTEST_SKIP() << "no General MIDI sound font";
    using P = qm::test::StylePlan;
    struct Case {
        P plan;
        const char* meter;
        const char* key;
    };
    qm::test::TempDir dir;
    for (const Case& c : {Case{{P::ballad, 60, 2, false}, "4/4", "D"}, Case{{P::ballad, 140, 11, true}, "4/4", "Bm"},
                          Case{{P::waltz, 180, 7, true}, "3/4", "Gm"}, Case{{P::swing, 66, 5, false}, "4/4", "F"}}) {
        const auto mid = dir / "piece.mid", wav = dir / "piece.wav";
        qm::test::writeMidi(mid, qm::test::composeStylePiece(c.plan));
        ASSERT_TRUE(qm::test::renderMidi(mid, wav, 44100));
        const auto out = AnalysisPipeline::run(AnalysisPipeline::read(wav), "piece.wav");
        ASSERT_TRUE(out.analysis) << c.plan.bpm;
        const MusicAnalysis& a = *out.analysis;
        EXPECT_NEAR(a.grid.bpm, c.plan.bpm, 0.04 * c.plan.bpm) << c.key;
        EXPECT_EQ(a.tempo.meter.label, c.meter) << c.key;
        EXPECT_EQ(a.key.tonic + (a.key.mode == "minor" ? "m" : ""), c.key) << c.plan.bpm;
    }
}

// White noise has no pulse: the file is skipped as the records say, not
// given a tempo.
TEST(MusicAnalysis, NoiseIsSkippedForWantOfAPulse) {
    const auto n = test::noise(0.3, 44100 * 8, 21);
    EXPECT_EQ(AnalysisPipeline::run({n, n}, 44100, std::nullopt, "noise.wav").skipped, AnalysisSkip::noSteadyPulse);
}

// A channel wired the wrong way round cancels the other in the fold to
// mono: the music is read from the first channel, by the batch's path
// (streamed or with the channels kept) and the editor's alike, and the
// loudness stays the channels' own.
TEST(MusicAnalysis, ChannelsOfOppositePolarityKeepTheirPulse) {
    const auto piece = test::drumPattern({.bpm = 120, .seconds = 12, .sampleRate = 44100});
    test::Planar stereo{piece.samples, piece.samples};
    for (float& v : stereo[1]) v = -v;
    const auto alone = AnalysisPipeline::run({piece.samples}, 44100, std::nullopt, "a.wav");
    ASSERT_TRUE(alone.analysis);
    test::TempDir dir;
    const auto file = dir / "inverted.wav";
    test::writeAudioFile(file, stereo, 44100, {.bits = 32, .isFloat = true});
    std::vector<AnalysisOutcome> outs;
    for (bool keep : {false, true})
        outs.push_back(AnalysisPipeline::run(AnalysisPipeline::read(file, std::nullopt, keep), "a.wav"));
    outs.push_back(AnalysisPipeline::run(stereo, 44100, std::nullopt, "a.wav"));
    for (const auto& out : outs) {
        ASSERT_TRUE(out.analysis);
        EXPECT_EQ(out.analysis->mono22k, alone.analysis->mono22k);
        EXPECT_EQ(out.analysis->grid.downbeats, alone.analysis->grid.downbeats);
        EXPECT_EQ(out.analysis->loudness, Loudness::measure(stereo, 44100, std::nullopt));
    }
}

// A bounce with a pre-roll and a tail of silence is the same music: the
// same answers, the grid moved by the pre-roll and laid over the silence.
// Before, a second of silence read some pieces at another octave or with
// their bar lines a beat away.
TEST(MusicAnalysis, SilenceAroundTheMusicMovesNothingButTheGrid) {
    const size_t pre = 28682, post = 44100;  // 1.3 s and an odd sample; 2 s
    for (const double endBpm : {0.0, 132.0}) {
        const auto piece = test::drumPattern({.bpm = 116, .endBpm = endBpm, .seconds = 20});
        std::vector<float> padded(pre, 0.0f);
        padded.insert(padded.end(), piece.samples.begin(), piece.samples.end());
        padded.resize(padded.size() + post, 0.0f);
        const auto plain = AnalysisPipeline::run({piece.samples}, 22050, std::nullopt, "a.wav");
        const auto moved = AnalysisPipeline::run({padded}, 22050, std::nullopt, "a.wav");
        ASSERT_TRUE(plain.analysis && moved.analysis);
        const MusicAnalysis &a = *plain.analysis, &b = *moved.analysis;
        const double shift = double(pre) / 22050, duration = double(padded.size()) / 22050;
        EXPECT_EQ(a.grid.steady, endBpm == 0);
        EXPECT_DOUBLE_EQ(b.tempo.bpm, a.tempo.bpm);
        EXPECT_EQ(b.grid.bpm, a.grid.bpm);
        EXPECT_EQ(b.tempo.meter.label, a.tempo.meter.label);
        EXPECT_EQ(b.key, a.key);
        EXPECT_EQ(b.mono22k, padded);
        for (const auto times : {&MusicGrid::beats, &MusicGrid::downbeats}) {
            const auto &was = a.grid.*times, &is = b.grid.*times;
            for (const double t : was)
                EXPECT_TRUE(std::any_of(is.begin(), is.end(), [&](double u) { return std::fabs(u - t - shift) < 1e-9; }))
                    << t << " s, moved, is not in the grid";
            ASSERT_GT(is.size(), was.size());
            const double gap = is[1] - is[0], last = is.back() - is[is.size() - 2];
            EXPECT_LT(is.front(), gap * 1.001) << "the grid starts a step into the pre-roll";
            EXPECT_GT(is.back(), duration - last * 1.001) << "the grid ends a step before the end";
        }
    }
}

namespace {

// Pieces made otherwise than the corpus generator's, four chords a loop
// (I vi IV V), each rendered through every installed font and analysed as
// the batch analyses a file.
constexpr int kLoop[4][2] = {{0, 4}, {9, 3}, {5, 4}, {7, 4}};  // root above the tonic, third

int pitch(int low, int pc) { return low + ((pc - low) % 12 + 12) % 12; }

template <class Check>
void forEachRender(const qm::test::MidiSong& song, const Check& check) {
    qm::test::TempDir dir;
    const auto mid = dir / "piece.mid", wav = dir / "piece.wav";
    qm::test::writeMidi(mid, song);
    for (const auto& font : qm::test::soundFonts()) {
        ASSERT_TRUE(qm::test::renderMidi(mid, wav, 44100, font));
        const auto out = AnalysisPipeline::run(AnalysisPipeline::read(wav), "piece.wav");
        ASSERT_TRUE(out.analysis) << font;
        check(*out.analysis, font.filename().string());
    }
}

}  // namespace

// Bowed strings held from chord to chord on the half bar, a cello held
// through the bar and a violin moving legato on the beats: every note
// swells in, and no beat stands far above the rest. Through FluidR3Mono
// this piece had no steady pulse; its swells and its attacks agree on 80
// BPM and its chords change with those beats.
TEST(MusicAnalysis, LegatoStringsBalladWithoutDrumsHasItsTempo) {
    constexpr int violin[40] = {80, 79, 80, 77, 77, 73, 80, 80, 80, 82, 73, 82, 75, 82, 75, 80, 75, 79, 72, 72,
                                72, 80, 77, 75, 77, 73, 77, 75, 75, 77, 79, 73, 80, 73, 72, 75, 77, 72, 77, 79};
    qm::test::MidiSong song;
    song.bpm = 80;
    song.programs = {{0, 48}, {1, 42}, {2, 40}};
    for (int bar = 0; bar < 10; ++bar) {
        const double t = 4.0 * bar;
        const int root = (8 + kLoop[bar % 4][0]) % 12;
        const int tones[3] = {root, (root + kLoop[bar % 4][1]) % 12, (root + 7) % 12};
        for (int half = 0; half < 2; ++half)
            for (int j = 0; j < 3; ++j) song.notes.push_back({t + 2 * half, 2.02, pitch(55 + 4 * j, tones[j]), half ? 58 : 64, 0});
        song.notes.push_back({t, 4, pitch(36, root), 84, 1});
        for (int b = 0; b < 4; ++b) song.notes.push_back({t + b, 1, violin[4 * bar + b], 72, 2});
    }
    forEachRender(song, [&](const MusicAnalysis& a, const std::string& font) {
        EXPECT_NEAR(a.grid.bpm, 80, 0.04 * 80) << font;
    });
}

// A fast waltz for plucked strings: the bass on the one, chords on two and
// three, a flute above, the chords changing every other bar. The strings
// strike every beat alike, and the bars of four that 157 BPM's beats also
// make read as 4/4 through FluidR3Mono; the chords' changes gather on one
// place of bars of three only.
TEST(MusicAnalysis, FastWaltzIsThreeFourAtItsTempo) {
    qm::test::MidiSong song;
    song.bpm = 157;
    song.programs = {{0, 45}, {1, 45}, {2, 73}};
    for (int bar = 0; bar < 26; ++bar) {
        const double t = 3.0 * bar;
        const int root = (4 + kLoop[bar / 2 % 4][0]) % 12;
        const int tones[3] = {root, (root + kLoop[bar / 2 % 4][1]) % 12, (root + 7) % 12};
        song.notes.push_back({t, 0.9, pitch(36, tones[bar % 2 ? 2 : 0]), 96, 1});
        for (int b : {1, 2})
            for (int pc : tones) song.notes.push_back({t + b, 0.5, pitch(55, pc), 60, 0});
        if (bar % 2 == 0)
            song.notes.push_back({t, 2.9, pitch(72, tones[bar / 2 % 3]), 76, 2});
        else
            for (int b = 0; b < 3; ++b) song.notes.push_back({t + b, 0.9, pitch(72, tones[b]), b ? 66 : 76, 2});
    }
    forEachRender(song, [&](const MusicAnalysis& a, const std::string& font) {
        EXPECT_NEAR(a.grid.bpm, 157, 0.04 * 157) << font;
        EXPECT_EQ(a.tempo.meter.label, "3/4") << font;
        EXPECT_EQ(a.grid.beatsPerBar, 3) << font;
    });
}

// A hymn for piano, bass and a flute that starts on a one-beat pickup: the
// piano strikes every beat alike and the bass sounds on one and three, so
// the accent cannot tell beat one from beat three; the chords change on
// the one only. Its last chord is held two bars and rings out. Every bar
// line falls on the true downbeats, 0.625 s and every 2.5 s after (the
// grids of both fonts put them on beat three; then, the held chord's few
// attacks made the grid a tracked one whose last bar lines came up to
// half a second early).
TEST(MusicAnalysis, BarLinesFallOnTheDownbeatsAfterAPickup) {
    constexpr int loop[8][2] = {{0, 4}, {5, 4}, {7, 4}, {0, 4}, {9, 3}, {2, 3}, {7, 4}, {0, 4}};
    qm::test::MidiSong song;
    song.bpm = 96;
    song.programs = {{0, 0}, {1, 32}, {2, 73}};
    song.notes.push_back({0, 0.9, pitch(67, 7), 74, 2});
    for (int bar = 0; bar < 9; ++bar) {
        const double t = 1 + 4.0 * bar;
        const int root = loop[bar % 8][0];
        const int tones[3] = {root, (root + loop[bar % 8][1]) % 12, (root + 7) % 12};
        for (int b = 0; b < 4; ++b) {
            for (int pc : tones) song.notes.push_back({t + b, 0.8, pitch(55, pc), 64, 0});
            song.notes.push_back({t + b, 0.9, pitch(67, tones[(bar + b) % 3]), 72, 2});
        }
        for (int b : {0, 2}) song.notes.push_back({t + b, 1.9, pitch(36, tones[b ? 2 : 0]), 90, 1});
    }
    for (int pc : {0, 4, 7}) song.notes.push_back({37, 8, pitch(55, pc), 64, 0});
    song.notes.push_back({37, 8, pitch(36, 0), 90, 1});
    song.notes.push_back({37, 8, pitch(72, 0), 72, 2});
    forEachRender(song, [&](const MusicAnalysis& a, const std::string& font) {
        ASSERT_EQ(a.grid.beatsPerBar, 4) << font;
        ASSERT_GE(a.grid.downbeats.size(), 8u) << font;
        for (double d : a.grid.downbeats) {
            const double off = std::remainder(d - 0.625, 2.5);
            EXPECT_LE(std::fabs(off), 0.07) << font << ": a bar line at " << d << " s";
        }
    });
}

// A player who drags the first note: the same plucked note on every beat
// at 120 BPM, no beat louder than another and nothing changing, after
// 0.3 s of silence, the first note 25 ms behind the beat the others keep.
// The music starts on the one, so its first bar starts there, not a beat
// later, whatever else the file holds before it.
TEST(MusicAnalysis, AFirstNotePlayedLateStillStartsTheFirstBar) {
    constexpr double rate = 22050, beat = 0.5, late = 0.025, tau = 2 * std::numbers::pi;
    for (const double lead : {0.3, 0.0}) {
        SCOPED_TRACE(lead);
        std::vector<float> x(size_t((lead + 24.0) * rate), 0.0f);
        for (int k = 0; k < 46; ++k) {
            const auto at = size_t(std::lround((lead + k * beat + (k == 0 ? late : 0.0)) * rate));
            for (size_t t = 0; t < size_t(0.4 * rate) && at + t < x.size(); ++t) {
                const double s = double(t) / rate;
                x[at + t] += float(0.4 * std::exp(-s * 9) * std::sin(tau * 196 * s) +
                                   0.2 * std::exp(-s * 60) * std::sin(tau * 1568 * s));
            }
        }
        const auto out = AnalysisPipeline::run({x}, rate, std::nullopt, "a.wav");
        ASSERT_TRUE(out.analysis);
        const MusicGrid& grid = out.analysis->grid;
        ASSERT_NEAR(grid.bpm, 120, 1);
        ASSERT_GE(grid.downbeats.size(), 5u);
        EXPECT_NEAR(grid.downbeats.front(), lead, 0.03) << "the first bar starts on beat " << 1 +
            std::lround((grid.downbeats.front() - lead) / beat) % grid.beatsPerBar;
    }
}
