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

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using qm::TempoAnalyzer::readingFeatureCount;
constexpr size_t kBase = size_t(readingFeatureCount);
constexpr size_t kTerms = kBase + kBase * (kBase + 1) / 2;

struct Piece : qm::bench::SoftmaxChoices {
    std::string part;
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

std::vector<double> fit(const std::vector<const Piece*>& pieces, double lambda) {
    return qm::bench::fitSoftmax({pieces.begin(), pieces.end()}, kTerms, lambda);
}

size_t chosen(const Piece& p, const std::vector<double>& w) {
    size_t best = p.steps;
    double top = 0;
    for (size_t k = 0; k < kTerms; ++k) top += w[k] * p.terms[best][k];
    for (size_t r = 0; r < p.terms.size(); ++r) {
        double s = 0;
        for (size_t k = 0; k < kTerms; ++k) s += w[k] * p.terms[r][k];
        if (r != best && s > top) best = r, top = s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    double lambda = 10;
    bool cv = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lambda" && i + 1 < argc)
            lambda = std::stod(argv[++i]);
        else if (a == "--cv")
            cv = true;
        else
            path = argv[i];
    }
    std::ifstream in(path ? path : "");
    if (!in) {
        std::fprintf(stderr, "usage: %s [--lambda L] [--cv] DUMP\n", argv[0]);
        return 2;
    }
    std::vector<Piece> pieces;
    for (std::string line; std::getline(in, line);) {
        const auto o = nlohmann::json::parse(line);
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
    std::vector<const Piece*> usable;
    for (const Piece& p : pieces)
        if (anyRight(p)) usable.push_back(&p);
    if (cv) {
        std::map<std::string, std::vector<const Piece*>> parts;
        for (const Piece& p : pieces) parts[p.part].push_back(&p);
        int right = 0, stepsRight = 0;
        for (const auto& [part, held] : parts) {
            std::vector<const Piece*> rest;
            for (const Piece* p : usable)
                if (p->part != part) rest.push_back(p);
            const std::vector<double> w = fit(rest, lambda);
            int r = 0, s = 0;
            for (const Piece* p : held) {
                r += p->right[chosen(*p, w)] ? 1 : 0;
                s += p->right[p->steps] ? 1 : 0;
            }
            std::fprintf(stderr, "%-12s %3zu pieces: %3d read right (the steps alone %3d)\n", part.c_str(),
                         held.size(), r, s);
            right += r;
            stepsRight += s;
        }
        std::fprintf(stderr, "all          %3zu pieces: %3d read right (the steps alone %3d)\n", pieces.size(), right,
                     stepsRight);
    }
    const std::vector<double> w = fit(usable, lambda);
    std::printf("// Written by bench/tempo_readings.cpp (lambda %g, %zu pieces): the\n"
                "// weights of the readings' score (TempoAnalyzer::readingScore), one per\n"
                "// feature and one per product of two features, i <= j in row order.\n"
                "#pragma once\n\n#include \"analysis/TempoAnalyzer.h\"\n\n"
                "namespace qm::TempoAnalyzer::ReadingWeights {\n",
                lambda, usable.size());
    const auto print = [&](const char* name, const char* size, size_t from, size_t to) {
        std::printf("inline constexpr std::array<double, %s> %s{", size, name);
        for (size_t k = from; k < to; ++k) std::printf("%s%s%.9g", k == from ? "" : ",", (k - from) % 6 ? " " : "\n    ", w[k]);
        std::printf("};\n");
    };
    print("linear", "readingFeatureCount", 0, kBase);
    print("quadratic", "readingFeatureCount * (readingFeatureCount + 1) / 2", kBase, kTerms);
    std::printf("}  // namespace qm::TempoAnalyzer::ReadingWeights\n");
    return 0;
}
