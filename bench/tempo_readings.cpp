// Fits the weights of the tempo readings' score (TempoAnalyzer::readingScore)
// on the readings dumped by `scripts/music-corpus.py --readings FILE`: one
// JSON object per line with the piece's tempo ("truth"), its part and the
// readings the analysis weighed ("readings": bpm and features).
//
// The score is linear in the features and in their products two at a time,
// fitted (SoftmaxFit.h) so that in each piece the reading within 4 % of the
// true tempo scores highest. Pieces with no right reading are left out.
//
//   bench_tempo_readings [--lambda L] [--cv] DUMP > src/analysis/TempoReadingWeights.h
//
// --cv first fits once per part with that part left out and prints how many
// pieces of each part the others' weights read right, beside the analysis's
// steps alone.
#include "SoftmaxFit.h"
#include "analysis/TempoAnalyzer.h"

#include <cmath>

namespace {

using qm::TempoAnalyzer::readingFeatureCount;
using qm::bench::SoftmaxChoices;
constexpr size_t kBase = size_t(readingFeatureCount);
constexpr size_t kTerms = kBase + kBase * (kBase + 1) / 2;

struct Piece : SoftmaxChoices {
    size_t steps = 0;  // the reading of the steps' own tempo
};

std::vector<double> termsOf(const std::vector<double>& x) {
    std::vector<double> t(x);
    for (size_t i = 0; i < kBase; ++i)
        for (size_t j = i; j < kBase; ++j) t.push_back(x[i] * x[j]);
    return t;
}

bool anyRight(const Piece& p) {
    for (bool r : p.right)
        if (r) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const auto command = qm::bench::fitCommand(argc, argv);
    if (!command) return 2;
    const double lambda = command->lambda;
    std::vector<Piece> pieces;
    for (const auto& o : command->lines) {
        if (!o.contains("readings") || o["readings"].empty()) continue;
        Piece p;
        p.part = o.value("part", "");
        const double truth = o["truth"], steps = o["stepsBpm"];
        for (const auto& r : o["readings"]) {
            const double bpm = r["bpm"];
            p.terms.push_back(termsOf(r["features"].get<std::vector<double>>()));
            p.right.push_back(std::fabs(bpm - truth) <= 0.04 * truth);
            if (bpm == steps) p.steps = p.terms.size() - 1;
        }
        pieces.push_back(std::move(p));
    }
    std::vector<const SoftmaxChoices*> all, usable;
    for (const Piece& p : pieces) {
        all.push_back(&p);
        if (anyRight(p)) usable.push_back(&p);
    }
    if (command->cv) {
        int right = 0, stepsRight = 0;
        qm::bench::leaveOnePartOut(all, usable, kTerms, lambda,
                                   [&](const std::string& part, const auto& held, const std::vector<double>& w) {
                                       int r = 0, s = 0;
                                       for (const SoftmaxChoices* c : held) {
                                           const auto& p = static_cast<const Piece&>(*c);
                                           r += p.right[qm::bench::bestChoice(p, w, p.steps)] ? 1 : 0;
                                           s += p.right[p.steps] ? 1 : 0;
                                       }
                                       std::fprintf(stderr, "%-12s %3zu pieces: %3d read right (the steps alone %3d)\n",
                                                    part.c_str(), held.size(), r, s);
                                       right += r;
                                       stepsRight += s;
                                   });
        std::fprintf(stderr, "all          %3zu pieces: %3d read right (the steps alone %3d)\n", pieces.size(), right,
                     stepsRight);
    }
    const std::vector<double> w = qm::bench::fitSoftmax(usable, kTerms, lambda);
    std::printf("// Written by bench/tempo_readings.cpp (lambda %g, %zu pieces): the\n"
                "// weights of the readings' score (TempoAnalyzer::readingScore), one per\n"
                "// feature and one per product of two features, i <= j in row order.\n"
                "#pragma once\n\n#include \"analysis/TempoAnalyzer.h\"\n\n"
                "namespace qm::TempoAnalyzer::ReadingWeights {\n",
                lambda, usable.size());
    qm::bench::printWeights("linear", "readingFeatureCount", w, 0, kBase);
    qm::bench::printWeights("quadratic", "readingFeatureCount * (readingFeatureCount + 1) / 2", w, kBase, kTerms);
    std::printf("}  // namespace qm::TempoAnalyzer::ReadingWeights\n");
    return 0;
}
