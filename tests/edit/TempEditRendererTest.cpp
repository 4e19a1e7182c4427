/*
 * Tests that TempEditRenderer::render turns an EditPlan's source spans into the edited audio. It
 * copies spans, blends each splice with a quarter-cosine/quarter-sine crossfade, and hands loop
 * plans to EditOps::seamlessLoop. It also applies fades, cuts to an exact length with a cosine
 * fade or pads with silence, and keeps only the parts of spans that lie inside the source. A
 * Rendering read block by block must equal the whole render.
 */
#include "edit/TempEditRenderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/AudioFiles.h"

namespace qm {
namespace {

using EditOps::Channels;
// test::staircaseSignal gives every frame its own value: any offset shows.
constexpr double kPi = std::numbers::pi;

// Only name, kind and spans are set; fades, cutAtSec and carryLoopTail stay at their defaults, so
// each test switches on just what it checks.
EditPlan planOf(std::vector<EditPlan::Span> spans, EditPlan::Kind kind = EditPlan::Kind::cutdown) {
    EditPlan p;
    p.name = "test";
    p.kind = kind;
    p.spans = std::move(spans);
    return p;
}

// Copies the half-open frame range [a, b); both ends must lie inside x.
std::vector<float> range(const std::vector<float>& x, int64_t a, int64_t b) {
    return {x.begin() + a, x.begin() + b};
}

TEST(TempEditRenderer, OneSpanAndTouchingSpansCopyTheSource) {
    const auto src = test::staircaseSignal(2, 10000);
    const TempEditOptions options;
    const auto one = TempEditRenderer::render(planOf({{1000, 3000}}), src, 48000, options);
    EXPECT_EQ(one[0], range(src[0], 1000, 3000));
    EXPECT_EQ(one[1], range(src[1], 1000, 3000));
    // The second span starts where the first ends, so no blend happens and the result is one
    // unbroken copy of frames 1000 to 5000.
    const auto two = TempEditRenderer::render(planOf({{1000, 3000}, {3000, 5000}}), src, 48000, options);
    EXPECT_EQ(two[0], range(src[0], 1000, 5000));
}

TEST(TempEditRenderer, SpliceBlendsWrittenTailWithSourceBeforeTheNewSpan) {
    const auto src = test::staircaseSignal(2, 20000);
    TempEditOptions options;
    options.crossfadeMs = 1;  // 48 frames at 48 kHz
    // Output is 4000 + 3000 = 7000 frames. The last 48 written frames (3952 to 3999) are blended
    // with the 48 source frames just before the new span (8952 to 8999). At k = 0 the angle is
    // 0.5/48·π/2 ≈ 0.016, so the outgoing frame dominates.
    const auto out = TempEditRenderer::render(planOf({{0, 4000}, {9000, 12000}}), src, 48000, options);
    ASSERT_EQ(out[0].size(), 7000u);
    for (int c = 0; c < 2; ++c) {
        for (int64_t i = 0; i < 4000 - 48; ++i) ASSERT_EQ(out[c][i], src[c][i]);
        for (int64_t k = 0; k < 48; ++k) {
            const double a = (double(k) + 0.5) / 48 * kPi / 2;
            const double want = src[c][4000 - 48 + k] * std::cos(a) + src[c][9000 - 48 + k] * std::sin(a);
            ASSERT_NEAR(out[c][4000 - 48 + k], want, 1e-6) << k;
        }
        EXPECT_EQ(range(out[c], 4000, 7000), range(src[c], 9000, 12000));
    }
}

TEST(TempEditRenderer, ZeroCrossfadeStillBlendsOneFrameAndSpliceAtZeroButts) {
    const auto src = test::staircaseSignal(1, 1000);
    TempEditOptions options;
    options.crossfadeMs = 0;
    // With a 0 ms crossfade exactly one frame is still blended, at angle 0.5·π/2 = π/4. Output
    // frame 99 weighs source frame 599 and source frame 299 equally (about 0.707 each), and frame
    // 98 is untouched.
    const auto out = TempEditRenderer::render(planOf({{500, 600}, {300, 400}}), src, 48000, options)[0];
    ASSERT_EQ(out.size(), 200u);
    const double a = 0.5 * kPi / 2;
    EXPECT_NEAR(out[99], src[0][599] * std::cos(a) + src[0][299] * std::sin(a), 1e-6);
    EXPECT_EQ(out[98], src[0][598]);
    // A splice back to frame 0 has no lead-in: a butt join.
    const auto butt = TempEditRenderer::render(planOf({{500, 600}, {0, 100}}), src, 48000, options)[0];
    // The span at frame 0 has no source frame before it, so nothing is blended.
    EXPECT_EQ(range(butt, 0, 100), range(src[0], 500, 600));
    EXPECT_EQ(range(butt, 100, 200), range(src[0], 0, 100));
}

TEST(TempEditRenderer, LoopPlansUseTheSeamlessLoopUnlessTooShort) {
    const auto src = test::staircaseSignal(2, 48000);
    const TempEditOptions options;
    auto loop = planOf({{4800, 14400}}, EditPlan::Kind::loop);
    loop.fadeOutFrames = 100;  // ignored for a loop that could be made
    // The whole loop plan goes to seamlessLoop, whose own length wins over the fadeOutFrames set
    // above.
    const auto looped = TempEditRenderer::render(loop, src, 48000, options);
    EXPECT_EQ(looped, EditOps::seamlessLoop(src, 48000, 4800, 14400, false)->channels);
    // A 10-frame loop span falls back to a plain copy of the span.
    const auto tooShort = TempEditRenderer::render(planOf({{100, 110}}, EditPlan::Kind::loop), src, 48000, options);
    EXPECT_EQ(tooShort[0], range(src[0], 100, 110));
}

TEST(TempEditRenderer, FadesInAndOut) {
    const Channels ones{std::vector<float>(48000, 1.0f)};
    const TempEditOptions options;
    auto backtimed = planOf({{0, 48000}}, EditPlan::Kind::backtimed);
    backtimed.fadeInFrames = 480;  // 10 ms
    // A 480-frame fade-in follows a quarter sine: gain 0 at frame 0, sin(π/4) at frame 240, and
    // exactly 1 from frame 480 on.
    const auto in = TempEditRenderer::render(backtimed, ones, 48000, options)[0];
    EXPECT_EQ(in[0], 0.0f);
    EXPECT_FLOAT_EQ(in[240], static_cast<float>(std::sin(kPi / 4)));
    EXPECT_EQ(in[480], 1.0f);
    // A loop-file cutdown: one bar of linear fade, no cut.
    auto loopCut = planOf({{0, 48000}});
    loopCut.fadeOutFrames = 24000;
    // A linear fade over the last 24000 frames gives gain (48000 − i) / 24000: 1 at frame 24000,
    // 0.5 at 36000, and 1/24000 (never 0) at the last frame.
    const auto out = TempEditRenderer::render(loopCut, ones, 48000, options)[0];
    ASSERT_EQ(out.size(), 48000u);
    EXPECT_EQ(out[23999], 1.0f);
    EXPECT_FLOAT_EQ(out[24000], 1.0f);
    EXPECT_FLOAT_EQ(out[36000], 0.5f);
    EXPECT_FLOAT_EQ(out[47999], 1.0f / 24000);
}

TEST(TempEditRenderer, ExactLengthCutWithQuarterCosineFadeOrPadded) {
    const double sr = 48000;
    const Channels ones{std::vector<float>(17 * 48000, 1.0f)};
    const TempEditOptions options;
    // The spans give 10 + 6 + 1 = 17 s. Cutting at 15 s keeps 720000 frames and fades over the
    // last second with a cosine, which is cos(π/4) half a second in.
    auto plan = planOf({{0, 10 * 48000}, {11 * 48000, 17 * 48000}, {16 * 48000, 17 * 48000}});
    plan.cutAtSec = 15;
    const auto out = TempEditRenderer::render(plan, ones, sr, options)[0];
    ASSERT_EQ(out.size(), 15u * 48000);
    EXPECT_EQ(out[14 * 48000 - 1], 1.0f);
    EXPECT_FLOAT_EQ(out[14 * 48000], 1.0f);
    EXPECT_FLOAT_EQ(out[14 * 48000 + 24000], static_cast<float>(std::cos(kPi / 4)));
    EXPECT_LT(out.back(), 1e-4f);
    // A cut of 2 s fades over its last quarter.
    plan.cutAtSec = 2;
    // Here the fade covers 24000 frames starting at 72000, so its midpoint is frame 84000.
    const auto shortCut = TempEditRenderer::render(plan, ones, sr, options)[0];
    ASSERT_EQ(shortCut.size(), 96000u);
    EXPECT_EQ(shortCut[71999], 1.0f);
    EXPECT_FLOAT_EQ(shortCut[72000 + 12000], static_cast<float>(std::cos(kPi / 4)));
    // A target past the spans is reached with silence after them, unfaded.
    plan.cutAtSec = 18;
    // Because 18 s is past the 17 s of spans, 48000 silent frames are appended, and the last real
    // frame keeps gain 1.
    const auto padded = TempEditRenderer::render(plan, ones, sr, options)[0];
    ASSERT_EQ(padded.size(), 18u * 48000);
    EXPECT_EQ(padded[17 * 48000 - 1], 1.0f);
    EXPECT_EQ(padded.back(), 0.0f);
}

TEST(TempEditRenderer, SpansOutsideTheSourceRenderWhatLiesInside) {
    const auto src = test::staircaseSignal(1, 1000);
    const TempEditOptions options;
    // Only source frames 900 to 999 exist, so the first span is clipped and the second adds
    // nothing; no blend appears because nothing follows.
    const auto out = TempEditRenderer::render(planOf({{900, 1500}, {2000, 3000}}), src, 48000, options)[0];
    EXPECT_EQ(out, range(src[0], 900, 1000));
    EXPECT_TRUE(TempEditRenderer::render(planOf({}), src, 48000, options)[0].empty());
}

// The exporter writes an edit a block at a time: blocks that split a
// splice, a span shorter than the crossfade, the cut's fade, the padding,
// the fades and a loop's seams and peak scaling give the whole edit.
TEST(TempEditRenderer, AnEditReadInBlocksIsTheWholeEdit) {
    // Each staircase step is scaled by 1.7 so that the loop's peak is over full scale.
    auto src = test::staircaseSignal(2, 96000);
    for (auto& c : src)
        for (float& v : c) v *= 1.7f;  // a loop over full scale comes down
    const TempEditOptions options;
    auto cut = planOf({{0, 30000}, {50000, 50500}, {20000, 60000}, {10000, 40000}});
    cut.cutAtSec = 2.0;
    cut.fadeInFrames = 700;
    auto padded = planOf({{0, 30000}, {50000, 60000}});
    padded.cutAtSec = 1.2;
    padded.fadeOutFrames = 5000;
    auto loop = planOf({{20000, 70000}}, EditPlan::Kind::loop);
    loop.carryLoopTail = true;
    for (const auto& plan : {cut, padded, loop}) {
        const auto whole = TempEditRenderer::render(plan, src, 48000, options);
        const TempEditRenderer::Rendering rendering(plan, src, 48000, options);
        ASSERT_EQ(rendering.frames(), int64_t(whole[0].size()));
        Channels joined(2), block;
        // Reading in 997-frame blocks lands block edges at uneven places across splices and fades.
        // The last read asks past frames(), and the match with the whole render shows it yields
        // only the frames that remain.
        for (int64_t from = 0; from < rendering.frames(); from += 997) {
            rendering.read(from, from + 997, block);
            for (size_t c = 0; c < 2; ++c) joined[c].insert(joined[c].end(), block[c].begin(), block[c].end());
        }
        EXPECT_EQ(joined, whole) << plan.spans.size();
    }
    // Setting carryLoopTail corresponds to seamlessLoop's final argument being true.
    EXPECT_EQ(TempEditRenderer::render(loop, src, 48000, options),
              EditOps::seamlessLoop(src, 48000, 20000, 70000, true)->channels);
}

}  // namespace
}  // namespace qm
