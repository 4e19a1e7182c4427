// The temp-edit planner: one analysed piece of music in, the list of
// planned edits out.
//
// The natural pieces of the music (intro, loop, ending, final sting) and
// versions cut to the option's target lengths plus one longer extended
// version. Cuts fall only on the bar lines of the grid: the planner searches
// bar-to-bar jumps scored by the structure analysis's bar similarity matrix
// for the cheapest way to fill a target with whole body bars between the
// intro and the ending. Length comes first: the music runs to within a beat
// of the target less its ring-out (the renderer pads that ring-out with
// silence where the file's own is shorter), or past the target by less than
// a bar, cut there with a fade. A target the body cannot fill well is
// backtimed: the music's end laid at the target's end, started inside a bar
// where the target needs. No cutdown is longer than the music with its
// ring-out.
//
// Pure functions on values, no state; the editor calls them on the main
// thread on every change, the batch from a background task. A piece that
// cannot be planned is absent; a target no path of whole bars fills is
// absent and, when asked, said.
#pragma once

#include "analysis/MusicGrid.h"
#include "analysis/Structure.h"
#include "edit/EditPlan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::TempEditPlanner {

// Which bar-to-bar jumps sound acceptable, and at what cost.
struct JumpTable {
    std::vector<std::vector<double>> sim;  // sim[i][j] compares bar i with bar j
    Pins pins;
    double threshold = 0.8;  // least mean similarity of an allowed jump

    JumpTable(std::vector<std::vector<double>> similarity, const Pins& pins);

    // The cost of leaving at boundary i and resuming at boundary j; absent
    // when the jump is not allowed.
    std::optional<double> cost(int64_t i, int64_t j) const;
};

// `unfilled`, when given, gets one line for each target left out because no
// path of whole bars fills it.
std::vector<EditPlan> plans(const MusicGrid& grid, const StructureResult& structure, double sampleRate,
                            int64_t totalFrames, const TempEditOptions& options,
                            std::vector<std::string>* unfilled = nullptr);

// Short length label: 15s, 59s, 1m00s, 1m30s, 2m05s.
std::string label(double seconds);

namespace detail {

struct SearchResult {
    double cost = 0;
    std::vector<int64_t> path;  // bars in playing order
};

// The cheapest way to play exactly K bars from boundary M0 to boundary M1
// (or, with anyEnd, to stop anywhere in between).
std::optional<SearchResult> search(int64_t K, int64_t M0, int64_t M1, const JumpTable& jumps, bool anyEnd);

}  // namespace detail

}  // namespace qm::TempEditPlanner
