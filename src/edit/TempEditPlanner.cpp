#include "edit/TempEditPlanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm {

namespace TempEditPlanner {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The bar lines lie where the attacks begin, this many seconds either way.
constexpr double barLinePrecision = 0.05;
constexpr double kJumpPenalty = 0.3;

// Everything a cutdown needs to know about the piece, measured once.
struct Piece {
    std::vector<double> b;  // bar boundaries, seconds
    int64_t N = 0;
    double sr = 0;
    int64_t totalFrames = 0;
    int64_t start = 0;  // music start frame
    Pins pins;
    double barLength = 0;  // body bar length, seconds
    double beat = 0;       // seconds: a body bar over its beats
    bool exactLength = true;

    // Boundary frame F(k), clamped to the file.
    int64_t F(int64_t k) const {
        const int64_t idx = std::clamp<int64_t>(k, 0, N - 1);
        const double f = std::round(sr * b[idx]);
        return static_cast<int64_t>(std::clamp(f, 0.0, static_cast<double>(totalFrames)));
    }
    int64_t frames(double seconds) const { return static_cast<int64_t>(std::floor(sr * seconds)); }

    // The last bar line of the music: the ending's end, or the music end pin
    // past it.
    int64_t endBar() const { return std::max(pins.endingStart, pins.musicEnd); }
    // Where the music ends: its last bar line, or, where the last bar's
    // notes stop partway into it, where its sound dies away, so that what
    // follows rings on from the sound rather than from the bar's silence.
    int64_t soundEnd = 0;  // frames; 0 when not known
    int64_t musicEnd() const {
        const int64_t last = std::min(N - 1, endBar());
        const int64_t bar = F(last);
        return soundEnd > std::max(F(last - 1), F(pins.endingStart)) && soundEnd < bar ? soundEnd : bar;
    }
    // What rings on after the music, at most a second of what the file holds.
    int64_t ringOut() const { return std::min(totalFrames - musicEnd(), frames(1.0)); }
    // Where a backtimed edit ends in the file: the ring-out after the music,
    // or, when exact lengths are off, the whole tail the file has.
    int64_t cutEnd() const { return exactLength ? musicEnd() + ringOut() : totalFrames; }
};

// Appends [a, b), merged into the previous span when that one ends at a.
void appendSpan(std::vector<EditPlan::Span>& spans, int64_t a, int64_t b) {
    if (!spans.empty() && spans.back().end == a)
        spans.back().end = b;
    else
        spans.push_back({a, b});
}

// The boundary whose frame is nearest to `frame`; the earlier one on a tie.
int64_t nearestBoundary(const Piece& p, int64_t frame) {
    int64_t best = 0;
    int64_t bestDist = std::numeric_limits<int64_t>::max();
    for (int64_t k = 0; k < p.N; ++k) {
        const int64_t d = std::abs(p.F(k) - frame);
        if (d < bestDist) {
            best = k;
            bestDist = d;
        }
    }
    return best;
}

// The bars of each span; what plays on after the music's last bar line is
// its ring, never a bar of its own.
std::string spanMap(const Piece& p, const std::vector<EditPlan::Span>& spans) {
    std::string out;
    const int64_t lastBar = std::max<int64_t>(p.endBar(), 1);
    for (const auto& span : spans) {
        const int64_t s = nearestBoundary(p, span.start);
        const bool ring = span.end > p.musicEnd();
        const int64_t e = ring ? lastBar : std::min(nearestBoundary(p, span.end), lastBar);
        if (!out.empty()) out += " ↷ ";
        out += s + 1 < e ? fmt::format("b{}–{}", s + 1, e) : fmt::format("b{}", s + 1);
        if (ring) out += " + ring";
    }
    return out;
}

std::string planName(double target, EditPlan::Kind kind) {
    return label(target) + (kind == EditPlan::Kind::extended ? " extended" : "");
}

// The music's end laid at the target's end: the plan starts as early inside
// the music as the target needs, with a short fade-in where that is not a
// bar line. It plays on to the file's end: the exact length cuts what
// follows the ring-out under a fade rather than stopping the sound dead.
std::optional<EditPlan> backtimed(const Piece& p, double target, EditPlan::Kind kind) {
    const int64_t from = p.cutEnd() - p.frames(target);
    if (from < p.start) return std::nullopt;
    int64_t k = 0;
    while (k + 1 < std::min(p.N, p.endBar()) && p.F(k + 1) <= from) ++k;
    EditPlan plan;
    plan.name = planName(target, kind);
    plan.kind = EditPlan::Kind::backtimed;
    plan.spans = {{from, p.totalFrames}};
    plan.targetSec = target;
    const bool onBarLine = p.F(k) == from;
    plan.map = fmt::format("Backtimed: b{}–b{} + ring-out ({})", k + 1, p.endBar(),
                           onBarLine ? "starts on a downbeat" : fmt::format("starts inside b{}, faded in", k + 1));
    plan.fadeInFrames = static_cast<int64_t>(p.sr * 0.01);
    plan.quality = 1;
    if (p.exactLength) plan.cutAtSec = target;
    return plan;
}

// A path of body bars and the music it makes, intro and ending included.
struct Path {
    detail::SearchResult found;
    int64_t music = 0;  // frames
};

std::optional<EditPlan> cutdown(double target, EditPlan::Kind kind, const Piece& p, const JumpTable& jumps) {
    const int64_t I = p.pins.introEnd, E = p.pins.endingStart;
    const bool loopFile = p.pins.loopFile;

    const int64_t introFrames = std::max<int64_t>(p.F(I) - p.start, 0);
    // A loop file's cutdown plays no ending and ends under its own fade.
    const int64_t endingFrames = loopFile ? 0 : p.musicEnd() - p.F(E);
    const int64_t ring = loopFile ? 0 : p.ringOut(), wanted = p.frames(target), beat = p.frames(p.beat);
    const double L = p.barLength;
    const double budget = (static_cast<double>(wanted - introFrames - endingFrames - ring)) / p.sr;

    if (budget < 0) {
        if (loopFile || p.endBar() == 0) return std::nullopt;
        return backtimed(p, target, kind);
    }

    // The body bars that bring the music nearest the target from below, one
    // bar fewer for bars longer than the mean, and two more: the music must
    // run to within a beat of the target less its ring-out, or past the
    // target by less than a bar, cut there. A degenerate bar length leaves
    // no room for body bars. The search table holds K x positions cells; an
    // absurd target is held to 8 million.
    const double fit = L > 0 ? std::floor((budget * p.sr + static_cast<double>(ring)) / (L * p.sr)) : 0;
    const double maxBars = 8e6 / static_cast<double>(E - I + 1);
    const auto below = static_cast<int64_t>(std::isfinite(fit) ? std::min(fit, maxBars) : 0);
    const int64_t over = wanted - ring + p.frames(L) + beat;  // one bar over the budget, give or take a beat
    const double limit = (L < static_cast<double>(introFrames) / p.sr && I != 0) ? 0.45 : 0.2;
    const bool anyCost = kind == EditPlan::Kind::extended || loopFile;
    const auto bestPath = [&](const JumpTable& table) -> std::optional<Path> {
        std::optional<Path> fits, cut;
        for (int64_t K = std::max<int64_t>(below - 1, 0); K <= below + 2; ++K) {
            auto found = detail::search(K, I, E, table, loopFile);
            if (!found || (!anyCost && found->cost > limit)) continue;
            int64_t music = introFrames + endingFrames;
            for (int64_t k : found->path) music += p.F(k + 1) - p.F(k);
            Path path{std::move(*found), music};
            // Of the paths that fill the target, the one whose music leaves
            // its own ring-out; of those that pass it, the least cut.
            if (music <= wanted && music >= wanted - ring - beat) {
                if (!fits || std::abs(wanted - ring - music) < std::abs(wanted - ring - fits->music))
                    fits = std::move(path);
            } else if (music > wanted && music <= over) {
                if (!cut || music < cut->music) cut = std::move(path);
            }
        }
        return fits ? std::move(fits) : std::move(cut);
    };
    std::optional<Path> best = bestPath(jumps);
    // A body that repeats in long phrases allows only lengths a phrase apart.
    // A cutdown then plays backtimed; a version longer than the music has no
    // such way out and takes the likeliest jumps below the threshold.
    JumpTable relaxed = jumps;
    if (!best && anyCost) {
        relaxed.threshold = -std::numeric_limits<double>::infinity();
        best = bestPath(relaxed);
    }
    const JumpTable& used = best && !std::isfinite(relaxed.threshold) ? relaxed : jumps;
    if (!best) {
        if (anyCost) return std::nullopt;
        return backtimed(p, target, kind);
    }

    EditPlan plan;
    plan.name = planName(target, kind);
    plan.kind = kind;
    plan.targetSec = target;
    std::vector<EditPlan::Span> spans{{p.start, p.F(I)}};
    for (int64_t k : best->found.path) appendSpan(spans, p.F(k), p.F(k + 1));
    // The ending plays to the file's end: the exact length cuts it where the
    // target falls, in the ring-out under a fade, or pads a tail too short.
    // A loop file's cutdown has none.
    if (!loopFile) appendSpan(spans, p.F(E), p.totalFrames);
    std::erase_if(spans, [](const EditPlan::Span& s) { return s.end - s.start < 1; });
    plan.spans = std::move(spans);

    std::vector<double> costs;
    int64_t prev = I - 1;
    for (int64_t k : best->found.path) {
        if (k != prev + 1)
            if (auto c = used.cost(prev + 1, k)) costs.push_back(*c);
        prev = k;
    }
    if (!loopFile) {
        const int64_t after = best->found.path.empty() ? I : best->found.path.back() + 1;
        if (after != E)
            if (auto c = used.cost(after, E)) costs.push_back(*c);
    }
    plan.quality = costs.empty() ? 1.0 : std::max(0.0, 1.0 - *std::max_element(costs.begin(), costs.end()));

    plan.map = spanMap(p, plan.spans);
    if (loopFile) {
        plan.fadeOutFrames = static_cast<int64_t>(p.sr * L);
        plan.map += " · 1-bar fade out";
    }
    if (p.exactLength) plan.cutAtSec = target;
    return plan;
}

}  // namespace

JumpTable::JumpTable(std::vector<std::vector<double>> similarity, const Pins& p)
    : sim(std::move(similarity)), pins(p) {
    const int64_t n = static_cast<int64_t>(sim.size());
    const int64_t lo = std::max<int64_t>(pins.introEnd, 0);
    const int64_t hi = std::min(n, pins.endingStart);
    std::vector<double> values;
    if (hi - lo >= 3) {
        for (int64_t i = lo; i < hi; ++i)
            for (int64_t j = lo; j < hi; ++j)
                if (std::abs(i - j) >= 2 && j < static_cast<int64_t>(sim[i].size())) values.push_back(sim[i][j]);
    }
    std::sort(values.begin(), values.end());
    const double at = values.empty()
                          ? 0.8
                          : values[static_cast<size_t>(static_cast<double>(values.size() - 1) * 0.85)];
    threshold = std::max(at, 0.8);
}

std::optional<double> JumpTable::cost(int64_t i, int64_t j) const {
    const int64_t n = static_cast<int64_t>(sim.size());
    auto at = [&](int64_t r, int64_t c) -> std::optional<double> {
        if (r < 0 || c < 0 || r >= n || c >= static_cast<int64_t>(sim[r].size())) return std::nullopt;
        return sim[r][c];
    };
    if (i == pins.loopEnd && j == pins.loopStart && pins.loopStart < i) {
        const double s = i >= n ? 0.9 : at(i, j).value_or(0.9);
        return std::min(1.0 - s, 0.1);
    }
    double sum = 0;
    int count = 0;
    for (auto v : {at(i, j), at(i - 1, j - 1)}) {
        if (v) {
            sum += *v;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    const double mean = sum / count;
    if (mean < threshold) return std::nullopt;
    return 1.0 - mean;
}

std::string label(double seconds) {
    const auto s = static_cast<int64_t>(std::llround(seconds));
    if (s <= 59) return fmt::format("{}s", s);
    const int64_t m = s / 60, r = s % 60;
    return r == 0 ? fmt::format("{}m00s", m) : fmt::format("{}m{:02d}s", m, r);
}

namespace detail {

std::optional<SearchResult> search(int64_t K, int64_t M0, int64_t M1, const JumpTable& jumps, bool anyEnd) {
    const int64_t P = M1 - M0 + 1;
    if (P < 1 || K < 0) return std::nullopt;
    if (K == 0) {
        if (M0 == M1) return SearchResult{0, {}};
        if (auto c = jumps.cost(M0, M1)) return SearchResult{*c + kJumpPenalty, {}};
        return std::nullopt;
    }

    // Jump edges, each list in ascending target order. A backward jump goes
    // back at least two bars; forward jumps of any size.
    struct Edge {
        int64_t to;
        double weight;
    };
    std::vector<std::vector<Edge>> edges(static_cast<size_t>(P));
    if (M0 != M1) {
        for (int64_t i = M0; i <= M1; ++i)
            for (int64_t j = M0; j < M1; ++j) {
                if (j == i || j == i - 1) continue;
                if (auto c = jumps.cost(i, j)) {
                    const bool onPhrase = (i - M0) % 4 == 0 && (j - M0) % 4 == 0;
                    edges[i - M0].push_back({j, *c + kJumpPenalty - (onPhrase ? 0.05 : 0.0)});
                }
            }
    }

    // D[k][p]: least cost of having played k bars and standing at M0 + p;
    // `from` remembers the position left and the bar played to get there.
    struct Step {
        int64_t from = -1;
        int64_t bar = -1;
    };
    const auto rows = static_cast<size_t>(K + 1), cols = static_cast<size_t>(P);
    std::vector<double> D(rows * cols, kInf);
    std::vector<Step> pred(rows * cols);
    auto cell = [cols](int64_t k, int64_t p) { return static_cast<size_t>(k) * cols + static_cast<size_t>(p); };
    D[cell(0, 0)] = 0;
    for (int64_t k = 0; k < K; ++k) {
        for (int64_t p = 0; p < P; ++p) {
            const double here = D[cell(k, p)];
            if (here == kInf) continue;
            auto offer = [&](int64_t to, double value, int64_t bar) {
                const size_t c = cell(k + 1, to);
                if (value < D[c]) {
                    D[c] = value;
                    pred[c] = {p, bar};
                }
            };
            if (M0 + p < M1) offer(p + 1, here, M0 + p);
            for (const auto& e : edges[p]) offer(e.to + 1 - M0, here + e.weight, e.to);
        }
    }

    double bestCost = D[cell(K, P - 1)];
    int64_t bestPos = P - 1;
    if (M0 != M1) {
        for (int64_t p = 0; p < P - 1; ++p) {
            const double here = D[cell(K, p)];
            if (here == kInf) continue;
            double candidate = kInf;
            if (anyEnd) {
                candidate = here;
            } else if (auto c = jumps.cost(M0 + p, M1)) {
                candidate = here + *c + kJumpPenalty;
            }
            if (candidate < bestCost) {
                bestCost = candidate;
                bestPos = p;
            }
        }
    }
    if (bestCost == kInf) return std::nullopt;

    SearchResult result{bestCost, std::vector<int64_t>(static_cast<size_t>(K))};
    int64_t pos = bestPos;
    for (int64_t k = K; k >= 1; --k) {
        const Step& s = pred[cell(k, pos)];
        if (s.from < 0) return std::nullopt;
        result.path[static_cast<size_t>(k - 1)] = s.bar;
        pos = s.from;
    }
    return result;
}

}  // namespace detail

std::vector<EditPlan> plans(const MusicGrid& grid, const StructureResult& structure, double sampleRate,
                            int64_t totalFrames, const TempEditOptions& options, std::vector<std::string>* unfilled) {
    std::vector<EditPlan> out;
    Piece p;
    p.b = grid.boundaries();
    p.N = static_cast<int64_t>(p.b.size());
    p.sr = sampleRate;
    p.totalFrames = std::max<int64_t>(totalFrames, 0);
    p.pins = structure.pins;
    p.exactLength = options.exactLength;
    if (structure.soundEnd > 0 && std::isfinite(structure.soundEnd))
        p.soundEnd = static_cast<int64_t>(std::llround(sampleRate * structure.soundEnd));
    const Pins& pins = p.pins;
    const int64_t I = pins.introEnd;
    int64_t E = pins.endingStart;
    if (p.N < 3 || I > E) return out;
    // Pins outside the grid or a rate that is no rate cannot be cut by.
    if (I < 0 || E >= p.N || !(sampleRate > 0) || !std::isfinite(sampleRate)) return out;
    // A loop file's cutdowns wrap from its last bar line back to its first.
    // A file that stops short of a whole bar after that line (music cut
    // mid-bar) would wrap a part of a bar early and break the meter: its
    // cutdowns play only the whole bars before it.
    if (pins.loopFile && E == p.N - 1 && E - I >= 2) {
        const double last = p.b[E] - p.b[E - 1], whole = (p.b[E - 1] - p.b[I]) / static_cast<double>(E - 1 - I);
        if (last < whole - barLinePrecision) {
            for (int64_t* pin : {&p.pins.loopEnd, &p.pins.endingStart, &p.pins.musicEnd, &p.pins.finalHit})
                *pin = std::min(*pin, E - 1);
            E = pins.endingStart;
        }
    }

    p.start = std::min<int64_t>(static_cast<int64_t>(std::llround(sampleRate * std::max(pins.startTime, 0.0))),
                                p.totalFrames);
    // Bar and beat as the grid's bar lines lie, not as its tempo reads.
    const double nominalBar = grid.bpm > 0 ? 60.0 / grid.bpm * grid.beatsPerBar : 0;
    p.barLength = E - I >= 1 ? (p.b[E] - p.b[I]) / static_cast<double>(E - I) : nominalBar;
    p.beat = p.barLength / std::max(grid.beatsPerBar, 1);

    const int64_t N = p.N;
    if (pins.loopFile) {
        EditPlan loop;
        loop.name = "Loop";
        loop.kind = EditPlan::Kind::loop;
        loop.spans = {{0, p.totalFrames}};
        loop.map = fmt::format("The whole file ({} bars), wrap guarded", N - 1);
        out.push_back(std::move(loop));
    } else {
        if (p.F(I) - p.start > static_cast<int64_t>(sampleRate * 0.25)) {
            const double firstDownbeat = grid.downbeats.empty() ? 0.0 : grid.downbeats.front();
            EditPlan intro;
            intro.name = "Intro";
            intro.spans = {{p.start, p.F(I)}};
            // The body's downbeat is where it stops: a short fade keeps its
            // sustained notes from ending in a click.
            intro.fadeOutFrames = static_cast<int64_t>(sampleRate * 0.03);
            intro.map = fmt::format("Intro {}b1–b{} · cut on the downbeat of b{}",
                                    firstDownbeat > pins.startTime + 0.05 ? "pickup + " : "", I, I + 1);
            out.push_back(std::move(intro));
        }
        if (pins.loopStart < pins.loopEnd) {
            EditPlan loop;
            loop.name = "Loop";
            loop.kind = EditPlan::Kind::loop;
            loop.spans = {{p.F(pins.loopStart), p.F(pins.loopEnd)}};
            loop.map = fmt::format("Loop b{}–b{} ({} bars), wraps seamlessly", pins.loopStart + 1, pins.loopEnd,
                                   pins.loopEnd - pins.loopStart);
            loop.carryLoopTail = pins.loopEnd >= pins.musicEnd;
            out.push_back(std::move(loop));
        }
        EditPlan ending;
        ending.name = "Ending";
        ending.spans = {{p.F(E), p.totalFrames}};
        ending.map = fmt::format("Ending b{}–b{} + ring-out", E + 1, std::max(E, pins.musicEnd - 1) + 1);
        out.push_back(std::move(ending));
        if (E < pins.finalHit && pins.finalHit < N - 1) {
            EditPlan sting;
            sting.name = "Sting";
            sting.spans = {{p.F(pins.finalHit), p.totalFrames}};
            sting.map = fmt::format("Sting: final hit at b{} + ring-out", pins.finalHit + 1);
            out.push_back(std::move(sting));
        }
    }

    // A cutdown is never longer than the music with its ring-out: it would
    // be that music and silence. A length within the bar lines' precision
    // of the music's (a 30-second cue and its "30s") counts as the music's,
    // its ring-out padded by that little.
    const double music = static_cast<double>(p.musicEnd() + p.ringOut() - p.start) / sampleRate;
    std::vector<std::pair<double, EditPlan::Kind>> requests;
    for (double t : options.targets)
        if (t <= music + barLinePrecision) requests.emplace_back(t, EditPlan::Kind::cutdown);
    if (options.extended && music + barLinePrecision >= 30 && music < *options.extended - p.barLength)
        requests.emplace_back(*options.extended, EditPlan::Kind::extended);
    if (requests.empty()) return out;

    const JumpTable jumps(structure.similarity, pins);
    for (const auto& [target, kind] : requests) {
        if (auto plan = cutdown(target, kind, p, jumps))
            out.push_back(std::move(*plan));
        else if (unfilled)
            unfilled->push_back(fmt::format("No {}: no path of whole bars fills it", planName(target, kind)));
    }
    return out;
}

}  // namespace TempEditPlanner

}  // namespace qm
