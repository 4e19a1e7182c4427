#include "analysis/MusicAnalysis.h"

#include <cctype>

#include <fmt/format.h>

#include "analysis/Signal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace qm {

std::string MusicAnalysis::summary() const {
    std::string s = fmt::format("{:.2f} BPM {}", grid.bpm, tempo.meter.label);
    if (tempo.twin) s += fmt::format(" (twin {:.1f})", *tempo.twin);
    std::string drift = tempo.drift;
    for (char& c : drift) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s += " \u00b7 " + (grid.steady ? std::string("steady") : drift);
    s += " \u00b7 " + key.tonic + (key.mode == "minor" ? "m" : "");
    s += fmt::format(" \u00b7 {:.1f} LUFS \u00b7 {:.1f} dBTP", loudness.integrated, loudness.truePeak);
    return s;
}

double AnalysisInput::seconds() const { return sampleRate > 0 ? static_cast<double>(frames) / sampleRate : 0; }

namespace {

constexpr double kRate = TempoAnalyzer::analysisRate;

bool tooShort(int channels, int64_t frames, double sampleRate) {
    return channels < 1 || !(sampleRate > 0) ||
           static_cast<double>(frames) <= static_cast<double>(static_cast<long long>(sampleRate));
}

// Channels of opposite polarity (one wired the wrong way round) cancel in
// the fold to mono: the analysis signal is near silence where the channels
// are plainly heard. Loudness sums the channels' powers, so it tells.
// `loudness` is asked only where the fold is that quiet.
constexpr double cancelledFoldLufs = -50;
template <class Measure>
bool foldCancels(const std::vector<float>& mono22k, size_t channels, const Measure& loudness) {
    return channels > 1 && TempoAnalyzer::loudestSecondRms(mono22k) < TempoAnalyzer::quietRms &&
           loudness().integrated > cancelledFoldLufs;
}

// The first `count` channels, over the first `n` samples that every channel
// holds, folded and converted block by block, as read() does it: the same
// signal as Signal::resample of Signal::mono, without a copy of the
// channels' mono at their own rate.
std::vector<float> foldAtAnalysisRate(const std::vector<std::vector<float>>& channels, size_t count, size_t n,
                                      double sampleRate) {
    for (const auto& c : channels) n = std::min(n, c.size());
    Signal::RateConverter converter(sampleRate, kRate, n);
    std::vector<const float*> at(count);
    constexpr size_t kBlock = 16384;
    for (size_t done = 0; done < n; done += kBlock) {
        for (size_t c = 0; c < count; ++c) at[c] = channels[c].data() + done;
        converter.push(at.data(), int(count), std::min(kBlock, n - done));
    }
    return converter.finish();
}

// The tempo a user gave for music in which the analysis found no pulse: the
// beats walked at that tempo over the onsets, their meter, and the onset
// envelopes the grid is fitted to, so that grid, sections and temp edits
// follow the user's tempo. No candidates: none was found.
TempoResult givenTempo(const std::vector<float>& mono22k, double bpm) {
    TempoResult r;
    r.durationSec = static_cast<double>(mono22k.size()) / kRate;
    r.bpm = bpm;
    auto env = TempoAnalyzer::envelopes(mono22k);
    auto tracked = TempoAnalyzer::trackBeats(env.full, {}, bpm);
    r.beats = std::move(tracked.beats);
    r.snappedPct = tracked.snapped * 100;
    r.meter = TempoAnalyzer::meter(r.beats, env.low, env.full);
    r.alternatives = TempoAnalyzer::alternatives(bpm, {});
    if (!r.beats.empty())
        r.firstDownbeat = r.beats[std::min<size_t>(size_t(std::max(r.meter.downbeatOffset, 0)), r.beats.size() - 1)];
    r.envFull = std::move(env.full);
    r.envLow = std::move(env.low);
    r.treble = TempoAnalyzer::trebleFrames(mono22k);
    return r;
}

// The meter as the grid counts it: the grid cuts bars of four where the
// beats pair in twos, and bars of the length given by hand; the edits cut
// those bars, so the label must say them.
TempoResult::Meter meterOfGrid(TempoResult::Meter found, int beatsPerBar) {
    if (beatsPerBar == found.group) return found;
    found.group = beatsPerBar;
    found.label = beatsPerBar == 2   ? "2/4 or cut time"
                  : beatsPerBar == 3 ? "3/4"
                  : beatsPerBar == 4 ? "4/4"
                                     : fmt::format("{}/4", beatsPerBar);
    return found;
}

// A tempo analysis of the stretch that starts `offset` seconds into a
// signal of `samples`, in that signal's time; the envelopes moved to the
// nearest value and filled with silence.
void placeTempo(TempoResult& r, double offset, size_t samples) {
    for (double& t : r.beats) t += offset;
    std::erase_if(r.beats, [](double t) { return t < 0; });
    for (auto& p : r.tempoMap) p.t += offset;
    r.firstDownbeat = std::max(r.firstDownbeat + offset, 0.0);
    const double before = r.durationSec;
    r.durationSec = double(samples) / kRate;
    const long lead = std::lround(offset * TempoAnalyzer::envelopeRate);
    const long trail = std::lround((r.durationSec - before - offset) * TempoAnalyzer::envelopeRate);
    for (auto* env : {&r.envFull, &r.envLow}) {
        if (lead < 0)
            env->erase(env->begin(), env->begin() + std::min(-lead, long(env->size())));
        else
            env->insert(env->begin(), size_t(lead), 0.0f);
        env->resize(size_t(std::max(long(env->size()) + trail, 0L)), 0.0f);
    }
}

// The steps after reading, on the analysis signal of a file of `seconds`;
// `loudness` measures the source's own channels.
template <class Measure>
AnalysisOutcome runOn(std::vector<float> mono22k, double seconds, const Measure& loudness, const std::string& name,
                      std::optional<double> bpm, std::optional<int> beatsPerBar) {
    AnalysisOutcome out;
    // The silence around the music is set aside (or a little made), in
    // place, while the tempo, the grid and the key's frames read it, and
    // put back for the sections and the editor.
    const auto [begin, end] = AnalysisPipeline::soundingSpan(mono22k);
    const size_t samples = mono22k.size();
    const long cut = std::max(begin, 0L), made = std::max(-begin, 0L);
    const std::vector<float> head(mono22k.begin(), mono22k.begin() + cut);
    const std::vector<float> tail(mono22k.begin() + end, mono22k.end());
    mono22k.erase(mono22k.begin() + end, mono22k.end());
    mono22k.erase(mono22k.begin(), mono22k.begin() + cut);
    mono22k.insert(mono22k.begin(), size_t(made), 0.0f);
    const double offset = double(begin) / kRate;

    auto tempo = TempoAnalyzer::analyze(mono22k);
    if (!tempo && bpm && TempoAnalyzer::usableTempo(*bpm)) tempo = givenTempo(mono22k, *bpm);
    if (!tempo) {
        out.skipped = AnalysisSkip::noSteadyPulse;
        return out;
    }
    MusicAnalysis a;
    const double sounding = double(mono22k.size()) / kRate;
    a.grid = GridBuilder::placed(GridBuilder::build(*tempo, mono22k, sounding, bpm, beatsPerBar), offset, seconds);
    tempo->treble = {};  // read by the grid alone: no need to hold it while the key and sections run
    // The key's frames, too, would fall on other notes with the music
    // moved by a pre-roll.
    SpectralFrames frames(mono22k);
    frames.start = offset;
    mono22k.erase(mono22k.begin(), mono22k.begin() + made);
    mono22k.insert(mono22k.begin(), head.begin(), head.end());
    mono22k.insert(mono22k.end(), tail.begin(), tail.end());
    placeTempo(*tempo, offset, samples);
    a.key = KeyAnalyzer::analyze(frames, a.grid.bpm, tempo->score);
    a.loudness = loudness();
    a.structure = Structure::analyze(mono22k, kRate, a.grid, frames, name);
    tempo->meter = meterOfGrid(std::move(tempo->meter), a.grid.beatsPerBar);
    a.tempo = std::move(*tempo);
    a.mono22k = std::move(mono22k);
    a.seconds = seconds;
    out.analysis = std::move(a);
    return out;
}

}  // namespace

// Where the music sounds, in samples of the analysis signal: from
// soundLead before its first attack, to its last sample above a thousandth
// of its loudest second's level (-60 dB). The first attack is where the
// signal first reaches attackShare of its peak over the attackSearch after
// its first sample above that level: a converter's ringing before a note,
// or dither, can rise above -60 dB a few milliseconds early, and the same
// music converted from another rate would be read from another sample.
// The tempo and the grid read their windows and phases from the signal's
// start, and the key its frames, so a file's silent pre-roll or tail would
// move them: the same music with a second of silence before it read at
// another octave or with its bar lines a beat away. They read this stretch
// alone, the first attack always soundLead (1.8 ms) in: where the signal
// holds less before it, the rest is made of silence.
constexpr double soundFloor = 1e-3;
constexpr long soundLead = 40;
constexpr double attackSearch = 0.05, attackShare = 0.1;
std::pair<long, long> AnalysisPipeline::soundingSpan(const std::vector<float>& x) {
    const float floor = float(TempoAnalyzer::loudestSecondRms(x) * soundFloor);
    const auto heard = [floor](float v) { return std::fabs(v) > floor; };
    const auto heardFirst = std::find_if(x.begin(), x.end(), heard);
    if (heardFirst == x.end()) return {0, long(x.size())};
    const auto reach = heardFirst + std::min(long(attackSearch * kRate), long(x.end() - heardFirst));
    float peak = 0;
    for (auto it = heardFirst; it != reach; ++it) peak = std::max(peak, std::fabs(*it));
    const auto first = std::find_if(heardFirst, reach, [&](float v) { return std::fabs(v) >= attackShare * peak; });
    const auto last = std::find_if(x.rbegin(), x.rend(), heard);
    return {long(first - x.begin()) - soundLead, long(x.size()) - long(last - x.rbegin())};
}

AnalysisInput AnalysisPipeline::read(const std::filesystem::path& url, const std::optional<SourceFormat>& source,
                                     bool keepChannels) {
    // One pass over the file: each block is folded to mono and converted to
    // the analysis rate, and measured for loudness, while it is still in the
    // cache, by the very steps the editor runs on the channels it holds, so
    // both get the same analysis. Unless the channels are kept, the memory
    // used is the analysis signal's and a block's.
    std::optional<Signal::RateConverter> converter;
    std::optional<Loudness::Meter> meter;
    const auto block = [&](const Signal::Block& b) {
        if (!converter) {
            converter.emplace(b.sampleRate, kRate, size_t(b.fileFrames));
            meter.emplace(b.sampleRate, b.count, source);
        }
        converter->push(b.channels, b.count, size_t(b.frames));
        meter->push(b.channels, size_t(b.frames));
    };
    AnalysisInput in;
    if (keepChannels) {
        in.audio = Signal::readPlanar(url, block);
        in.channels = int(in.audio.channels.size());
        in.frames = int64_t(in.audio.channels[0].size());
    } else {
        const Signal::StreamedAudio read = Signal::readBlocks(url, block);
        in.audio.sampleRate = read.sampleRate;
        in.audio.damagedFrames = read.damagedFrames;
        in.channels = read.channels;
        in.frames = read.frames;
    }
    in.sampleRate = in.audio.sampleRate;
    if (converter && !tooShort(in.channels, in.frames, in.sampleRate)) {
        in.mono22k = converter->finish();
        in.loudness = meter->finish();
        // Where the fold cancels, the music is read from the first channel.
        if (foldCancels(in.mono22k, size_t(in.channels), [&] { return in.loudness; })) {
            if (keepChannels) {
                in.mono22k = foldAtAnalysisRate(in.audio.channels, 1, size_t(in.frames), in.sampleRate);
            } else {
                Signal::RateConverter first(in.sampleRate, kRate, size_t(in.frames));
                Signal::readBlocks(url, [&](const Signal::Block& b) { first.push(b.channels[0], size_t(b.frames)); });
                in.mono22k = first.finish();
            }
        }
    }
    return in;
}

AnalysisOutcome AnalysisPipeline::run(AnalysisInput&& input, const std::string& name, std::optional<double> bpm,
                                      std::optional<int> beatsPerBar) {
    if (tooShort(input.channels, input.frames, input.sampleRate)) return {std::nullopt, AnalysisSkip::tooShort};
    return runOn(std::move(input.mono22k), input.seconds(), [&] { return input.loudness; }, name, bpm, beatsPerBar);
}

AnalysisOutcome AnalysisPipeline::run(const std::vector<std::vector<float>>& channels, double sampleRate,
                                      const std::optional<SourceFormat>& source, const std::string& name,
                                      std::optional<double> bpm, std::optional<int> beatsPerBar) {
    const int64_t frames = channels.empty() ? 0 : int64_t(channels[0].size());
    if (tooShort(int(channels.size()), frames, sampleRate)) return {std::nullopt, AnalysisSkip::tooShort};
    std::vector<float> mono22k = foldAtAnalysisRate(channels, channels.size(), size_t(frames), sampleRate);
    std::optional<LoudnessResult> loudness;
    const auto measure = [&] {
        if (!loudness) loudness = Loudness::measure(channels, sampleRate, source);
        return *loudness;
    };
    if (foldCancels(mono22k, channels.size(), measure))
        mono22k = foldAtAnalysisRate(channels, 1, size_t(frames), sampleRate);
    return runOn(std::move(mono22k), double(frames) / sampleRate, measure, name, bpm, beatsPerBar);
}

}  // namespace qm
