/*
 * Turns the monitor controls into one MixConfig by chaining matrices. build folds the bus onto the
 * mode's speakers (monoRow, or layoutOnto with the height trim on high rows), spreads that fold
 * onto the target speakers with a second layoutOnto, and multiplies the two; a positioned source
 * adds a channel fold on the right. Rows are then zeroed by solo and mute. Each remaining entry is
 * scaled by gain and trim and scattered through the routing matrix into the flat device-by-input
 * float matrix, shifted by the source offset. upmixSource and foldDownSpeakers choose which
 * speakers the bus reads and folds to, and multiply is the product every step shares.
 */
#include "monitor/MonitorMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "spatial/UpmixPlanner.h"

namespace qm::MonitorMatrix {

namespace {

// Compared with the elevation speaker::direction gives; the test is strict, so a speaker at
// exactly 20 degrees keeps full gain.
constexpr double heightAbove = 20.0;  // degrees: speakers above it take the height trim

// Amplitude from decibels: 0 dB gives 1, -6 dB about 0.501, -20 dB 0.1.
double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

// build indexes the result's rows by the `to` speakers and its columns by the `from` speakers; it
// uses normal listening and no rotation.
Matrix layoutOnto(const std::vector<SpeakerID>& from, const std::vector<SpeakerID>& to) {
    return MixBuilder::layoutMatrix(SourceFormat::speakers(from), static_cast<int>(from.size()), to,
                                    ListenMode::normal, Rotation{}, true);
}

// Every source speaker but LFE at 1/√N into one centre row.
Matrix monoRow(const std::vector<SpeakerID>& source) {
    const auto n = std::count_if(source.begin(), source.end(), [](SpeakerID s) { return s != SpeakerID::LFE; });
    // Example: source {L, R, LFE} gives n = 2, g ≈ 0.707 and the row {0.707, 0.707, 0}. The max
    // with 1 keeps an empty or LFE-only source from dividing by zero.
    const double g = 1.0 / std::sqrt(static_cast<double>(std::max<std::ptrdiff_t>(n, 1)));
    Matrix f(1);
    for (SpeakerID s : source) f[0].push_back(s == SpeakerID::LFE ? 0.0 : g);
    return f;
}

// An empty list, or one whose entries are all unset, counts as a source that says nothing of its
// positions.
bool positioned(const ChannelSpeakers& speakers) {
    return std::any_of(speakers.begin(), speakers.end(), [](const auto& s) { return s.has_value(); });
}

// The input column of matrix column c shifted by `offset`, or -1 when it
// falls outside 0 ..< width. Written so that no offset, however large, overflows.
int64_t shiftedColumn(int64_t c, int64_t offset, int64_t width) {
    // Example: c = 2 and width = 4 give 3 for offset 1, and -1 for offset 2 or -3.
    if (offset < -c || offset >= width - c) return -1;
    return c + offset;
}

}  // namespace

Matrix multiply(const Matrix& a, const Matrix& b) {
    if (a.empty() || b.empty()) return {};
    // Each result row takes b's first row's width, so every row of b must be at least that wide.
    const size_t n = b.front().size();
    Matrix out(a.size(), std::vector<double>(n, 0.0));
    for (size_t i = 0; i < a.size(); ++i) {
        const size_t inner = std::min(a[i].size(), b.size());
        for (size_t j = 0; j < n; ++j) {
            double sum = 0;
            for (size_t k = 0; k < inner; ++k) sum += a[i][k] * b[k][j];
            out[i][j] = sum;
        }
    }
    return out;
}

std::vector<SpeakerID> foldDownSpeakers(MonitorMode mode, const std::vector<SpeakerID>& target) {
    switch (mode) {
        case MonitorMode::full: return target;
        case MonitorMode::l714: return layout::speakers(LayoutID::l714);
        case MonitorMode::l51: return layout::speakers(LayoutID::l51);
        case MonitorMode::stereo: return layout::speakers(LayoutID::stereo);
        case MonitorMode::mono: return {SpeakerID::C};
    }
    // Reached only for a mode value outside the enumerators; it falls back to no fold-down.
    return target;
}

std::optional<std::vector<SpeakerID>> upmixSource(MonitorSource bus, const ChannelSpeakers& sourceSpeakers) {
    if (!positioned(sourceSpeakers)) return monitorSource::speakers(bus);
    std::vector<SpeakerID> own;
    for (const auto& s : sourceSpeakers) {
        // Example: {L, R, unset} and {L, L} both give nothing, and build then places the source by
        // position without an upmix.
        if (!s || std::find(own.begin(), own.end(), *s) != own.end()) return std::nullopt;
        own.push_back(*s);
    }
    return own;
}

MixConfig build(const MonitorState& state, int inputChannels, const OutputProfile& profile,
                int deviceChannels, const ChannelSpeakers& deviceSpeakers, const ChannelSpeakers& sourceSpeakers) {
    inputChannels = std::max(inputChannels, 0);
    deviceChannels = std::max(deviceChannels, 0);
    const bool headphones = profile.kind == OutputProfile::Kind::headphones;
    const std::vector<SpeakerID>& layoutSpeakers = layout::speakers(profile.layout);
    ChannelSpeakers inputs = sourceSpeakers;
    // Positions past the input count are dropped. When any position remains, the list is padded to
    // exactly inputChannels, so channelFold sees one entry per input column.
    if (inputs.size() > static_cast<size_t>(inputChannels)) inputs.resize(static_cast<size_t>(inputChannels));
    const bool byPosition = positioned(inputs);
    if (byPosition) inputs.resize(static_cast<size_t>(inputChannels));  // a channel it says nothing of has none

    std::vector<SpeakerID> source = monitorSource::speakers(state.source);
    const std::vector<SpeakerID> target =
        headphones ? layout::speakers(LayoutID::stereo) : layoutSpeakers;

    std::optional<UpmixRequest> request;
    // The upmix applies only to speakers, and only when the planner accepts the speakers read and
    // the profile's layout.
    if (state.upmix.enabled && !headphones) {
        const auto reads = upmixSource(state.source, inputs);
        if (reads && UpmixPlanner::applies(*reads, layoutSpeakers)) {
            request = UpmixRequest{*reads, layoutSpeakers, state.upmix.params};
            source = layoutSpeakers;  // from here on the bus arrives upmixed
        }
    }

    const std::vector<SpeakerID> fold = foldDownSpeakers(state.mode, target);
    Matrix f = state.mode == MonitorMode::mono ? monoRow(source) : layoutOnto(source, fold);
    const double h = dbToGain(state.heightTrimDB);
    for (size_t r = 0; r < fold.size() && r < f.size(); ++r) {
        if (speaker::direction(fold[r], fold).el > heightAbove)
            for (double& v : f[r]) v *= h;
    }
    // m = T × F maps bus columns to target rows; in full mode the fold equals the target, so T is
    // the layout's own map.
    const Matrix t = layoutOnto(fold, target);
    Matrix m = multiply(t, f);
    // A source that says where its channels play reaches the bus by position.
    if (byPosition && !request)
        m = multiply(m, MixBuilder::channelFold(inputs, ChannelSpeakers(source.begin(), source.end())));

    // A non-empty solo set silences every target speaker outside it, and mute silences its members
    // even when they are soloed.
    for (size_t r = 0; r < target.size() && r < m.size(); ++r) {
        const SpeakerID s = target[r];
        if ((!state.solo.empty() && !state.solo.count(s)) || state.muted.count(s))
            std::fill(m[r].begin(), m[r].end(), 0.0);
    }

    // Mute wins over volume: g is 0. Otherwise dim adds MonitorState::dimDB to the volume before
    // conversion.
    const double g = state.mute ? 0.0 : dbToGain(state.volumeDB + (state.dim ? MonitorState::dimDB : 0.0));

    MixConfig out;
    // With an upmix the matrix reads one column per target speaker (the upmixer's outputs);
    // otherwise it reads one column per source input channel.
    out.inChannels = request ? static_cast<int>(target.size()) : inputChannels;
    out.rows = deviceChannels;
    out.matrix.assign(static_cast<size_t>(out.rows) * static_cast<size_t>(out.inChannels), 0.0f);
    out.toBinaural = false;
    out.binLeft = 0;
    out.binRight = 1;

    // Device channel d gets target row r at route[d][r].
    Matrix route;
    // Target rows 0 and 1 go at unity to headphoneLeft and headphoneRight; an ear index outside
    // the device leaves that row unrouted.
    if (headphones) {
        route = Matrix(static_cast<size_t>(deviceChannels), std::vector<double>(target.size(), 0.0));
        const int64_t ears[2] = {profile.headphoneLeft, profile.headphoneRight};
        for (size_t r = 0; r < 2 && r < target.size(); ++r)
            if (ears[r] >= 0 && ears[r] < deviceChannels) route[static_cast<size_t>(ears[r])][r] = 1;
    } else {
        route = MixBuilder::speakerRouting(profile, deviceChannels, deviceSpeakers);
    }
    // The offset is 0 when the columns already name the upmixer's outputs or the source's own
    // positions.
    const int64_t offset = request || byPosition ? 0 : state.sourceOffset;
    for (size_t r = 0; r < m.size(); ++r) {
        // Trims apply to speaker profiles only, indexed by target row.
        const double trim = !headphones && r < profile.trimsDB.size() ? dbToGain(profile.trimsDB[r]) : 1.0;
        for (size_t d = 0; d < route.size(); ++d) {
            if (r >= route[d].size() || route[d][r] == 0.0) continue;
            for (size_t c = 0; c < m[r].size(); ++c) {
                const double v = m[r][c];
                if (v == 0.0) continue;
                // Example: sourceOffset 2 with 4 inputs moves column 1 to 3 and drops columns 2
                // and up. The += sums the target rows that are routed to the same device channel.
                const int64_t col = shiftedColumn(static_cast<int64_t>(c), offset, out.inChannels);
                if (col < 0) continue;
                out.matrix[d * static_cast<size_t>(out.inChannels) + static_cast<size_t>(col)] +=
                    static_cast<float>(trim * (g * v) * route[d][r]);
            }
        }
    }

    out.upmix = std::move(request);
    // An offset outside int32 gives -1 rather than wrapping.
    const bool fits = state.sourceOffset >= std::numeric_limits<int32_t>::min() &&
                      state.sourceOffset <= std::numeric_limits<int32_t>::max();
    out.upmixOffset = byPosition ? 0 : fits ? static_cast<int>(state.sourceOffset) : -1;
    return out;
}

}  // namespace qm::MonitorMatrix
