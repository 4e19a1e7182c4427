#include "platform/ChannelLayoutChunk.h"

#include <algorithm>
#include <array>
#include <bit>

#include "platform/ByteOrder.h"
#include "platform/ChannelLabelValues.h"

namespace qm::channel_layout {

namespace {

using namespace channel_label;
using byteorder::be32;

constexpr size_t kHeaderBytes = 12;
constexpr size_t kDescriptionBytes = 20;
// Description labels that place no speaker.
constexpr uint32_t kLabelUnused = 0;
constexpr uint32_t kLabelUseCoordinates = 100;
constexpr uint32_t kLabelUnknown = 0xFFFFFFFF;

constexpr uint32_t L = kLeft, R = kRight, C = kCenter, LFE = kLFEScreen, Ls = kLeftSurround,
                   Rs = kRightSurround, Lc = kLeftCenter, Rc = kRightCenter, Cs = kCenterSurround,
                   Lsd = kLeftSurroundDirect, Rsd = kRightSurroundDirect, Ts = kTopCenterSurround,
                   Vhl = kVerticalHeightLeft, Vhc = kVerticalHeightCenter, Vhr = kVerticalHeightRight,
                   Rls = kRearSurroundLeft, Rrs = kRearSurroundRight, Lw = kLeftWide, Rw = kRightWide;

struct TagLayout {
    uint32_t tag;  // the channel count is its low 16 bits
    std::array<uint32_t, 9> labels;
};

constexpr uint32_t tag(uint32_t layout, uint32_t channels) { return layout << 16 | channels; }

// The published layout tags whose channels each name one speaker, in the
// order the tag fixes. Mono gives the mono label, as libsndfile's map of it
// does. Left out: the stereo encodings (matrix, mid/side, XY, binaural),
// whose channels are no speakers, and the cube and SMPTE DTV layouts.
constexpr TagLayout kTagLayouts[] = {
    {tag(100, 1), {kMono}},
    {tag(101, 2), {L, R}},  // stereo
    {tag(102, 2), {L, R}},  // stereo for headphones
    {tag(107, 4), {kAmbisonicW, kAmbisonicX, kAmbisonicY, kAmbisonicZ}},
    {tag(108, 4), {L, R, Ls, Rs}},                  // quadraphonic
    {tag(109, 5), {L, R, Ls, Rs, C}},               // pentagonal
    {tag(110, 6), {L, R, Ls, Rs, C, Cs}},           // hexagonal
    {tag(111, 8), {L, R, Ls, Rs, C, Cs, Lw, Rw}},   // octagonal
    {tag(113, 3), {L, R, C}},                       // MPEG 3.0 A
    {tag(114, 3), {C, L, R}},                       // MPEG 3.0 B
    {tag(115, 4), {L, R, C, Cs}},                   // MPEG 4.0 A
    {tag(116, 4), {C, L, R, Cs}},                   // MPEG 4.0 B
    {tag(117, 5), {L, R, C, Ls, Rs}},               // MPEG 5.0 A
    {tag(118, 5), {L, R, Ls, Rs, C}},               // MPEG 5.0 B, AudioUnit 5.0
    {tag(119, 5), {L, C, R, Ls, Rs}},               // MPEG 5.0 C
    {tag(120, 5), {C, L, R, Ls, Rs}},               // MPEG 5.0 D
    {tag(121, 6), {L, R, C, LFE, Ls, Rs}},          // MPEG 5.1 A, AudioUnit 5.1
    {tag(122, 6), {L, R, Ls, Rs, C, LFE}},          // MPEG 5.1 B
    {tag(123, 6), {L, C, R, Ls, Rs, LFE}},          // MPEG 5.1 C
    {tag(124, 6), {C, L, R, Ls, Rs, LFE}},          // MPEG 5.1 D
    {tag(125, 7), {L, R, C, LFE, Ls, Rs, Cs}},      // MPEG 6.1 A, AudioUnit 6.1
    {tag(126, 8), {L, R, C, LFE, Ls, Rs, Lc, Rc}},  // MPEG 7.1 A
    {tag(127, 8), {C, Lc, Rc, L, R, Ls, Rs, LFE}},  // MPEG 7.1 B
    {tag(128, 8), {L, R, C, LFE, Ls, Rs, Rls, Rrs}},  // MPEG 7.1 C, AudioUnit 7.1
    {tag(129, 8), {L, R, Ls, Rs, C, LFE, Lc, Rc}},    // Emagic default 7.1
    {tag(131, 3), {L, R, Cs}},                        // ITU 2.1
    {tag(132, 4), {L, R, Ls, Rs}},                    // ITU 2.2
    {tag(133, 3), {L, R, LFE}},                       // DVD 4
    {tag(134, 4), {L, R, LFE, Cs}},                   // DVD 5
    {tag(135, 5), {L, R, LFE, Ls, Rs}},               // DVD 6
    {tag(136, 4), {L, R, C, LFE}},                    // DVD 10
    {tag(137, 5), {L, R, C, LFE, Cs}},                // DVD 11
    {tag(138, 5), {L, R, Ls, Rs, LFE}},               // DVD 18
    {tag(139, 6), {L, R, Ls, Rs, C, Cs}},             // AudioUnit 6.0
    {tag(140, 7), {L, R, Ls, Rs, C, Rls, Rrs}},       // AudioUnit 7.0
    {tag(141, 6), {C, L, R, Ls, Rs, Cs}},             // AAC 6.0
    {tag(142, 7), {C, L, R, Ls, Rs, Cs, LFE}},        // AAC 6.1
    {tag(143, 7), {C, L, R, Ls, Rs, Rls, Rrs}},       // AAC 7.0
    {tag(144, 8), {C, L, R, Ls, Rs, Rls, Rrs, Cs}},   // AAC octagonal
    {tag(148, 7), {L, R, Ls, Rs, C, Lc, Rc}},         // AudioUnit 7.0 front
    {tag(149, 2), {C, LFE}},                          // AC-3 1/0.1
    {tag(150, 3), {L, C, R}},                         // AC-3 3/0
    {tag(151, 4), {L, C, R, Cs}},                     // AC-3 3/1
    {tag(152, 4), {L, C, R, LFE}},                    // AC-3 3/0.1
    {tag(153, 4), {L, R, Cs, LFE}},                   // AC-3 2/1.1
    {tag(154, 5), {L, C, R, Cs, LFE}},                // AC-3 3/1.1
    {tag(155, 6), {L, C, R, Ls, Rs, Cs}},             // E-AC-3 6.0 A
    {tag(156, 7), {L, C, R, Ls, Rs, Rls, Rrs}},       // E-AC-3 7.0 A
    {tag(157, 7), {L, C, R, Ls, Rs, LFE, Cs}},        // E-AC-3 6.1 A
    {tag(158, 7), {L, C, R, Ls, Rs, LFE, Ts}},        // E-AC-3 6.1 B
    {tag(159, 7), {L, C, R, Ls, Rs, LFE, Vhc}},       // E-AC-3 6.1 C
    {tag(160, 8), {L, C, R, Ls, Rs, LFE, Rls, Rrs}},  // E-AC-3 7.1 A
    {tag(161, 8), {L, C, R, Ls, Rs, LFE, Lc, Rc}},    // E-AC-3 7.1 B
    {tag(162, 8), {L, C, R, Ls, Rs, LFE, Lsd, Rsd}},  // E-AC-3 7.1 C
    {tag(163, 8), {L, C, R, Ls, Rs, LFE, Lw, Rw}},    // E-AC-3 7.1 D
    {tag(164, 8), {L, C, R, Ls, Rs, LFE, Vhl, Vhr}},  // E-AC-3 7.1 E
    {tag(165, 8), {L, C, R, Ls, Rs, LFE, Cs, Ts}},    // E-AC-3 7.1 F
    {tag(166, 8), {L, C, R, Ls, Rs, LFE, Cs, Vhc}},   // E-AC-3 7.1 G
    {tag(167, 8), {L, C, R, Ls, Rs, LFE, Ts, Vhc}},   // E-AC-3 7.1 H
    {tag(168, 4), {C, L, R, LFE}},                    // DTS 3.1
    {tag(169, 5), {C, L, R, Cs, LFE}},                // DTS 4.1
    {tag(170, 6), {Lc, Rc, L, R, Ls, Rs}},            // DTS 6.0 A
    {tag(171, 6), {C, L, R, Rls, Rrs, Ts}},           // DTS 6.0 B
    {tag(172, 6), {C, Cs, L, R, Rls, Rrs}},           // DTS 6.0 C
    {tag(173, 7), {Lc, Rc, L, R, Ls, Rs, LFE}},       // DTS 6.1 A
    {tag(174, 7), {C, L, R, Rls, Rrs, Ts, LFE}},      // DTS 6.1 B
    {tag(175, 7), {C, Cs, L, R, Rls, Rrs, LFE}},      // DTS 6.1 C
    {tag(176, 7), {Lc, C, Rc, L, R, Ls, Rs}},         // DTS 7.0
    {tag(177, 8), {Lc, C, Rc, L, R, Ls, Rs, LFE}},    // DTS 7.1
    {tag(178, 8), {Lc, Rc, L, R, Ls, Rs, Rls, Rrs}},  // DTS 8.0 A
    {tag(179, 8), {Lc, C, Rc, L, R, Ls, Cs, Rs}},     // DTS 8.0 B
    {tag(180, 9), {Lc, Rc, L, R, Ls, Rs, Rls, Rrs, LFE}},  // DTS 8.1 A
    {tag(181, 9), {Lc, C, Rc, L, R, Ls, Cs, Rs, LFE}},     // DTS 8.1 B
    {tag(182, 7), {C, L, R, Ls, Rs, LFE, Cs}},             // DTS 6.1 D
    {tag(183, 8), {C, L, R, Ls, Rs, Rls, Rrs, LFE}},       // AAC 7.1 B
    {tag(184, 8), {C, L, R, Ls, Rs, LFE, Vhl, Vhr}},       // AAC 7.1 C
    {tag(185, 4), {L, R, Rls, Rrs}},                       // WAVE 4.0 B
    {tag(186, 5), {L, R, C, Rls, Rrs}},                    // WAVE 5.0 B
    {tag(187, 6), {L, R, C, LFE, Rls, Rrs}},               // WAVE 5.1 B
    {tag(188, 7), {L, R, C, LFE, Cs, Ls, Rs}},             // WAVE 6.1
    {tag(189, 8), {L, R, C, LFE, Rls, Rrs, Ls, Rs}},       // WAVE 7.1
    {tag(218, 7), {L, R, Ls, Rs, C, Cs, LFE}},             // MPEG 6.1 B
    {tag(219, 8), {L, R, Rls, Rrs, Ls, Rs, C, LFE}},       // MPEG 7.1 D
};

// Each entry lists exactly as many speakers as its tag counts.
constexpr bool countsAgree() {
    for (const TagLayout& t : kTagLayouts) {
        const uint32_t n = t.tag & 0xFFFF;
        for (uint32_t i = 0; i < t.labels.size(); ++i)
            if ((i < n) != (t.labels[i] != 0)) return false;
    }
    return true;
}
static_assert(countsAgree());

}  // namespace

std::vector<uint32_t> labels(std::span<const uint8_t> chunk, int channels) {
    if (channels < 1 || chunk.size() < kHeaderBytes) return {};
    const auto count = static_cast<size_t>(channels);
    const uint32_t layoutTag = be32(chunk.data());

    if (layoutTag == kTagUseChannelDescriptions) {
        const uint32_t described = be32(chunk.data() + 8);
        if (described != count || (chunk.size() - kHeaderBytes) / kDescriptionBytes < count) return {};
        std::vector<uint32_t> out;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t label = be32(chunk.data() + kHeaderBytes + i * kDescriptionBytes);
            if (label == kLabelUnused || label == kLabelUseCoordinates || label == kLabelUnknown) return {};
            out.push_back(label);
        }
        return out;
    }

    if (layoutTag == kTagUseChannelBitmap) {
        const uint32_t bitmap = be32(chunk.data() + 4);
        // Bits past the 18 speakers of the mask name none this system knows.
        if (bitmap >> 18 || static_cast<size_t>(std::popcount(bitmap)) != count) return {};
        return speakerMaskLabels(bitmap);
    }

    if ((layoutTag & 0xFFFF) != count) return {};
    const auto* known = std::find_if(std::begin(kTagLayouts), std::end(kTagLayouts),
                                     [&](const TagLayout& t) { return t.tag == layoutTag; });
    if (known == std::end(kTagLayouts)) return {};
    return {known->labels.begin(), known->labels.begin() + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace qm::channel_layout
