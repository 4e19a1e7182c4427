/*
 * Turns analysis results, tempo and meter settings, loudness figures, lane scopes and edit plans
 * into the short texts the editor shows. A few helpers instead return a changed value: the toggled
 * lane scope, the toggled targets and the plan length in seconds. Every function works only from
 * its arguments, formats with fmt, and converts through q. No state is kept between calls, so they
 * can be called in any order.
 */
#include "ui/editor/EditorTexts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/core/TimeText.h"

namespace qm::editortext {

namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

QString time(double seconds) { return q(timeText(seconds)); }

// The text is the time, then "  bar.beat" when the analysis has a usable tempo and a downbeat at
// or before the frame. For example, at 120 BPM with downbeats at 0, 2 and 4 s and t = 3.2 s, the
// downbeat found is k = 1 and beats = trunc(1.2 / 0.5) = 2, giving "  2.3". A position before the
// first downbeat shows only the time.
QString position(int64_t frame, double sampleRate, const MusicAnalysis* analysis) {
    const double t = sampleRate > 0 ? static_cast<double>(frame) / sampleRate : 0;
    const QString s = time(t);
    if (!analysis) return s;
    const MusicGrid& g = analysis->grid;
    // Written as !(bpm > 0) so that a NaN tempo is rejected too.
    if (!(g.bpm > 0) || !std::isfinite(g.bpm)) return s;
    const auto& d = g.downbeats;
    // Counts down without letting the unsigned index wrap, so the first match is the last downbeat
    // at or before t.
    for (size_t k = d.size(); k-- > 0;) {
        // The 0.5 ms slack counts a frame that rounds to just before a downbeat as already in that
        // bar.
        if (d[k] > t + 0.0005) continue;
        const double beatLength = 60.0 / g.bpm;
        const double beats = std::trunc((t - d[k]) / beatLength);
        // Far after the last bar line the count would not fit an integer.
        const auto beat = static_cast<int64_t>(std::min(beats + 1, static_cast<double>(std::max(g.beatsPerBar, 1))));
        // The max keeps the beat at 1 or more when t falls inside the slack before the downbeat
        // and a very short beat makes the quotient drop below -1.
        return s + q(fmt::format("  {}.{}", k + 1, std::max<int64_t>(beat, 1)));
    }
    return s;
}

QString docSummary(const EditorModel::Doc& doc) {
    // A zero or negative rate shows 0 seconds instead of dividing by it.
    const double seconds = doc.sampleRate > 0 ? static_cast<double>(doc.frames()) / doc.sampleRate : 0;
    return q(doc.info.summary()) + QStringLiteral(" \u00b7 ") + time(seconds);
}

QString tempoLabel(const MusicGrid& grid) { return q(fmt::format("{:.2f} BPM", grid.bpm)); }

QString twinHelp(double twin) {
    return q(fmt::format("A twin tempo ({:.1f} BPM) scores nearly as well. Turn on the click and listen.", twin));
}

std::vector<TempoItem> tempoCandidates(const TempoResult& tempo, bool expert) {
    std::vector<TempoItem> out;
    // Expert mode lists up to six candidates, otherwise three, and fewer when the result has
    // fewer, in the order the result gives them.
    const size_t n = std::min<size_t>(tempo.candidates.size(), expert ? 6 : 3);
    for (size_t i = 0; i < n; ++i) {
        const auto& c = tempo.candidates[i];
        out.push_back({q(fmt::format("{:.2f} BPM  (score {:.2f})", c.bpm, c.score)), c.bpm});
    }
    return out;
}

std::vector<TempoItem> tempoRelations(const MusicGrid& grid) {
    const double b = grid.bpm;
    // At 120 BPM the rows give 60, 240, 90 and 80.
    const std::pair<const char*, double> rows[] = {
        {"Half time: {:.2f}", b * 0.5},
        {"Double time: {:.2f}", b + b},
        {"Dotted (\u00d73/4): {:.2f}", b * 0.75},
        {"Triplet (\u00d72/3): {:.2f}", (b + b) / 3},
    };
    std::vector<TempoItem> out;
    // The formats come from an array at run time, so fmt::runtime is needed.
    for (const auto& [format, value] : rows) out.push_back({q(fmt::format(fmt::runtime(format), value)), value});
    return out;
}

QString handTempoLabel() { return QStringLiteral("Set tempo"); }
QString enterTempoItem() { return QStringLiteral("Enter Tempo\u2026"); }
// With no meter set, 4 beats per bar is shown.
QString handMeterLabel(std::optional<int> beatsPerBar) { return q(fmt::format("{}/4", beatsPerBar.value_or(4))); }
QString handMeterHelp() { return QStringLiteral("Beats per bar of the grid a tempo set by hand makes"); }

QString meterLabel(const MusicGrid& grid) {
    // A trailing " ~" marks a grid that follows tracked beats.
    return q(fmt::format("{}/4{}", grid.beatsPerBar, grid.steady ? "" : " ~"));
}

QString meterHelp(const MusicGrid& grid) {
    return grid.steady ? QStringLiteral("Steady tempo: the grid is a straight line")
                       : QStringLiteral("Tempo drifts: the grid follows tracked beats");
}

std::vector<std::pair<QString, int>> meterItems() {
    // 6/8 is carried as a grid of 2 beats per bar.
    return {{QStringLiteral("4/4"), 4}, {QStringLiteral("3/4"), 3}, {QStringLiteral("6/8 (2 beats)"), 2}};
}

// Any mode other than "minor" shows as major.
QString keyText(const KeyResult& key) { return q(key.tonic + (key.mode == "minor" ? " minor" : " major")); }

QString keyHelp(const KeyResult& key) {
    // A non-finite confidence shows as 0%, and the clamp keeps the product within the int64_t
    // range; 0.873 shows as 87%.
    const double c = std::isfinite(key.confidence) ? key.confidence : 0;
    const auto percent = static_cast<int64_t>(std::trunc(std::clamp(c, -1e6, 1e6) * 100));
    return q(fmt::format("Key estimate (confidence {}%)", percent));
}

QString loudnessText(const LoudnessResult& l, bool expert) {
    if (expert)
        return q(fmt::format("{:.1f} LUFS \u00b7 ST max {:.1f} \u00b7 TP {:.1f} dBTP", l.integrated, l.shortTermMax,
                             l.truePeak));
    return q(fmt::format("{:.1f} LUFS", l.integrated));
}

QString loudnessHelp(const LoudnessResult& l) {
    // The result's own note, when it has one, replaces the standard description.
    return l.note ? q(*l.note) : QStringLiteral("BS.1770-4 integrated loudness");
}

QString scopeLabel(const std::optional<std::set<int>>& scope) {
    // No set means every lane; otherwise the label gives the count.
    return scope ? q(fmt::format("{} lanes", scope->size())) : QStringLiteral("All lanes");
}

// "All lanes" is treated as an empty set. Toggling from it therefore selects only that lane, and
// removing the last lane returns to "All lanes". For example, {2} toggled with 2 gives nullopt.
std::optional<std::set<int>> toggledScope(const std::optional<std::set<int>>& scope, int lane) {
    std::set<int> s = scope.value_or(std::set<int>{});
    if (!s.erase(lane)) s.insert(lane);
    if (s.empty()) return std::nullopt;
    return s;
}

// The length is the sum of the span lengths at the given rate, or 48000 Hz when the rate is
// missing or not positive, so 96000 frames give 2.0 s. A set cut time replaces the sum.
double planSeconds(const EditPlan& plan, std::optional<double> sampleRate) {
    int64_t frames = 0;
    for (const auto& span : plan.spans) frames += span.end - span.start;
    const double rate = sampleRate && *sampleRate > 0 ? *sampleRate : 48000.0;
    double seconds = static_cast<double>(frames) / rate;
    if (plan.cutAtSec) seconds = *plan.cutAtSec;
    return seconds;
}

QString planLength(const EditPlan& plan, std::optional<double> sampleRate) {
    return q(fmt::format("{:.1f}s", planSeconds(plan, sampleRate)));
}

// Quality is a fraction: 0.874 shows as 87%.
QString planQuality(const EditPlan& plan) { return q(fmt::format("{:.0f}%", plan.quality * 100)); }

// Adding appends and re-sorts so the targets stay ascending. Removing uses exact equality and
// drops every copy.
std::vector<double> toggledTargets(const std::vector<double>& targets, double length, bool on) {
    std::vector<double> out = targets;
    if (on) {
        out.push_back(length);
        std::sort(out.begin(), out.end());
    } else {
        std::erase(out, length);
    }
    return out;
}

// A seamless loop file gets only its own chip. Otherwise bars show 1-based, the loop's end bar as
// stored, so loopStart 4 and loopEnd 12 read "Loop b5–12". The intro chip appears only when
// introEnd is at least 1.
std::vector<Chip> pinChips(const Pins& pins) {
    if (pins.loopFile) return {{QStringLiteral("Seamless loop"), ChipKind::loop}};
    std::vector<Chip> chips;
    if (pins.introEnd >= 1) chips.push_back({q(fmt::format("Intro b1\u2013{}", pins.introEnd)), ChipKind::intro});
    chips.push_back({q(fmt::format("Loop b{}\u2013{}", pins.loopStart + 1, pins.loopEnd)), ChipKind::loop});
    chips.push_back({q(fmt::format("Ending b{}", pins.endingStart + 1)), ChipKind::ending});
    return chips;
}

QString loopCandidateTitle(const LoopCandidate& c) {
    std::string reasons;
    for (size_t i = 0; i < c.reasons.size(); ++i) reasons += (i ? ", " : "") + c.reasons[i];
    // The boundary shows 1-based and the score as a whole percent, followed by the reasons joined
    // with commas.
    return q(fmt::format("b{}  {:.0f}%  {}", c.boundary + 1, c.score * 100, reasons));
}

}  // namespace qm::editortext
