/*
 * Turns a list of paths into temp edits. prepare keeps the audio files and fixes each one's output
 * folder up front; run then works through those sources one by one on the calling thread,
 * reporting progress before each. makeOne carries a single source through loading, analysis,
 * planning and writing, and throws whatever stops it; run catches that and sorts each file into
 * written, skipped or failed in one Outcome. startText, progressText and finalText build the
 * message-line texts for the start, each step and the end.
 */
#include "app/shell/BatchTempEdits.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <set>

#include "analysis/MusicAnalysis.h"
#include "analysis/Signal.h"
#include "app/core/CountText.h"
#include "app/core/SettingsStore.h"
#include "app/editor/EditorModel.h"
#include "audio/AudioFileInfo.h"
#include "edit/TempEditExporter.h"
#include "edit/TempEditPlanner.h"
#include "platform/AppError.h"

namespace qm::BatchTempEdits {

namespace fs = std::filesystem;

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An AppError gives its own description; any other exception gives what().
std::string describe(const std::exception& e) {
    if (auto* app = dynamic_cast<const AppError*>(&e)) return app->description();
    return e.what();
}

// What one source came to: its folder when it got edits, else why not.
struct Made {
    // Set only when edits were written; otherwise skipped says why, and tooShort adds to the
    // outcome's count.
    std::optional<fs::path> folder;
    std::string skipped;
    bool tooShort = false;
    std::vector<std::string> unfilled;
};

// For example, 3.24 seconds gives "too short to cut (3.2 s; needs at least two bars)".
std::string tooShortText(double seconds, const std::string& needs) {
    return fmt::format("too short to cut ({:.1f} s; needs at least {})", seconds, needs);
}

// One source from file to folder; throws what stops it.
Made makeOne(const Source& source, uint64_t loadLimitBytes) {
    const AudioFileInfo info = AudioFileInfo::load(source.url);
    // Estimates the decoded size as one float per frame per channel, so 1,000,000 stereo frames
    // come to 8,000,000 bytes. Negative frames count as zero and channels as at least one.
    const double bytes =
        static_cast<double>(std::max<int64_t>(info.frames, 0)) * std::max(info.channels, 1) * sizeof(float);
    if (bytes > static_cast<double>(loadLimitBytes)) throw AppError(0, kTooLarge);

    AnalysisInput input = AnalysisPipeline::read(source.url, info.detected, true);
    const double seconds = input.seconds();
    // The audio is taken out before input is moved into the analysis, and seconds is read before
    // that move.
    const PlanarAudio audio = std::move(input.audio);  // the edits are cut from the channels
    const std::string name = source.url.filename().string();
    AnalysisOutcome outcome = AnalysisPipeline::run(std::move(input), name);
    if (!outcome.analysis) {
        if (outcome.skipped == AnalysisSkip::tooShort) return {{}, tooShortText(seconds, "two bars"), true, {}};
        return {{}, "no steady pulse", false, {}};
    }
    // The analysis signal is done with: the edits are cut from the channels.
    std::vector<float>().swap(outcome.analysis->mono22k);
    const MusicAnalysis& analysis = *outcome.analysis;
    const auto frames = static_cast<int64_t>(audio.channels[0].size());

    TempEditExporter::Job job;
    job.base = source.url.stem().string();
    job.options = options();
    std::vector<std::string> unfilled;
    job.plans = TempEditPlanner::plans(analysis.grid, analysis.structure, audio.sampleRate, frames, job.options,
                                       &unfilled);
    // No bars to cut by: nothing is written, not even notes.
    if (job.plans.empty()) {
        // Two bars in seconds: at 120 bpm with 4 beats per bar, 60/120×4 = 2 s a bar, so 4 s. With
        // no tempo this is 0, and any length then counts as "no bar lines".
        const double bars = 2 * (analysis.grid.bpm > 0 ? 60.0 / analysis.grid.bpm * analysis.grid.beatsPerBar : 0);
        if (seconds >= bars) return {{}, "no bar lines to cut by", false, {}};
        return {{}, tooShortText(seconds, fmt::format("two bars, {:.1f} s", bars)), true, {}};
    }
    job.sampleRate = audio.sampleRate;
    job.header = EditorModel::notesHeader(job.base, source.url, analysis, analysis.structure.pins, unfilled);
    // The detected format and the channel count decide the channel mask and the order in which
    // channels are written.
    auto storage = TempEditExporter::storage(info.detected, static_cast<int>(audio.channels.size()));
    job.mask = storage.mask;
    job.order = std::move(storage.order);
    job.folder = source.folder;
    return {TempEditExporter::write(job, audio.channels).folder, {}, false, std::move(unfilled)};
}

// "1 file", "2 files".
std::string files(size_t n) { return countText(static_cast<int64_t>(n), "file", "files"); }

}  // namespace

TempEditOptions options() {
    TempEditOptions o;
    o.targets = {15, 30, 60, 120};
    o.extended = 180;
    o.exactLength = true;
    o.crossfadeMs = 30;
    return o;
}

// Each file's extension is checked without its dot and in lowercase, so "Take.WAV" passes as
// "wav". The taken set gives files with the same stem that share an edits folder separate folders.
std::vector<Source> prepare(const std::vector<fs::path>& urls, const SettingsStore& settings,
                            std::vector<Said>* leftOut) {
    const auto& extensions = AudioFileInfo::audioExtensions();
    std::vector<Source> sources;
    std::set<fs::path> taken;
    for (const auto& url : urls) {
        std::string ext = url.extension().string();
        // Drops the leading dot.
        if (!ext.empty()) ext.erase(0, 1);
        if (!extensions.contains(lowercase(ext))) {
            // A folder's path may end in a separator: its name is then its parent's.
            const fs::path name = url.has_filename() ? url.filename() : url.parent_path().filename();
            if (leftOut) leftOut->push_back({name.string(), kNotAudio});
            continue;
        }
        const auto folder =
            TempEditExporter::ownFolder(EditorModel::editsFolder(url, settings), url, url.stem().string(), taken);
        taken.insert(folder);
        sources.push_back({url, folder, EditorModel::besideSourceRefused(url, settings)});
    }
    return sources;
}

std::string startText(size_t count) { return fmt::format("Temp edits: analyzing {}\u2026", files(count)); }

// index counts from zero: index 0 of 3 shows "Temp edits 1/3: name".
std::string progressText(size_t index, size_t count, const fs::path& url) {
    return fmt::format("Temp edits {}/{}: {}", index + 1, count, url.filename().string());
}

std::string finalText(const Outcome& o) {
    std::string also;
    for (const auto& s : o.skipped) also += fmt::format("; {} skipped: {}", s.file, s.text);
    for (const auto& s : o.failed) also += fmt::format("; {} failed: {}", s.file, s.text);
    for (const auto& s : o.unfilled) also += fmt::format("; {}: {}", s.file, s.text);
    if (!o.movedTo.empty())
        also += "; sources in read-only folders have their edits in " + o.movedTo.string();
    // "written for" only when nothing was skipped or failed; otherwise it reads, for example,
    // "Temp edits: 2 files written; a.txt skipped: …".
    if (o.skipped.empty() && o.failed.empty()) return "Temp edits written for " + files(o.written.size()) + also;
    return "Temp edits: " + files(o.written.size()) + " written" + also;
}

Outcome run(const std::vector<Source>& sources, uint64_t loadLimitBytes,
            const std::function<void(const std::string&)>& progress) {
    Outcome outcome;
    for (size_t i = 0; i < sources.size(); ++i) {
        const Source& source = sources[i];
        if (progress) progress(progressText(i, sources.size(), source.url));
        const std::string file = source.url.filename().string();
        std::string failure;
        try {
            Made made = makeOne(source, loadLimitBytes);
            if (!made.folder) {
                outcome.skipped.push_back({file, std::move(made.skipped)});
                outcome.tooShort += made.tooShort;
                continue;
            }
            outcome.written.push_back(*made.folder);
            for (auto& line : made.unfilled) outcome.unfilled.push_back({file, std::move(line)});
            // Each read-only source overwrites this, so the last one's parent folder is reported.
            if (source.readOnly) outcome.movedTo = made.folder->parent_path();
            continue;
        } catch (const std::bad_alloc&) {
            // Running out of memory is reported as the file being too large.
            failure = kTooLarge;
        } catch (const std::exception& e) {
            failure = describe(e);
        }
        // A failure without text still gets a reason.
        outcome.failed.push_back({file, failure.empty() ? "it could not be read" : failure});
    }
    return outcome;
}

}  // namespace qm::BatchTempEdits
