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
// (KeyAnalyzer::terms), for fitting their weights. With --edits first,
// each object also holds the file's temp edits as the batch makes them,
// each rendered (its length, where its sound ends, the source times of its
// splices), for judging them against the true bar lines.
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

}  // namespace

int main(int argc, char** argv) {
    using namespace qm;
    int status = 0;
    int first = 1;
    bool evidence = false, floor = true, readings = false, withEdits = false;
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
            if (withEdits && outcome.analysis) out["edits"] = edits(argv[i], *outcome.analysis);
            if (readings && outcome.analysis) {
                TempoAnalyzer::ReadingTrace trace;
                TempoAnalyzer::analyze(outcome.analysis->mono22k, std::nullopt, std::nullopt, &trace);
                out["stepsBpm"] = trace.stepsBpm;
                auto& list = out["readings"] = nlohmann::json::array();
                for (const auto& r : trace.readings)
                    list.push_back({{"bpm", r.bpm}, {"features", r.features}, {"score", TempoAnalyzer::readingScore(r)}});
            }
            if (readings || evidence) {
                const SpectralFrames frames(mono22k());
                if (readings) {
                    auto& list = out["keyTerms"] = nlohmann::json::array();
                    for (const auto& t : KeyAnalyzer::terms(frames)) list.push_back(t);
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
