// Measuring clicks: how far the output steps from one sample to the next
// around a change, against the steps the signal takes by itself, and the
// signals to measure with. Shared by the render tests, the players' and the
// monitor's tests at a stand-in device, and the click benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "support/AudioFiles.h"

namespace qm::test {

// Uncorrelated tones, one per channel at its own frequency (spaced
// geometrically from `lowHz` to `highHz`, at random phases from `seed`),
// each of peak `amplitude`.
Planar tones(int channels, int64_t frames, double amplitude, double rate, double lowHz, double highHz,
             uint64_t seed = 1);

// Uncorrelated pink noise (-3 dB an octave), each channel of RMS `rms`.
Planar pinkNoise(int channels, int64_t frames, double rms, uint64_t seed = 1);

// The largest step in `out` (channels of the same length) within
// [from, to), divided by the largest step the same channel takes by itself
// in the `reference` frames before `from` and after `to` (a channel that is
// silent there counts a tenth of the busiest channel's steps, so that a
// step into a silent channel shows). 1 is a change heard as nothing but the
// signal; a click from silence to full scale is hundreds.
struct ClickRatio {
    double ratio = 0;
    double step = 0;  // the largest step around the change
    double own = 0;   // the reference it was measured against
    int channel = -1;
    int64_t frame = -1;  // where the largest step lies
};
ClickRatio clickRatio(const Planar& out, int64_t from, int64_t to, int64_t reference);

// How a change is heard: rendered block by block by the test itself, or
// live, at a device whose server runs in real time beside the test.
enum class Heard { offline, live };

// Whether this build judges what is heard live. Under a sanitizer the code
// runs several times slower, beside whatever else the machine runs: when a
// change lands, and whether a render kept up, then depend on them in ways a
// rig cannot always see (a reference window that already holds the change
// before it, late, with no cycle missed). Those builds judge races and
// memory; the plain build judges the sound.
bool judgesLiveSound();

// Prints `r` for the change `what`, records it as a property of the test,
// and expects that something was heard around it; expects it heard as
// nothing but the signal (a ratio of at most `limit`) where the build judges
// how it is heard.
void expectClickFree(const ClickRatio& r, const std::string& what, Heard heard, double limit = 1.2);

}  // namespace qm::test
