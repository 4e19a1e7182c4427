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

namespace {

using qm::KeyAnalyzer::keyTermCount;
using qm::bench::SoftmaxChoices;
constexpr size_t kTerms = 2 * keyTermCount + 1;  // major's, minor's, being minor

}  // namespace

int main(int argc, char** argv) {
    const auto command = qm::bench::fitCommand(argc, argv);
    if (!command) return 2;
    const double lambda = command->lambda;
    std::vector<SoftmaxChoices> pieces;
    for (const auto& o : command->lines) {
        if (!o.contains("key") || !o["key"].is_number() || !o.contains("keyTerms") || o["keyTerms"].size() != 24)
            continue;
        SoftmaxChoices p;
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
    std::vector<const SoftmaxChoices*> all;
    for (const SoftmaxChoices& p : pieces) all.push_back(&p);
    if (command->cv) {
        int right = 0;
        qm::bench::leaveOnePartOut(all, all, kTerms, lambda,
                                   [&](const std::string& part, const auto& held, const std::vector<double>& w) {
                                       int r = 0;
                                       for (const SoftmaxChoices* p : held)
                                           r += p->right[qm::bench::bestChoice(*p, w)] ? 1 : 0;
                                       std::fprintf(stderr, "%-12s %3zu pieces: %3d keys right\n", part.c_str(),
                                                    held.size(), r);
                                       right += r;
                                   });
        std::fprintf(stderr, "all          %3zu pieces: %3d keys right\n", pieces.size(), right);
    }
    const std::vector<double> w = qm::bench::fitSoftmax(all, kTerms, lambda);
    std::printf("// Written by bench/key_weights.cpp (lambda %g, %zu pieces): the weights\n"
                "// of the keys' score (KeyAnalyzer::score), one per term for major keys\n"
                "// and one for minor ones, and the score of being minor.\n"
                "#pragma once\n\n#include \"analysis/KeyAnalyzer.h\"\n\n"
                "namespace qm::KeyAnalyzer::KeyWeights {\n",
                lambda, all.size());
    qm::bench::printWeights("major", "keyTermCount", w, 0, keyTermCount);
    qm::bench::printWeights("minor", "keyTermCount", w, keyTermCount, 2 * keyTermCount);
    std::printf("inline constexpr double minorBias = %.9g;\n", w[kTerms - 1]);
    std::printf("}  // namespace qm::KeyAnalyzer::KeyWeights\n");
    return 0;
}
