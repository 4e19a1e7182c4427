// The temp-edit renderer: one plan in, planar samples out.
//
// It plays the plan's spans of the source one after the other and hides
// each splice under a short equal-power crossfade whose incoming side is
// the source audio just before the new span, so the result is always
// exactly as long as the spans together; then, for exact-length plans,
// exactly the target (the spans cut there with a short fade, or followed by
// silence), and the plan's fade-in and fade-out.
// Loop plans are made seamless as `EditOps::seamlessLoop` makes them.
//
// Every frame of the result is made from the source alone, so `Rendering`
// gives it a block at a time: an edit as long as the source is written
// without a second copy of it in memory.
//
// Pure: the source is not changed; any thread (the editor renders an
// audition on the main thread, exports and batches in background tasks).
#pragma once

#include <optional>

#include "edit/EditOps.h"
#include "edit/EditPlan.h"

namespace qm::TempEditRenderer {

// One plan's result over `channels`, which it keeps a reference to: they
// must outlive it. Reads only `options.crossfadeMs`. Spans are clamped to
// the source, so a plan that reaches outside it renders what lies inside.
class Rendering {
public:
    Rendering(const EditPlan& plan, const EditOps::Channels& channels, double sampleRate,
              const TempEditOptions& options);

    // The result's length.
    int64_t frames() const { return length_; }
    // Frames [from, to) of the result (within frames()) into `out`, one
    // vector per source channel, each resized to to - from.
    void read(int64_t from, int64_t to, EditOps::Channels& out) const;

private:
    struct Splice {
        int64_t at = 0;      // where the new span starts in the result
        int64_t frames = 0;  // the crossfade, ending there
        int64_t lead = 0;    // the source frame the crossfade's incoming side starts at
    };

    const EditOps::Channels& channels_;
    std::vector<EditPlan::Span> spans_;
    std::vector<int64_t> spanAt_;  // where each span starts in the result
    std::vector<Splice> splices_;
    int64_t length_ = 0;
    int64_t cutFade_ = 0;  // the fade that ends at an exact-length cut
    int64_t fadeIn_ = 0;
    int64_t fadeOut_ = 0;
    std::optional<EditOps::LoopSeam> loop_;
    float loopGain_ = 1;
};

// The whole result at once.
EditOps::Channels render(const EditPlan& plan, const EditOps::Channels& channels, double sampleRate,
                         const TempEditOptions& options);

}  // namespace qm::TempEditRenderer
