// Key finding on pieces the analysis was not developed on: one per key from
// composeKeyPiece, rendered at 44.1 kHz through every installed General MIDI
// font and brought to the analysis rate as the pipeline does. Beside the
// analyzer runs the plain key finder it is judged against: the same summed
// chroma correlated with the bare Krumhansl-Kessler profiles.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/KeyAnalyzer.h"
#include "analysis/Signal.h"
#include "support/Music.h"
#include "support/Signals.h"
#include "support/TempDir.h"

using namespace qm;

namespace {

struct Key {
    int tonic = 0;
    bool minor = false;
    bool operator==(const Key&) const = default;
};

std::string name(Key k) { return std::string(KeyAnalyzer::notes[k.tonic]) + (k.minor ? "m" : ""); }

std::optional<SpectralFrames> renderPiece(Key k, const std::filesystem::path& font, const std::filesystem::path& mid) {
    const auto wav = mid.parent_path() / "piece.wav";
    qm::test::writeMidi(mid, qm::test::composeKeyPiece(k.tonic, k.minor));
    if (!qm::test::renderMidi(mid, wav, 44100, font)) return std::nullopt;
    const auto audio = Signal::readPlanar(wav);
    return SpectralFrames(Signal::resample(Signal::mono(audio.channels), audio.sampleRate, 22050));
}

Key analyzerKey(const SpectralFrames& frames) {
    const auto r = KeyAnalyzer::analyze(frames, 0, 0);
    const int tonic = static_cast<int>(std::find(KeyAnalyzer::notes.begin(), KeyAnalyzer::notes.end(), r.tonic) -
                                       KeyAnalyzer::notes.begin());
    return {tonic, r.mode == "minor"};
}

// The textbook finder: the best of the 24 correlations with the bare profiles.
Key plainKey(const std::vector<double>& chroma) {
    Key best;
    double bestC = -2;
    for (int r = 0; r < 12; ++r)
        for (bool minor : {false, true}) {
            const double c = KeyAnalyzer::correlate(chroma, minor ? KeyAnalyzer::minor : KeyAnalyzer::major, r);
            if (c > bestC) bestC = c, best = {r, minor};
        }
    return best;
}

Key plainKey(const SpectralFrames& frames) {
    std::vector<double> chroma(12, 0.0);
    for (const auto& c : frames.chroma)
        for (int i = 0; i < 12; ++i) chroma[i] += c[i];
    return plainKey(chroma);
}

// The same finder on the score: each pitch class weighted by how long it sounds.
Key scoreKey(const qm::test::MidiSong& song) {
    std::vector<double> chroma(12, 0.0);
    for (const auto& n : song.notes)
        if (n.channel != 9) chroma[n.key % 12] += n.length;
    return plainKey(chroma);
}

const char* verdict(Key truth, Key found) {
    if (found == truth) return "exact";
    if (found.minor == truth.minor && found.tonic == (truth.tonic + 7) % 12) return "fifth above";
    if (found.minor == truth.minor && found.tonic == (truth.tonic + 5) % 12) return "fifth below";
    if (found.minor != truth.minor && found.tonic == (truth.tonic + (truth.minor ? 3 : 9)) % 12) return "relative";
    if (found.minor != truth.minor && found.tonic == truth.tonic) return "parallel";
    return "other";
}

}  // namespace

// Pieces that the bare profiles read a fifth up (D minor as A minor, F minor
// as C minor, G# minor as D# minor, A# major as D minor, the relative of its
// dominant), in the font the other rendered tests use.
TEST(KeyCorpus, OvertonesDoNotPullTheKeyAFifthUp) {
    const auto fonts = qm::test::soundFonts();
    if (fonts.empty()) GTEST_SKIP() << "no General MIDI sound font";
    qm::test::TempDir dir;
    for (Key k : {Key{2, true}, Key{5, true}, Key{8, true}, Key{10, false}}) {
        const auto frames = renderPiece(k, fonts.front(), dir / "piece.mid");
        ASSERT_TRUE(frames);
        EXPECT_EQ(name(analyzerKey(*frames)), name(k));
    }
}

// A piece and the same piece cut to end on its V, IV and vi (in minor its
// v, VII and VI) name one key: the key is heard over the whole piece, not
// in its last chord. Before, the cuts ending on V were read a fifth up.
TEST(KeyCorpus, CutsEndingOffTheTonicKeepTheKey) {
    const auto font = qm::test::soundFont();
    if (!font) GTEST_SKIP() << "no General MIDI sound font";
    qm::test::TempDir dir;
    for (Key k : {Key{2, false}, Key{5, false}, Key{10, false}, Key{6, true}}) {
        const auto mid = dir / "piece.mid", wav = dir / "piece.wav";
        qm::test::writeMidi(mid, qm::test::composeKeyPiece(k.tonic, k.minor));
        ASSERT_TRUE(qm::test::renderMidi(mid, wav, 44100, *font));
        const auto audio = Signal::readPlanar(wav);
        const auto mono = Signal::resample(Signal::mono(audio.channels), audio.sampleRate, 22050);
        EXPECT_EQ(name(analyzerKey(SpectralFrames(mono))), name(k)) << "whole piece";
        // The last pass's bars 18, 19 and 20 hold vi, IV and V (VI, VII, v).
        for (int bar : {20, 19, 18}) {
            const auto end = static_cast<std::ptrdiff_t>(qm::test::keyPieceBarEnd(k.tonic, k.minor, bar) * 22050);
            const std::vector<float> cut(mono.begin(), mono.begin() + std::min<std::ptrdiff_t>(end, std::ssize(mono)));
            EXPECT_EQ(name(analyzerKey(SpectralFrames(cut))), name(k)) << "cut after bar " << bar;
        }
    }
}

namespace {

// A loop of four chords (root above the tonic, third, seventh or none), one
// a bar, played three times in a major key: piano chords on the beats with
// their sevenths, a bass on the root and then the fifth, a melody of chord
// tones on 1 and 3 and steps of the scale between. The seconds each bar
// ends at come back in `barEnds`.
struct LoopChord {
    int root, third, seventh;
};
qm::test::MidiSong composeLoop(int tonic, const std::array<LoopChord, 4>& loop, std::vector<double>& barEnds) {
    qm::test::MidiSong s;
    s.bpm = 92;
    constexpr int piano = 0, bass = 1, lead = 2;
    s.programs = {{piano, 0}, {bass, 33}, {lead, 73}};
    static constexpr int major[7] = {0, 2, 4, 5, 7, 9, 11};
    auto place = [](int low, int pc) { return low + (((pc - low) % 12) + 12) % 12; };
    unsigned rng = 12345u + unsigned(tonic);
    auto next = [&] { return (rng = rng * 1664525u + 1013904223u) >> 8; };
    barEnds.clear();
    for (int bar = 0; bar < 12; ++bar) {
        const LoopChord c = loop[size_t(bar % 4)];
        std::vector<int> tones{(tonic + c.root) % 12, (tonic + c.root + c.third) % 12, (tonic + c.root + 7) % 12};
        if (c.seventh) tones.push_back((tonic + c.root + c.seventh) % 12);
        const double t = bar * 4.0;
        for (int q = 0; q < 4; ++q)
            for (int pc : tones) s.notes.push_back({t + q, 0.4, place(55, pc), q == 0 ? 72 : 60, piano});
        s.notes.push_back({t, 1.9, place(36, tones[0]), 96, bass});
        s.notes.push_back({t + 2, 1.9, place(36, tones[2]), 88, bass});
        for (int q = 0; q < 4; ++q) {
            const int pc = q % 2 == 0 ? tones[next() % 3] : (tonic + major[next() % 7]) % 12;
            s.notes.push_back({t + q, 0.9, place(67, pc), q % 2 == 0 ? 80 : 64, lead});
        }
        barEnds.push_back((bar + 1) * 4.0 * 60.0 / s.bpm);
    }
    return s;
}

}  // namespace

// Loops whose chords are those of another key too: ii V7 I vi is iv VII
// III i of the relative minor, I V7/ii ii V7 is VII V i IV of its ii. Only
// the dominant sevenths and the cadences to I tell them. Whole and cut
// after each bar of the last pass, they keep their key. Before, the first
// read as D minor however it was cut, the second as A major or B minor
// when cut after its V7 or its ii.
TEST(KeyCorpus, SecondaryDominantLoopsKeepTheirKey) {
    const auto font = qm::test::soundFont();
    if (!font) GTEST_SKIP() << "no General MIDI sound font";
    qm::test::TempDir dir;
    const std::array<LoopChord, 4> iiV7Ivi{{{2, 3, 0}, {7, 4, 10}, {0, 4, 0}, {9, 3, 0}}};
    const std::array<LoopChord, 4> withVofii{{{0, 4, 0}, {9, 4, 10}, {2, 3, 0}, {7, 4, 10}}};
    for (const auto& [tonic, loop] : {std::pair{5, iiV7Ivi}, std::pair{2, withVofii}}) {
        std::vector<double> barEnds;
        const auto mid = dir / "loop.mid", wav = dir / "loop.wav";
        qm::test::writeMidi(mid, composeLoop(tonic, loop, barEnds));
        ASSERT_TRUE(qm::test::renderMidi(mid, wav, 44100, *font));
        const auto audio = Signal::readPlanar(wav);
        const auto mono = Signal::resample(Signal::mono(audio.channels), audio.sampleRate, 22050);
        for (size_t bar : {11u, 10u, 9u, 8u}) {
            const auto end = static_cast<std::ptrdiff_t>(barEnds[bar] * 22050);
            const std::vector<float> cut(mono.begin(), mono.begin() + std::min<std::ptrdiff_t>(end, std::ssize(mono)));
            EXPECT_EQ(name(analyzerKey(SpectralFrames(cut))), name(Key{tonic, false}))
                << KeyAnalyzer::notes[tonic] << " major, cut after bar " << bar + 1;
        }
    }
}

// Set QM_FULL_CORPUS=1 for the figures of docs/music-analysis-accuracy.md:
// all 24 keys in every installed font, the analyzer beside the plain finder,
// the same finder on the scores' note durations, and the SHA-256 of the 24
// MIDI files (in key order) naming the corpus. It holds them to the record:
// the corpus is the one recorded, the scores' notes name every key, and
// the analyzer names every key in every font, where the plain finder on
// the rendered sound does not.
TEST(KeyCorpus, Figures) {
    if (!std::getenv("QM_FULL_CORPUS")) GTEST_SKIP() << "set QM_FULL_CORPUS=1";
    const auto fonts = qm::test::soundFonts();
    if (fonts.empty()) GTEST_SKIP() << "no General MIDI sound font";
    qm::test::TempDir dir;
    {
        std::ofstream all(dir / "corpus.bin", std::ios::binary);
        for (int minor = 0; minor < 2; ++minor)
            for (int tonic = 0; tonic < 12; ++tonic) {
                qm::test::writeMidi(dir / "one.mid", qm::test::composeKeyPiece(tonic, minor == 1));
                std::ifstream one(dir / "one.mid", std::ios::binary);
                all << one.rdbuf();
            }
    }
    int scoreExact = 0;
    for (int minor = 0; minor < 2; ++minor)
        for (int tonic = 0; tonic < 12; ++tonic)
            scoreExact += scoreKey(qm::test::composeKeyPiece(tonic, minor == 1)) == Key{tonic, minor == 1};
    std::printf("plain correlation of the scores' note durations: %d of 24 exact\n", scoreExact);
    EXPECT_EQ(scoreExact, 24);
    const std::string hashCmd = "sha256sum '" + (dir / "corpus.bin").string() + "'";
    std::string digest;
    if (FILE* p = popen(hashCmd.c_str(), "r")) {
        char buf[65] = {};
        if (std::fread(buf, 1, 64, p) == 64) digest = buf;
        pclose(p);
    }
    std::printf("corpus sha256 %s\n", digest.c_str());
    EXPECT_EQ(digest, "f059707e83506092cf084c86ac57c328e71abf5dd0ad41c41dfac2168a060a16");
    for (const auto& font : fonts) {
        std::map<std::string, int> ours, plain;
        for (int minor = 0; minor < 2; ++minor)
            for (int tonic = 0; tonic < 12; ++tonic) {
                const Key k{tonic, minor == 1};
                const auto frames = renderPiece(k, font, dir / "piece.mid");
                ASSERT_TRUE(frames);
                const Key a = analyzerKey(*frames), b = plainKey(*frames);
                ++ours[verdict(k, a)];
                ++plain[verdict(k, b)];
                std::printf("  %s %-3s analyzer %-3s plain %-3s\n", font.filename().c_str(), name(k).c_str(),
                            name(a).c_str(), name(b).c_str());
            }
        for (const auto& [who, tally] : {std::pair{"analyzer", ours}, std::pair{"plain", plain}}) {
            std::printf("%s %s:", font.filename().c_str(), who);
            for (const auto& [v, n] : tally) std::printf(" %s %d;", v.c_str(), n);
            std::printf("\n");
        }
        EXPECT_EQ(ours["exact"], 24) << font;
        EXPECT_LT(plain["exact"], ours["exact"]) << font;
    }
}
