/*
 * Finds the structural landmarks of a piece on a bar grid: where the music starts and stops, where
 * the intro ends, where the ending begins, a loop span, and whether the file is itself a loop.
 * analyze drives the work. profile gives the per-bar levels, barFeatures and similarity give a
 * bar-by-bar similarity matrix, novelty turns that matrix into a change curve at each bar
 * boundary, and cook finds time-based cues from a 50 ms envelope. Each candidate boundary gets a
 * weighted score of these cues, and the winners go into Pins, which to_json and from_json carry to
 * and from JSON.
 */
#include "analysis/Structure.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/Signal.h"
#include "audio/JsonFields.h"

namespace qm::Structure {

namespace {

// Truncates toward zero, so 1.5 s at 44100 Hz gives sample 66150.
long sampleAt(double t, double sr) { return static_cast<long>(t * sr); }

// Level of samples [a, b), clipped to the signal; 0 when empty.
float level(const std::vector<float>& x, long a, long b) { return Signal::rms(x, a, b); }

// The vector must not be empty; for an even count this picks the upper middle value, so four
// values give index 2.
float median(std::vector<float> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// d counts bars from a reference boundary. 16 and 0 give 0.2, 12 gives 0.15, 6 gives 0.05 and odd
// counts give nothing.
double metreBonus(int64_t d) {
    if (d % 8 == 0) return 0.2;
    if (d % 4 == 0) return 0.15;
    if (d % 2 == 0) return 0.05;
    return 0.0;
}

// Unit length makes dot() a cosine; near-zero vectors are left unscaled, so silent bars score near
// 0 against everything.
void normalise(std::vector<float>& v) {
    double len = 0;
    for (float a : v) len += static_cast<double>(a) * a;
    len = std::sqrt(len);
    if (len > 1e-9)
        for (float& a : v) a = static_cast<float>(a / len);
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    // Runs only over the shorter of the two lengths.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps negative chars out of tolower, where they would be
    // undefined.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Counts sign changes between neighbouring samples, with zero counted as non-negative, per sample
// of the clipped window: [1, -1, 1, -1] gives 3 / 4 = 0.75.
float windowZcr(const std::vector<float>& x, long a, long b) {
    a = std::max(a, 0L);
    b = std::min(b, static_cast<long>(x.size()));
    if (b - a < 2) return 0.0f;
    long crossings = 0;
    for (long i = a + 1; i < b; ++i)
        if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
    return static_cast<float>(crossings) / static_cast<float>(b - a);
}

BarProfile profile(const std::vector<float>& x, double sr, const std::vector<double>& B) {
    BarProfile p;
    if (B.size() < 2) return p;
    // B holds bar boundaries in seconds, so B.size() - 1 bars.
    const int64_t N = static_cast<int64_t>(B.size()) - 1;
    for (int64_t i = 0; i < N; ++i) p.rms.push_back(level(x, sampleAt(B[i], sr), sampleAt(B[i + 1], sr)));
    auto sorted = p.rms;
    std::sort(sorted.begin(), sorted.end());
    // The active level is the 90th percentile of bar levels: N = 20 picks sorted[18], and N = 5
    // picks sorted[4].
    const float L = sorted[std::min<int64_t>(N - 1, static_cast<int64_t>(0.9 * N))];
    p.activeLevel = L;
    const auto& r = p.rms;

    // Music start: a clear rise over the opening bars, else the first bar
    // that reaches 18 % of the active level.
    std::optional<int64_t> start;
    // Looks only at bars 1 to 8 and gives up once the previous bar is already at 65 % of L. A rise
    // needs at least 1.5 times the previous bar and at least 14.4 % of L.
    for (int64_t m = 1; m < std::min<int64_t>(N, 9); ++m) {
        if (r[m - 1] >= 0.65f * L) break;
        if (r[m] >= std::max(0.8f * (0.18f * L), 1.5f * r[m - 1])) {
            start = m;
            break;
        }
    }
    if (!start) {
        start = 0;
        // Falls back to bar 0 when no bar reaches 18 % of L.
        for (int64_t i = 0; i < N; ++i)
            if (r[i] >= 0.18f * L) {
                start = i;
                break;
            }
    }
    p.musicStartBar = *start;

    // Music end: walk back over the dying bars.
    p.musicEndBar = *start + 1;
    // The first bar from the back judged as music sets the end one bar after it; with none, the
    // end stays at start + 1.
    for (int64_t i = N - 1; i > *start; --i) {
        const float cur = r[i], prev = r[i - 1];
        // The steeper the drop from the previous bar, the louder the bar must be: above 55 % of
        // prev it needs 8 % of L, 50 to 55 % needs 30 %, and a deeper drop needs 60 %.
        const bool music = (cur > 0.55f * prev && cur >= 0.08f * L) ||
                           (cur > 0.5f * prev && cur <= 0.55f * prev && cur >= 0.3f * L) ||
                           (cur <= 0.5f * prev && cur >= 0.6f * L);
        if (music) {
            p.musicEndBar = i + 1;
            break;
        }
    }
    return p;
}

std::vector<BarFeatures> barFeatures(const SpectralFrames& frames, const std::vector<double>& B) {
    std::vector<BarFeatures> out;
    if (B.size() < 2) return out;
    std::vector<std::vector<float>> rmsFrames;
    rmsFrames.reserve(frames.rms.size());
    // Each frame's level is wrapped as a one-value vector so that the same averaging serves it.
    for (float v : frames.rms) rmsFrames.push_back({v});
    for (size_t i = 0; i + 1 < B.size(); ++i) {
        BarFeatures f;
        // Bar times are shifted to be relative to the first spectral frame.
        const double from = B[i] - frames.start, to = B[i + 1] - frames.start;
        f.chroma = SpectralFrames::average(frames.chroma, from, to);
        normalise(f.chroma);
        f.bands = SpectralFrames::average(frames.bands, from, to);
        // log1p squeezes the large band energies before normalising, so loud bands do not swamp
        // the cosine.
        for (float& v : f.bands) v = std::log1p(v);
        normalise(f.bands);
        const auto m = SpectralFrames::average(rmsFrames, from, to);
        // The 1e-6 floor keeps the value finite: silence reads -120 dB.
        f.db = m.empty() ? 0.0f : 20.0f * std::log10(std::max(1e-6f, m[0]));
        out.push_back(std::move(f));
    }
    return out;
}

// The weights add up to 1: two bars with identical non-zero chroma, bands and level score 0.6 +
// 0.25 + 0.15 = 1. The level term falls linearly to 0 at a 12 dB difference.
std::vector<std::vector<double>> similarity(const std::vector<BarFeatures>& f) {
    const size_t n = f.size();
    std::vector<std::vector<double>> s(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            s[i][j] = 0.6 * dot(f[i].chroma, f[j].chroma) + 0.25 * dot(f[i].bands, f[j].bands) +
                      0.15 * std::max(0.0, 1.0 - std::abs(static_cast<double>(f[i].db) - f[j].db) / 12.0);
    return s;
}

// A checkerboard kernel centred on boundary b, between bars b - 1 and b: same-side blocks count
// positive and cross blocks negative. The result has N + 1 entries, and entries 0 and N stay 0.
std::vector<double> novelty(const std::vector<std::vector<double>>& s, int h) {
    const long N = static_cast<long>(s.size());
    std::vector<double> nov(static_cast<size_t>(N + 1), 0.0);
    if (N < 3 || h < 1) return nov;
    const double sigma = 0.6 * h;
    // The + 0.5 centres the Gaussian between bars, so u = -1 and u = 0 weigh the same.
    auto g = [&](int x) { return std::exp(-0.5 * std::pow((x + 0.5) / sigma, 2)); };
    for (long b = 1; b <= N - 1; ++b) {
        double sum = 0, wsum = 0;
        for (int u = -h; u < h; ++u) {
            const long row = b + u;
            if (row < 0 || row >= N) continue;
            for (int v = -h; v < h; ++v) {
                const long col = b + v;
                if (col < 0 || col >= N) continue;
                const double w = g(u) * g(v);
                const double sign = (u < 0) == (v < 0) ? 1.0 : -1.0;
                sum += sign * w * s[row][col];
                wsum += w;
            }
        }
        // Dividing by the weights used keeps edge boundaries comparable; negative contrast counts
        // as no change.
        nov[b] = wsum > 0 ? std::max(0.0, sum / wsum) : 0.0;
    }
    // Here N >= 3, so the range is never empty; the curve is scaled to peak at 1.
    const double top = *std::max_element(nov.begin() + 1, nov.end());
    if (top > 0)
        for (auto& v : nov) v /= top;
    return nov;
}

Cooked cook(const std::vector<float>& x, double sr, std::optional<double>) {
    Cooked c;
    // 50 ms hops: 2205 samples at 44100 Hz. A hop of 0 would divide by zero below.
    long hop = static_cast<long>(0.05 * sr);
    if (hop < 2) hop = 1;
    const long F = static_cast<long>(x.size()) / hop;
    // Needs 11 hops (0.55 s) or it returns no cues.
    if (F < 11) return c;
    std::vector<float> env(F), sm(F);
    for (long k = 0; k < F; ++k) env[k] = level(x, k * hop, (k + 1) * hop);
    // Five-hop moving average, shortened at the edges.
    for (long k = 0; k < F; ++k) {
        const long a = std::max(0L, k - 2), b = std::min(k + 2, F - 1);
        double sum = 0;
        for (long i = a; i <= b; ++i) sum += env[i];
        sm[k] = static_cast<float>(sum / static_cast<double>(b - a + 1));
    }
    const float M = median(sm);
    if (M <= 0) return c;
    // H is the median of the first 40 hops (2 s), the level of the head.
    const float H = median(std::vector<float>(sm.begin(), sm.begin() + std::min(F, 40L)));

    // A body entry is sought only when the head is quiet next to the whole. It is searched from 2
    // s to 60 s and needs 21 of the next 30 hops at or above thr.
    if (H <= 0.75f * M) {
        const float thr = std::max(0.8f * M, 2.0f * H);
        for (long k = 40; k < std::min(F - 30, 1200L); ++k) {
            if (sm[k] < thr) continue;
            int above = 0;
            for (long j = k; j < std::min(k + 30, F); ++j) above += sm[j] >= thr;
            if (above / 30.0 >= 0.7) {
                c.bodyEntry = k * 0.05;
                break;
            }
        }
    }

    const double length = F * 0.05;
    // Only the last 20 s can hold the tail: for 100 s of envelope, kMin = 1600.
    const long kMin = static_cast<long>(std::max(0.0, length - std::min(length, 20.0)) / 0.05);
    // Scans 1 s windows from the end backwards; the first window with 16 quiet hops wins, then it
    // is extended back over hops still under 0.525 M.
    for (long s = F - 21; s >= kMin && s >= 0; --s) {
        int quiet = 0;
        for (long j = s; j < s + 20; ++j) quiet += sm[j] < 0.35f * M;
        if (quiet >= 16) {
            while (s > kMin && sm[s - 1] < 0.525f * M) --s;
            c.tailStart = s * 0.05;
            break;
        }
    }
    return c;
}

// A final hit means the first beat of the last music bar is loud (at least 25 % of L), more than
// 2.2 times its last beat, and at least 1.15 times the bar before.
bool endsOnFinalHit(const std::vector<float>& x, double sr, const std::vector<double>& B,
                    const BarProfile& p, int bpb) {
    const int64_t start = p.musicStartBar, E = p.musicEndBar;
    // Needs at least two music bars and a boundary after bar h, which also keeps h - 1 at or above
    // 0.
    if (!(start < E - 1 && E < static_cast<int64_t>(B.size())) || bpb < 1) return false;
    const int64_t h = E - 1;
    const double t = B[h], beat = (B[h + 1] - t) / bpb;
    const float L = p.activeLevel;
    const float first = level(x, sampleAt(t, sr), sampleAt(t + beat, sr));
    const float last = level(x, sampleAt(t + (bpb - 1) * beat, sr), sampleAt(t + bpb * beat, sr));
    const float before = h - 1 < static_cast<int64_t>(p.rms.size()) ? p.rms[h - 1] : 0.0f;
    return first >= 0.25f * L && 2.2f * last < first && first >= 1.15f * before;
}

StructureResult analyze(const std::vector<float>& mono, double sr, const MusicGrid& grid,
                        const SpectralFrames& frames, const std::string& name) {
    StructureResult res;
    const std::vector<double> B = grid.boundaries();
    const int64_t N = std::max<int64_t>(0, static_cast<int64_t>(B.size()) - 1);
    const int bpb = std::max(1, grid.beatsPerBar);
    // Bar length in seconds: 120 bpm at 4 beats is 2 s, so near() accepts cues within 1 s of a
    // boundary.
    const double bar = grid.bpm > 0 ? 60.0 / grid.bpm * bpb : 0.0;

    res.profile = profile(mono, sr, B);
    const auto& P = res.profile;
    res.similarity = similarity(barFeatures(frames, B));
    const auto& S = res.similarity;
    // Kernel half-width of 2 bars for pieces under 16 bars, 4 otherwise.
    res.novelty = novelty(S, N < 16 ? 2 : 4);
    const auto& nov = res.novelty;
    const Cooked cooked = cook(mono, sr, grid.bpm);
    const int64_t start = P.musicStartBar;
    const float L = P.activeLevel;
    // Held within the grid.
    const int64_t endBar = std::min(std::max(P.musicEndBar, start + 1), N);
    auto rmsAt = [&](int64_t i) { return i >= 0 && i < static_cast<int64_t>(P.rms.size()) ? P.rms[i] : 0.0f; };
    auto novAt = [&](int64_t i) { return i >= 0 && i < static_cast<int64_t>(nov.size()) ? nov[i] : 0.0; };
    auto near = [&](const std::optional<double>& t, int64_t b) {
        return t && b < static_cast<int64_t>(B.size()) && std::abs(*t - B[b]) <= bar / 2;
    };
    Pins& pins = res.pins;
    std::vector<std::string> notes;

    // Silent head.
    bool silentHead = start > 0;
    // Skipped only when every bar before the start is under 5 % of L.
    for (int64_t i = 0; i < start && silentHead; ++i) silentHead = rmsAt(i) < 0.05f * L;
    if (silentHead) {
        pins.startTime = B[start];
        notes.push_back(fmt::format("Skipped {:.1f} s of silent head", pins.startTime));
    }

    // Intro end: a lift in level and a change of material on a metric boundary.
    std::optional<int64_t> intro;
    double bestIntro = 0;
    // Candidate intro ends lie within 16 bars of the start and at least 4 bars before endBar. Lift
    // 0.5, novelty 0.6 and 8 bars in give 0.1 + 0.33 + 0.2 = 0.63, over the 0.45 bar.
    for (int64_t b = start; b < std::min(start + 16, endBar - 4); ++b) {
        const double lift = std::clamp(rmsAt(b + 1) / std::max(rmsAt(b), 1e-6f) - 1.0f, 0.0f, 1.0f);
        double score = 0.2 * lift + 0.55 * novAt(b + 1) + metreBonus(b + 1 - start);
        if (near(cooked.bodyEntry, b + 1)) score += 0.15;
        if (!intro || score > bestIntro) {
            intro = b + 1;
            bestIntro = score;
        }
    }
    int64_t I = start;
    // Below 0.45, the intro end falls back to the music start.
    if (!intro || bestIntro < 0.45)
        notes.push_back("No distinct intro: edits start straight into the body");
    else
        I = *intro;

    // Final hit.
    const int64_t h = P.musicEndBar - 1;
    const bool hit = endsOnFinalHit(mono, sr, B, P, bpb);

    // Ending start.
    std::optional<int64_t> ending;
    double bestEnding = 0;
    // Candidates lie within the last 8 bars of music and at least 4 bars after the intro end; the
    // metre bonus counts bars to endBar.
    for (int64_t e = std::max(endBar - 8, I + 4); e <= endBar - 1; ++e) {
        // The absolute log ratio of neighbouring bar levels, capped at 1.
        const double change = std::min(
            1.0, std::abs(std::log(static_cast<double>(std::max(rmsAt(e), 1e-6f)) / std::max(rmsAt(e - 1), 1e-6f))));
        double score = 0.15 * change + 0.55 * novAt(e) + metreBonus(endBar - e);
        if (near(cooked.tailStart, e)) score += 0.1;
        if (!ending || score > bestEnding) {
            ending = e;
            bestEnding = score;
        }
    }
    int64_t endingAt;
    if (ending && bestEnding >= 0.45) {
        endingAt = *ending;
    } else if (hit) {
        endingAt = h;
        notes.push_back("Ending is a single final hit");
    } else {
        endingAt = std::max(endBar - 2, I + 1);
        notes.push_back("No distinct ending section: using the last 2 bars");
    }
    // Keeps the ending at or before endBar and at least one bar after the intro end.
    const int64_t E = std::max(std::min(endingAt, endBar), I + 1);

    // Fade-out over the last five bars of music.
    if (endBar - start > 7) {
        // Over the last five bars, no bar may rise more than 2 %, and the overall drop must exceed
        // 9 dB.
        const int64_t from = std::max(endBar - 5, start);
        bool rising = false;
        for (int64_t i = from + 1; i < endBar; ++i) rising = rising || rmsAt(i) > 1.02f * rmsAt(i - 1);
        const float firstLevel = rmsAt(from), lastLevel = rmsAt(endBar - 1);
        if (!rising && lastLevel > 0 && 20.0 * std::log10(firstLevel / lastLevel) > 9)
            notes.push_back("Source ends on a fade-out");
    }

    // Loop end: similar material and a clean seam back to the intro end.
    int64_t loopEnd = E;
    if (E - I > 3) {
        const long n = static_cast<long>(S.size());
        auto sim = [&](int64_t i, int64_t j) -> std::optional<double> {
            if (i < 0 || j < 0 || i >= n || j >= n) return std::nullopt;
            return S[i][j];
        };
        double best = 0;
        bool have = false;
        for (int64_t e = I + 4; e <= E; ++e) {
            double total = 0;
            int count = 0;
            // Bar pairs before, at and after the seam; pairs off the matrix are skipped.
            for (auto v : {I > 0 ? sim(I - 1, e - 1) : std::nullopt, sim(I, e), sim(I + 1, e + 1)})
                if (v) {
                    total += *v;
                    ++count;
                }
            double score = count ? 0.45 * total / count : 0.0;
            score += 0.25 * seam(mono, sr, sampleAt(B[e], sr), sampleAt(B[I], sr), L).match;
            const int64_t len = e - I;
            score += len % 8 == 0 ? 0.15 : (len % 4 == 0 ? 0.1 : 0.0);
            if (e == E) score += 0.1;
            score += 0.05 * static_cast<double>(len) / static_cast<double>(E - I);
            if (!have || score > best) {
                have = true;
                best = score;
                loopEnd = e;
            }
        }
    }

    pins.introEnd = I;
    pins.loopStart = I;
    pins.loopEnd = loopEnd;
    pins.endingStart = E;
    pins.musicEnd = endBar;
    // With no hit, the last music bar or E, whichever is later.
    pins.finalHit = hit ? h : std::max(endBar - 1, E);

    // A file that is itself a loop: by name, or loud edge to edge without a
    // final hit.
    const std::string lname = lower(name);
    // A name with "loop" but neither "intro" nor "end".
    const bool loopName = lname.find("loop") != std::string::npos &&
                          lname.find("intro") == std::string::npos &&
                          lname.find("end") == std::string::npos;
    // Head and tail are the first and last 0.25 s; both must be above a quarter of L and within 6
    // dB of each other.
    const long quarter = sampleAt(0.25, sr), n = static_cast<long>(mono.size());
    const float head = level(mono, 0, quarter), tail = level(mono, n - quarter, n);
    const bool edgeToEdge =
        head > 0.25f * L && tail > 0.25f * L &&
        std::abs(20.0 * std::log10(std::max(head, 1e-6f) / std::max(tail, 1e-6f))) < 6;
    // The music must also run to within a bar of the grid's end.
    if (N > 0 && std::max(P.musicEndBar, start + 1) >= N - 1 && (loopName || (edgeToEdge && !hit))) {
        // In from_json field order: start 0, intro and loop start at bar 0, and every later pin at
        // N.
        pins = Pins{0, 0, 0, N, N, N, N, true};
        notes = {"Seamless loop file: no composed ending, so cutdowns end with a 1-bar fade"};
    }
    res.notes = std::move(notes);

    // A piece whose notes stop partway into its last bar leaves the rest of
    // that bar silent; what follows the music rings on from its sound.
    if (!pins.loopFile && pins.musicEnd >= 1 && pins.musicEnd < static_cast<int64_t>(B.size()) && L > 0) {
        // Walks back from the end of the last music bar in 50 ms blocks while each block is under
        // 1 % of L; soundEnd is set only when the sound stops strictly inside that bar.
        const long from = sampleAt(B[pins.musicEnd - 1], sr), to = sampleAt(B[pins.musicEnd], sr);
        const long block = std::max(sampleAt(0.05, sr), 1L);
        long end = to;
        while (end - block >= from && level(mono, end - block, end) < 0.01f * L) end -= block;
        if (end < to && end > from) res.soundEnd = static_cast<double>(end) / sr;
    }

    res.loopCandidates = loopCandidates(mono, sr, B, P, I);
    res.exitCandidates = exitCandidates(mono, sr, B, P, bpb);
    return res;
}

}  // namespace qm::Structure

namespace qm {

void to_json(nlohmann::json& j, const Pins& p) {
    // Key names match those from_json reads.
    j = nlohmann::json{{"startTime", p.startTime},     {"introEnd", p.introEnd},
                       {"loopStart", p.loopStart},     {"loopEnd", p.loopEnd},
                       {"endingStart", p.endingStart}, {"musicEnd", p.musicEnd},
                       {"finalHit", p.finalHit},       {"loopFile", p.loopFile}};
}

void from_json(const nlohmann::json& j, Pins& p) {
    // The reader is given "pins" to name the object it reads.
    const jsonfields::FieldReader r(j, "pins");
    p = Pins{r.number("startTime"),   r.integer("introEnd"), r.integer("loopStart"), r.integer("loopEnd"),
             r.integer("endingStart"), r.integer("musicEnd"), r.integer("finalHit"),  r.boolean("loopFile")};
}

}  // namespace qm
