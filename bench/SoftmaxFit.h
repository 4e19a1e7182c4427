// A softmax over a set of choices, linear in their terms, fitted so that
// the right choice of each set scores highest: the weights maximise the
// likelihood of the right ones less a penalty of lambda / 2 on the squared
// weights of the standardised terms; Newton's method with its step halved
// where it overshoots, to convergence. The returned weights apply to the
// raw terms (the standardisation folded in). Beside it, what the programs
// that fit such weights share: their command line, the choice the weights
// make, the fit with each part of the corpus left out, the weights printed.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::bench {

struct SoftmaxChoices {
    std::vector<std::vector<double>> terms;  // per choice
    std::vector<bool> right;                 // at least one is right
    std::string part;                        // of the corpus
};

namespace detail {
// Solves A x = b for a symmetric positive definite A (Cholesky), in place.
inline std::vector<double> solve(std::vector<double> A, std::vector<double> b, size_t n) {
    for (size_t j = 0; j < n; ++j) {
        double d = A[j * n + j];
        for (size_t k = 0; k < j; ++k) d -= A[j * n + k] * A[j * n + k];
        d = std::sqrt(d);
        A[j * n + j] = d;
        for (size_t i = j + 1; i < n; ++i) {
            double s = A[i * n + j];
            for (size_t k = 0; k < j; ++k) s -= A[i * n + k] * A[j * n + k];
            A[i * n + j] = s / d;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < i; ++k) b[i] -= A[i * n + k] * b[k];
        b[i] /= A[i * n + i];
    }
    for (size_t i = n; i-- > 0;) {
        for (size_t k = i + 1; k < n; ++k) b[i] -= A[k * n + i] * b[k];
        b[i] /= A[i * n + i];
    }
    return b;
}

}  // namespace detail

inline std::vector<double> fitSoftmax(const std::vector<const SoftmaxChoices*>& pieces, size_t kTerms, double lambda) {
    using detail::solve;
    std::vector<double> mean(kTerms, 0), sd(kTerms, 0);
    double count = 0;
    for (const SoftmaxChoices* p : pieces)
        for (const auto& t : p->terms) {
            for (size_t k = 0; k < kTerms; ++k) mean[k] += t[k];
            ++count;
        }
    for (double& m : mean) m /= count;
    for (const SoftmaxChoices* p : pieces)
        for (const auto& t : p->terms)
            for (size_t k = 0; k < kTerms; ++k) sd[k] += (t[k] - mean[k]) * (t[k] - mean[k]);
    for (double& s : sd) s = std::sqrt(s / count) + 1e-9;

    // The penalised negative log-likelihood of weights on the standardised terms.
    const auto objective = [&](const std::vector<double>& v) {
        double total = 0;
        for (double x : v) total += 0.5 * lambda * x * x;
        for (const SoftmaxChoices* p : pieces) {
            std::vector<double> s(p->terms.size(), 0);
            double top = -1e300, right = 0, rightCount = 0;
            for (size_t r = 0; r < s.size(); ++r) {
                for (size_t k = 0; k < kTerms; ++k) s[r] += v[k] * (p->terms[r][k] - mean[k]) / sd[k];
                top = std::max(top, s[r]);
            }
            double sum = 0;
            for (size_t r = 0; r < s.size(); ++r) {
                sum += std::exp(s[r] - top);
                if (p->right[r]) right += s[r], ++rightCount;
            }
            total += top + std::log(sum) - right / rightCount;
        }
        return total;
    };
    std::vector<double> w(kTerms, 0);
    double current = objective(w);
    for (int iteration = 0; iteration < 50; ++iteration) {
        std::vector<double> g(kTerms, 0), H(kTerms * kTerms, 0);
        for (size_t k = 0; k < kTerms; ++k) {
            g[k] = lambda * w[k];
            H[k * kTerms + k] = lambda;
        }
        for (const SoftmaxChoices* p : pieces) {
            const size_t m = p->terms.size();
            std::vector<std::vector<double>> z(m, std::vector<double>(kTerms));
            std::vector<double> s(m, 0);
            double top = -1e300;
            for (size_t r = 0; r < m; ++r) {
                for (size_t k = 0; k < kTerms; ++k) {
                    z[r][k] = (p->terms[r][k] - mean[k]) / sd[k];
                    s[r] += w[k] * z[r][k];
                }
                top = std::max(top, s[r]);
            }
            double total = 0, rightCount = 0;
            for (size_t r = 0; r < m; ++r) {
                s[r] = std::exp(s[r] - top);
                total += s[r];
                rightCount += p->right[r] ? 1 : 0;
            }
            std::vector<double> expected(kTerms, 0);
            for (size_t r = 0; r < m; ++r) {
                const double prob = s[r] / total, target = p->right[r] ? 1 / rightCount : 0;
                for (size_t k = 0; k < kTerms; ++k) {
                    g[k] += (prob - target) * z[r][k];
                    expected[k] += prob * z[r][k];
                }
            }
            for (size_t r = 0; r < m; ++r) {
                const double prob = s[r] / total;
                for (size_t i = 0; i < kTerms; ++i) {
                    const double zi = prob * z[r][i];
                    for (size_t j = 0; j <= i; ++j) H[i * kTerms + j] += zi * z[r][j];
                }
            }
            for (size_t i = 0; i < kTerms; ++i)
                for (size_t j = 0; j <= i; ++j) H[i * kTerms + j] -= expected[i] * expected[j];
        }
        for (size_t i = 0; i < kTerms; ++i)
            for (size_t j = i + 1; j < kTerms; ++j) H[i * kTerms + j] = H[j * kTerms + i];
        // Newton's step, halved while it would not lower the objective.
        const std::vector<double> step = solve(H, g, kTerms);
        std::vector<double> next(kTerms);
        double value = current;
        for (double a = 1; a > 1e-4; a /= 2) {
            for (size_t k = 0; k < kTerms; ++k) next[k] = w[k] - a * step[k];
            value = objective(next);
            if (value <= current) break;
        }
        if (!(value < current - 1e-10)) break;
        w = next;
        current = value;
    }
    for (size_t k = 0; k < kTerms; ++k) w[k] /= sd[k];
    return w;
}

// The index of the choice the weights score highest; `first` wins ties.
inline size_t bestChoice(const SoftmaxChoices& p, const std::vector<double>& w, size_t first = 0) {
    const auto score = [&](size_t r) {
        double s = 0;
        for (size_t k = 0; k < w.size(); ++k) s += w[k] * p.terms[r][k];
        return s;
    };
    size_t best = first;
    double top = score(first);
    for (size_t r = 0; r < p.terms.size(); ++r)
        if (const double s = score(r); r != best && s > top) best = r, top = s;
    return best;
}

// A fitting program's command line, `[--lambda L] [--cv] DUMP`, with the
// dump's lines read as JSON; nothing (the usage printed) without a dump.
struct FitCommand {
    double lambda = 10;
    bool cv = false;
    std::vector<nlohmann::json> lines;
};

inline std::optional<FitCommand> fitCommand(int argc, char** argv) {
    FitCommand c;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lambda" && i + 1 < argc)
            c.lambda = std::stod(argv[++i]);
        else if (a == "--cv")
            c.cv = true;
        else
            path = argv[i];
    }
    std::ifstream in(path ? path : "");
    if (!in) {
        std::fprintf(stderr, "usage: %s [--lambda L] [--cv] DUMP\n", argv[0]);
        return std::nullopt;
    }
    for (std::string line; std::getline(in, line);) c.lines.push_back(nlohmann::json::parse(line));
    return c;
}

// Fits once per part of `pieces` on the `usable` pieces of the other parts
// and hands each part's pieces to `judge` with those weights.
inline void leaveOnePartOut(
    const std::vector<const SoftmaxChoices*>& pieces, const std::vector<const SoftmaxChoices*>& usable, size_t terms,
    double lambda,
    const std::function<void(const std::string&, const std::vector<const SoftmaxChoices*>&, const std::vector<double>&)>&
        judge) {
    std::map<std::string, std::vector<const SoftmaxChoices*>> parts;
    for (const SoftmaxChoices* p : pieces) parts[p->part].push_back(p);
    for (const auto& [part, held] : parts) {
        std::vector<const SoftmaxChoices*> rest;
        for (const SoftmaxChoices* p : usable)
            if (p->part != part) rest.push_back(p);
        judge(part, held, fitSoftmax(rest, terms, lambda));
    }
}

// Weights from..to as a C++ array named `name` of `size` values, six a line.
inline void printWeights(const char* name, const char* size, const std::vector<double>& w, size_t from, size_t to) {
    std::printf("inline constexpr std::array<double, %s> %s{", size, name);
    for (size_t k = from; k < to; ++k) std::printf("%s%s%.9g", k == from ? "" : ",", (k - from) % 6 ? " " : "\n    ", w[k]);
    std::printf("};\n");
}

}  // namespace qm::bench
