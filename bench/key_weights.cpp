// Fits the weights of the keys' score (KeyAnalyzer::score) on the terms
// dumped by `scripts/music-corpus.py --readings FILE`: one JSON object per
// line with the piece's key ("key": tonic + 12 for minor), its part and the
// terms of each of the 24 keys ("keyTerms").
//
// The score is linear in the terms, with weights of their own for major and
// minor keys and a weight for being minor, fitted (SoftmaxFit.h) so that in
// each piece its own key scores highest of the 24.
//
//   bench_key_weights [--lambda L] [--cv] DUMP > src/analysis/KeyWeights.h
//
// --cv first fits once per part with that part left out and prints how many
// pieces of each part the others' weights name the key of.
#include "SoftmaxFit.h"
#include "analysis/KeyAnalyzer.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using qm::KeyAnalyzer::keyTermCount;
constexpr size_t kTerms = 2 * keyTermCount + 1;  // major's, minor's, being minor

struct Piece : qm::bench::SoftmaxChoices {
    std::string part;
};

size_t chosen(const Piece& p, const std::vector<double>& w) {
    size_t best = 0;
    double top = -1e300;
    for (size_t r = 0; r < p.terms.size(); ++r) {
        double s = 0;
        for (size_t k = 0; k < kTerms; ++k) s += w[k] * p.terms[r][k];
        if (s > top) best = r, top = s;
    }
    return best;
}

std::vector<double> fit(const std::vector<const Piece*>& pieces, double lambda) {
    return qm::bench::fitSoftmax({pieces.begin(), pieces.end()}, kTerms, lambda);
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
        if (!o.contains("key") || !o["key"].is_number() || !o.contains("keyTerms") || o["keyTerms"].size() != 24)
            continue;
        Piece p;
        p.part = o.value("part", "");
        const int key = o["key"];
        bool any = false;
        for (size_t k = 0; k < 24; ++k) {
            const auto t = o["keyTerms"][k].get<std::vector<double>>();
            std::vector<double> terms(kTerms, 0);
            const size_t at = k < 12 ? 0 : keyTermCount;
            for (size_t i = 0; i < keyTermCount && i < t.size(); ++i) terms[at + i] = t[i];
            terms[kTerms - 1] = k < 12 ? 0 : 1;
            any = any || t[0] != 0;
            p.terms.push_back(std::move(terms));
            p.right.push_back(int(k) == key);
        }
        if (any) pieces.push_back(std::move(p));
    }
    std::vector<const Piece*> all;
    for (const Piece& p : pieces) all.push_back(&p);
    if (cv) {
        std::map<std::string, std::vector<const Piece*>> parts;
        for (const Piece& p : pieces) parts[p.part].push_back(&p);
        int right = 0;
        for (const auto& [part, held] : parts) {
            std::vector<const Piece*> rest;
            for (const Piece* p : all)
                if (p->part != part) rest.push_back(p);
            const std::vector<double> w = fit(rest, lambda);
            int r = 0;
            for (const Piece* p : held) r += p->right[chosen(*p, w)] ? 1 : 0;
            std::fprintf(stderr, "%-12s %3zu pieces: %3d keys right\n", part.c_str(), held.size(), r);
            right += r;
        }
        std::fprintf(stderr, "all          %3zu pieces: %3d keys right\n", pieces.size(), right);
    }
    const std::vector<double> w = fit(all, lambda);
    std::printf("// Written by bench/key_weights.cpp (lambda %g, %zu pieces): the weights\n"
                "// of the keys' score (KeyAnalyzer::score), one per term for major keys\n"
                "// and one for minor ones, and the score of being minor.\n"
                "#pragma once\n\n#include \"analysis/KeyAnalyzer.h\"\n\n"
                "namespace qm::KeyAnalyzer::KeyWeights {\n",
                lambda, all.size());
    const auto print = [&](const char* name, size_t from) {
        std::printf("inline constexpr std::array<double, keyTermCount> %s{", name);
        for (size_t k = 0; k < keyTermCount; ++k)
            std::printf("%s%s%.9g", k == 0 ? "" : ",", k % 6 ? " " : "\n    ", w[from + k]);
        std::printf("};\n");
    };
    print("major", 0);
    print("minor", keyTermCount);
    std::printf("inline constexpr double minorBias = %.9g;\n", w[kTerms - 1]);
    std::printf("}  // namespace qm::KeyAnalyzer::KeyWeights\n");
    return 0;
}
