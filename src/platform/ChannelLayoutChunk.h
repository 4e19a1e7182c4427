// The speaker of each channel from a channel layout chunk: a CAF file's
// `chan` chunk or an AIFF/AIFC file's `CHAN` chunk, both of which hold a
// Core Audio AudioChannelLayout in big-endian order (layout tag, channel
// bitmap, number of channel descriptions, then per description its label,
// flags and three coordinates).
//
// A layout is given by its channel descriptions, by a channel bitmap (the
// WAVE speaker bits, channels in bit order) or by one of the published
// layout tags whose channel order is fixed. Pure bytes in, labels out; any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qm::channel_layout {

// The Core Audio label of each of a file's `channels` channels, in channel
// order; empty when the chunk is too short for what it declares, names
// another number of channels, leaves a channel without a position, or uses
// a tag whose channels have no fixed speakers.
std::vector<uint32_t> labels(std::span<const uint8_t> chunk, int channels);

}  // namespace qm::channel_layout
