// Runs the whole music analysis, as the batch temp edits run it (read, mono,
// 22 050 Hz, tempo, grid, key, loudness, structure), on each file named on
// the command line and prints one JSON object per line: tempo, meter, key,
// the grid's bar lines and the time taken on this thread's CPU clock, with a
// plain libsndfile read of the same file beside it as the reading floor (after the analysis,
// so that the first file's is the first analysis of a fresh process, as a
// program opening one file has; --no-floor first leaves it out, so that the
// process's peak memory is the analysis's own). With --evidence first,
// each object also holds what spoke for each key (KeyAnalyzer::evidence), the
// chords found and the summed treble and bass notes, for setting the key's
// weights on a tuning part. With --readings first, each object also holds
// the tempo the analysis's steps settled on and the readings weighed
// against it (TempoAnalyzer::ReadingTrace), and the terms of each key
// (KeyAnalyzer::terms) with its fitted score, for fitting their weights. With --edits first,
// each object also holds the file's temp edits as the batch makes them,
// each rendered (its length, where its sound ends, the source times of its
// splices), for judging them against the true bar lines. With --bars
// first, each object also holds what each place of the grid's bar shows
// (barFeatures), for weighing the bar line's evidence.
// scripts/music-corpus.py drives it over the generated accuracy corpus.
#include "analysis/MusicAnalysis.h"
#include "analysis/Signal.h"
#include "analysis/TempoAnalyzer.h"
#include "edit/TempEditPlanner.h"
#include "edit/TempEditRenderer.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace {

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Decodes the whole file to interleaved floats and nothing more.
double plainSndfileRead(const char* path) {
    const double start = threadCpu();
    SF_INFO info{};
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (!f) return 0;
    std::vector<float> all(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    return threadCpu() - start;
}

// Seconds to the end of the last 50 ms of `ch` that reach -60 dBFS.
double soundEnd(const std::vector<std::vector<float>>& ch, double sr) {
    const auto w = int64_t(sr * 0.05);
    for (auto end = int64_t(ch[0].size()); end >= w; end -= w) {
        double sum = 0;
        for (const auto& c : ch)
            for (int64_t i = end - w; i < end; ++i) sum += double(c[size_t(i)]) * c[size_t(i)];
        if (sum / double(w * int64_t(ch.size())) > 1e-6) return double(end) / sr;
    }
    return 0;
}

// Every temp edit of the file with the batch's options, rendered.
nlohmann::json edits(const char* path, const qm::MusicAnalysis& a) {
    using namespace qm;
    const PlanarAudio audio = Signal::readPlanar(path);
    const double sr = audio.sampleRate;
    const TempEditOptions options;
    std::vector<std::string> unfilled;
    auto plans = nlohmann::json::array();
    for (const auto& plan : TempEditPlanner::plans(a.grid, a.structure, sr, int64_t(audio.channels[0].size()),
                                                   options, &unfilled)) {
        const auto out = TempEditRenderer::render(plan, audio.channels, sr, options);
        auto splices = nlohmann::json::array();
        for (size_t i = 1; i < plan.spans.size(); ++i)
            if (plan.spans[i].start != plan.spans[i - 1].end)
                splices.push_back({double(plan.spans[i - 1].end) / sr, double(plan.spans[i].start) / sr});
        plans.push_back({{"name", plan.name},
                         {"kind", editPlanKind::rawValue(plan.kind)},
                         {"target", plan.targetSec ? nlohmann::json(*plan.targetSec) : nlohmann::json()},
                         {"seconds", double(out[0].size()) / sr},
                         {"soundEnd", soundEnd(out, sr)},
                         {"start", plan.spans.empty() ? 0.0 : double(plan.spans.front().start) / sr},
                         {"splices", splices}});
    }
    return {{"plans", plans}, {"unfilled", unfilled}};
}

// What each place in the bar shows, over the grid's beats: the onset
// envelopes' accents, the harmony's and the bass's changes, the cymbals'
// rise and the loudness of the beat, each a list of beatsPerBar values
// (place 0 is the grid's first beat), for weighing the bar line's evidence.
nlohmann::json barFeatures(const qm::MusicAnalysis& a) {
    using namespace qm;
    const auto& beats = a.grid.beats;
    const int g = a.grid.beatsPerBar;
    if (beats.size() < size_t(4 * g) || g < 1) return nullptr;
    const auto env = TempoAnalyzer::envelopes(a.mono22k);
    const SpectralFrames frames(a.mono22k);
    const double period = beats.size() > 1 ? (beats.back() - beats.front()) / double(beats.size() - 1) : 0.5;
    const double shift = a.grid.attackShift;
    std::map<std::string, std::vector<double>> f;
    std::map<std::string, std::vector<int>> n;
    const auto add = [&](const std::string& name, size_t j, double v) {
        auto& s = f[name];
        auto& c = n[name];
        if (s.empty()) s.assign(size_t(g), 0.0), c.assign(size_t(g), 0);
        s[j % size_t(g)] += v;
        ++c[j % size_t(g)];
    };
    const auto envAt = [&](const std::vector<float>& e, double t) {
        const long i = std::lround(t * TempoAnalyzer::envelopeRate);
        if (e.empty() || i < 1 || i + 1 >= long(e.size())) return -1.0;
        return double(std::max({0.0f, e[size_t(i - 1)], e[size_t(i)], e[size_t(i + 1)]}));
    };
    const auto cosDist = [](const std::vector<float>& x, const std::vector<float>& y) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t q = 0; q < std::min(x.size(), y.size()); ++q) ab += x[q] * y[q], aa += x[q] * x[q], bb += y[q] * y[q];
        return aa > 0 && bb > 0 ? 1 - ab / std::sqrt(aa * bb) : -1.0;
    };
    // The analysis lets its treble frames go once the grid is built.
    const auto trebleF = TempoAnalyzer::trebleFrames(a.mono22k);
    const auto treble = trebleF.perBeat(beats);
    const auto loud = GridBuilder::beatLoudness(beats, a.mono22k);
    for (size_t j = 0; j + 1 < beats.size(); ++j) {
        const double t = beats[j];
        for (const auto& [name, e] : {std::pair<const char*, const std::vector<float>*>{"low", &env.low},
                                      {"full", &env.full},
                                      {"bass", &env.bass}}) {
            const double v = envAt(*e, t - shift);
            if (v >= 0) add(name, j, v);
        }
        if (j >= 1 && j < treble.size()) {
            std::vector<float> x(12), y(12);
            for (size_t q = 0; q < 12; ++q) x[q] = float(treble[j - 1][q]), y[q] = float(treble[j][q]);
            const double d = cosDist(x, y);
            if (d >= 0) add("chord1", j, d);
        }
        if (j >= 1) {
            const auto bassOver = [&](double from, double to) {
                std::vector<float> sum(12, 0.0f);
                for (size_t k = 0; k < frames.bass.size(); ++k) {
                    const double c = double(SpectralFrames::noteHop) * double(k + 1) / TempoAnalyzer::analysisRate;
                    if (c >= from && c < to)
                        for (size_t q = 0; q < 12; ++q) sum[q] += frames.bass[k][q];
                }
                return sum;
            };
            const auto b0 = bassOver(beats[j - 1] - 0.1, t + 0.05);
            const auto b1 = bassOver(t + 0.05, beats[j + 1] + 0.1);
            const double d = cosDist(b0, b1);
            if (d >= 0) add("bassNote", j, d);
            const auto h0 = SpectralFrames::average(frames.bands, t - 0.3 * period, t);
            const auto h1 = SpectralFrames::average(frames.bands, t, t + 0.3 * period);
            if (h0.size() == 7 && h1.size() == 7) {
                add("cymbal", j, std::max(0.0f, h1[6] - h0[6]) + std::max(0.0f, h1[5] - h0[5]));
                add("lowRise", j, std::max(0.0f, h1[1] - h0[1]) + std::max(0.0f, h1[0] - h0[0]));
            }
        }
        add("loud", j, loud[j]);
    }
    f["harmony"] = TempoAnalyzer::harmonyByPlace(trebleF, beats, g);
    // Where the music starts, as the bar line weighs it.
    std::vector<double> start(size_t(g), 0.0), strong(size_t(g), 0.0);
    if (const auto places = GridBuilder::startPlaces(beats, shift, a.tempo.envLow, a.mono22k, g)) {
        start[size_t(places->first)] = strong[size_t(places->second)] = 1;
    }
    f["start"] = start;
    f["startStrong"] = strong;
    n["start"].assign(size_t(g), 1);
    n["startStrong"].assign(size_t(g), 1);
    nlohmann::json out{{"g", g}, {"beats0", beats.front()}, {"period", period}};
    for (auto& [name, v] : f) {
        if (name != "harmony")
            for (size_t k = 0; k < v.size(); ++k) v[k] = n[name][k] ? v[k] / n[name][k] : 0.0;
        out["features"][name] = v;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qm;
    int status = 0;
    int first = 1;
    bool evidence = false, floor = true, readings = false, withEdits = false, bars = false;
    for (; first < argc; ++first) {
        const std::string_view option = argv[first];
        if (option == "--evidence")
            evidence = true;
        else if (option == "--no-floor")
            floor = false;
        else if (option == "--readings")
            readings = true;
        else if (option == "--edits")
            withEdits = true;
        else if (option == "--bars")
            bars = true;
        else
            break;
    }
    for (int i = first; i < argc; ++i) {
        nlohmann::json out{{"file", argv[i]}};
        try {
            const double start = threadCpu();
            AnalysisInput input = AnalysisPipeline::read(argv[i]);
            const double read = threadCpu() - start;
            out["audioSeconds"] = input.seconds();
            const AnalysisOutcome outcome = AnalysisPipeline::run(std::move(input), argv[i]);
            out["cpu"] = threadCpu() - start;
            out["readCpu"] = read;
            if (floor) out["sndfileCpu"] = plainSndfileRead(argv[i]);
            // The analysis signal again, for what is judged outside the timing.
            const auto mono22k = [&] {
                return outcome.analysis ? outcome.analysis->mono22k : AnalysisPipeline::read(argv[i]).mono22k;
            };
            // The stretch of it that the tempo and the key read, as they
            // read it: made once, when first asked for.
            std::optional<std::vector<float>> stretch;
            const auto sounding = [&]() -> const std::vector<float>& {
                if (!stretch) {
                    std::vector<float> x = mono22k();
                    const auto [begin, end] = AnalysisPipeline::soundingSpan(x);
                    x.erase(x.begin() + end, x.end());
                    x.erase(x.begin(), x.begin() + std::max(begin, 0L));
                    x.insert(x.begin(), size_t(std::max(-begin, 0L)), 0.0f);
                    stretch = std::move(x);
                }
                return *stretch;
            };
            if (outcome.analysis) {
                const MusicAnalysis& a = *outcome.analysis;
                out["bpm"] = a.grid.bpm;
                out["tempoScore"] = a.tempo.score;
                out["snapped"] = a.tempo.snappedPct;
                out["meter"] = a.tempo.meter.label;
                out["meterConfidence"] = a.tempo.meter.confidence;
                out["beatsPerBar"] = a.grid.beatsPerBar;
                out["steady"] = a.grid.steady;
                auto& bars = out["downbeats"] = nlohmann::json::array();
                for (const double t : a.grid.downbeats) bars.push_back(std::round(t * 1000) / 1000);
                out["key"] = a.key.tonic;
                out["mode"] = a.key.mode;
                out["keyConfidence"] = a.key.confidence;
                out["summary"] = a.summary();
            } else {
                // No pulse: the key is still judged, alone, for the record.
                out["bpm"] = nullptr;
                const auto key = KeyAnalyzer::analyze(SpectralFrames(mono22k()), 0, 0);
                out["key"] = key.tonic;
                out["mode"] = key.mode;
                out["keyConfidence"] = key.confidence;
            }
            if (bars && outcome.analysis) out["bars"] = barFeatures(*outcome.analysis);
            if (withEdits && outcome.analysis) out["edits"] = edits(argv[i], *outcome.analysis);
            if (readings && outcome.analysis) {
                TempoAnalyzer::ReadingTrace trace;
                TempoAnalyzer::analyze(sounding(), std::nullopt, std::nullopt, &trace);
                out["stepsBpm"] = trace.stepsBpm;
                auto& list = out["readings"] = nlohmann::json::array();
                for (const auto& r : trace.readings)
                    list.push_back({{"bpm", r.bpm}, {"features", r.features}, {"score", TempoAnalyzer::readingScore(r)}});
            }
            if (readings || evidence) {
                const SpectralFrames frames(sounding());
                if (readings) {
                    auto& list = out["keyTerms"] = nlohmann::json::array();
                    auto& scores = out["keyScores"] = nlohmann::json::array();
                    int k = 0;
                    for (const auto& t : KeyAnalyzer::terms(frames)) {
                        list.push_back(t);
                        scores.push_back(KeyAnalyzer::score(t, k++ >= 12));
                    }
                }
                if (evidence) {
                    auto& list = out["evidence"] = nlohmann::json::array();
                    for (const auto& e : KeyAnalyzer::evidence(frames))
                        list.push_back({e.fit, e.bass, e.harmony, e.resolutions});
                    auto& spans = out["chords"] = nlohmann::json::array();
                    for (const auto& c : KeyAnalyzer::chords(frames))
                        spans.push_back({c.root + 12 * int(c.quality), c.seconds});
                    std::vector<double> treble(12), bass(12);
                    for (const auto& f : frames.treble)
                        for (size_t q = 0; q < 12; ++q) treble[q] += f[q];
                    for (const auto& f : frames.bass)
                        for (size_t q = 0; q < 12; ++q) bass[q] += f[q];
                    out["notes"] = {treble, bass};
                }
            }
        } catch (const std::exception& e) {
            out["error"] = e.what();
            status = 1;
        }
        std::puts(out.dump().c_str());
    }
    return status;
}
