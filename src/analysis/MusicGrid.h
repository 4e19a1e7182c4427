// The beat grid of a piece of music: beats, bars and downbeats.
//
// `GridBuilder::build` turns a tempo analysis into a `MusicGrid`: a perfectly
// steady grid when the whole piece holds one tempo (moved onto the audible
// attacks), otherwise the tracked beats, either moved half a beat where the
// bass and kick fall between them, or a third where they stand on a
// shuffle's offbeats; the bar lines on the accented beats;
// and, from `DownbeatDetector::detect`, a confidence for the bar phase and
// the time where a steady groove sets in. The user may impose a tempo and a
// number of beats per bar. Pure computation on the 22 050 Hz mono signal;
// any thread. Total: degenerate input gives the fallback grid (one downbeat
// at 0), never an error.
#pragma once

#include "analysis/TempoAnalyzer.h"

#include <optional>
#include <utility>
#include <vector>

namespace qm {

struct MusicGrid {
    double bpm = 0;
    int beatsPerBar = 4;
    bool steady = false;
    std::vector<double> beats;      // seconds
    std::vector<double> downbeats;  // seconds: the bar starts
    double duration = 0;
    double downbeatConfidence = 0;  // 0 ... 1
    double grooveStart = 0;         // seconds
    double attackShift = 0;         // seconds, -0.04 ... 0.1: from the onsets to the attacks

    // The downbeats, then `duration` when it lies more than 1 ms after the
    // last one; empty without downbeats. Bar b spans [b] to [b + 1].
    std::vector<double> boundaries() const;

    bool operator==(const MusicGrid&) const = default;
};

namespace GridBuilder {

MusicGrid build(const TempoResult& tempo, const std::vector<float>& mono22k, double duration,
                std::optional<double> bpm = std::nullopt, std::optional<int> beatsPerBar = std::nullopt);

// A grid built on a stretch of a file that starts `offset` seconds in, in
// the file's time over its whole `duration`: a steady grid's beats and bar
// lines laid on as build() lays them, tracked beats carried on at the gaps
// they start and end with.
MusicGrid placed(MusicGrid grid, double offset, double duration);

// A steady tempo and phase that fit the whole onset envelope.
struct SteadyFit {
    bool ok = false;
    double period = 0;  // seconds
    double phase = 0;   // seconds
    double score = -1;
};
SteadyFit steadyFit(const std::vector<float>& env, double bpm);

// Offset (seconds) from the steady grid's strong beats to the beginning of
// the attack they share (where their summed loudness over 10 ms has made
// 30 % of its rise to the note's peak), clamped to [-0.04, 0.1].
double attackOffset(const std::vector<float>& mono22k, double period, double phase, const std::vector<float>& env);

// The loudness (RMS) of each beat's span, from it to the next beat: one
// value fewer than `beats`.
std::vector<float> beatLoudness(const std::vector<double>& beats, const std::vector<float>& mono22k);

// The places in the bar (0 ... g - 1) of the music's first beat (the first
// whose loudness reaches 0.3 of the median beat's, a beat a hair before
// the signal's start counted) and of the strongest low accent among the g
// beats from there (read `shift` seconds before each beat, as the accents
// are); nullopt without beats to read.
std::optional<std::pair<int, int>> startPlaces(const std::vector<double>& beats, double shift,
                                               const std::vector<float>& low, const std::vector<float>& mono22k,
                                               int g);

// The index (0 ... group - 1) of the beat whose series carries the most accent.
int downbeatOffset(const std::vector<double>& beats, const std::vector<float>& low, const std::vector<float>& full,
                   int group);

}  // namespace GridBuilder

namespace DownbeatDetector {

struct Result {
    double phase = 0;  // seconds: the first downbeat within the first bar
    double confidence = 0;
    double grooveStart = 0;  // seconds
    bool operator==(const Result&) const = default;
};

Result detect(const std::vector<float>& x, double sampleRate, double bpm, int beatsPerBar);

}  // namespace DownbeatDetector

}  // namespace qm
