/*
 * Produces audio test fixtures: deterministic signals, files written through libsndfile in a
 * chosen container and sample format, ffmpeg encodes, and hand-assembled RIFF, AIFF, CAF and
 * Wave64 byte images. The staircase formula is shared by the float signal and the 16-bit little-
 * and big-endian payloads, so data written by either path matches. Each builder appends chunks to
 * its body in call order and returns itself for chaining; bytes() prepends the container header,
 * computed from the body as it stands at that moment. chunkWithSize lets a declared size differ
 * from the real payload, so malformed headers can be produced.
 */
#include "AudioFiles.h"

#include "support/Signals.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace qm::test {

namespace {

// Float output is 64-bit only when bits is 64, otherwise 32-bit. Integer bit depths other than 8,
// 16 and 32 fall to 24-bit. The flag picks unsigned 8-bit for the WAV family and signed 8-bit for
// AIFF and CAF.
int pcmSubtype(const AudioFileOptions& o, bool unsigned8) {
    if (o.isFloat) return o.bits == 64 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT;
    switch (o.bits) {
        case 8: return unsigned8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8;
        case 16: return SF_FORMAT_PCM_16;
        case 32: return SF_FORMAT_PCM_32;
        default: return SF_FORMAT_PCM_24;
    }
}

int sndfileFormat(const AudioFileOptions& o) {
    bool mask = o.channelMask.has_value();
    switch (o.kind) {
        case FileKind::wav:
            // A requested channel mask forces the extensible header, because patchChannelMask
            // rejects any fmt chunk that is not extensible.
            return (mask ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | pcmSubtype(o, true);
        case FileKind::wavex:
        case FileKind::amb: return SF_FORMAT_WAVEX | pcmSubtype(o, true);
        case FileKind::rf64: return SF_FORMAT_RF64 | pcmSubtype(o, true);
        case FileKind::w64: return SF_FORMAT_W64 | pcmSubtype(o, true);
        case FileKind::aiff: return SF_FORMAT_AIFF | pcmSubtype(o, false);
        case FileKind::caf: return SF_FORMAT_CAF | pcmSubtype(o, false);
        case FileKind::flac:
            // FLAC is written as 16-bit only when 16 is asked for; every other depth becomes
            // 24-bit, and isFloat is ignored.
            return SF_FORMAT_FLAC | (o.bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
        case FileKind::ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        case FileKind::opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
        case FileKind::mp3: return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    }
    // Reached only for a kind value outside the enumerators handled above.
    return 0;
}

// Caller must ensure at+3 is inside the string.
uint32_t readLe32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Sets the channel mask of an extensible RIFF/RF64 file's fmt chunk, so that
// tests control the mask exactly (libsndfile writes its own).
void patchChannelMask(const std::filesystem::path& path, uint32_t mask) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string head(4096, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(f.gcount()));
    // A file shorter than 4096 bytes leaves eof and fail set after the read, which would block the
    // seek and write below.
    f.clear();
    // Skips the 12-byte form header (id, size, type) so the loop starts at the first chunk; for
    // RF64 the ds64 chunk is then stepped over like any other chunk.
    size_t at = 12;
    while (at + 8 <= head.size()) {
        uint32_t size = readLe32(head, at + 4);
        if (head.compare(at, 4, "fmt ") == 0) {
            // An extensible fmt payload is at least 40 bytes and has format tag 0xFFFE.
            if (size < 40 || (readLe32(head, at + 8) & 0xFFFF) != 0xFFFE)
                throw std::runtime_error("not an extensible fmt chunk");
            // The mask sits 20 bytes into the fmt payload: tag 2, channels 2, rate 4, byte rate 4,
            // block align 2, bits 2, extension size 2, valid bits 2.
            f.seekp(static_cast<std::streamoff>(at + 8 + 20));
            std::string v = le32(mask);
            f.write(v.data(), 4);
            if (!f) throw std::runtime_error("cannot patch channel mask");
            return;
        }
        // Chunk payloads are padded to an even length, and the pad byte is not counted in the size
        // field.
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("no fmt chunk to patch");
}

}  // namespace

float staircase(int channel, int64_t frame) {
    // For non-negative inputs k stays in [-8192, 8191], so samples lie in [-0.25, 0.25). Channel
    // 0, frame 0 gives -8192, i.e. -0.25. Channel 1, frame 0 gives 1009-8192 = -7183. The channel
    // term keeps the channels distinct.
    int64_t k = (frame * 3 + static_cast<int64_t>(channel) * 1009) % 16384 - 8192;
    return static_cast<float>(k) / 32768.0f;
}

// startFrame offsets the formula, so a slice starting at frame N matches frames N onward of a
// longer signal.
Planar staircaseSignal(int channels, int64_t frames, int64_t startFrame) {
    Planar p(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
    for (int c = 0; c < channels; ++c)
        for (int64_t i = 0; i < frames; ++i) p[c][i] = staircase(c, startFrame + i);
    return p;
}

Planar sineSignal(int channels, int64_t frames, double sampleRate, double hz, float amplitude) {
    // Every channel receives the same sine.
    return Planar(static_cast<size_t>(channels), sine(hz, amplitude, sampleRate, static_cast<size_t>(frames)));
}

void writeAudioFile(const std::filesystem::path& path, const Planar& samples, double sampleRate,
                    const AudioFileOptions& options) {
    if (samples.empty()) throw std::runtime_error("no channels to write");
    const int channels = static_cast<int>(samples.size());
    // The frame count comes from channel 0, so every other channel must hold at least that many
    // samples.
    const size_t frames = samples[0].size();
    SF_INFO info{};
    // The rate is rounded to the nearest integer, e.g. 44100.4 becomes 44100.
    info.samplerate = static_cast<int>(std::lround(sampleRate));
    info.channels = channels;
    info.format = sndfileFormat(options);
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));

    if (options.kind == FileKind::amb) {
        // libsndfile returns the requested ambisonic mode on success, so anything else means it
        // was refused.
        if (sf_command(f, SFC_WAVEX_SET_AMBISONIC, nullptr, SF_AMBISONIC_B_FORMAT) !=
            SF_AMBISONIC_B_FORMAT) {
            sf_close(f);
            throw std::runtime_error("libsndfile refused the Ambisonic sub-format");
        }
    }
    if (options.bextDescription) {
        SF_BROADCAST_INFO bi{};
        // The description is truncated to the field size and is not zero-terminated when it fills
        // the field.
        std::memcpy(bi.description, options.bextDescription->data(),
                    std::min(options.bextDescription->size(), sizeof bi.description));
        std::memcpy(bi.origination_date, "2024-01-02", 10);
        std::memcpy(bi.origination_time, "03:04:05", 8);
        if (sf_command(f, SFC_SET_BROADCAST_INFO, &bi, sizeof bi) != SF_TRUE) {
            sf_close(f);
            throw std::runtime_error("libsndfile refused the bext chunk");
        }
    }

    std::vector<float> interleaved(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) interleaved[i * channels + c] = samples[c][i];
    sf_count_t written = sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(frames));
    // The file is closed before checking the count, so it is not left open when the check throws.
    sf_close(f);
    if (written != static_cast<sf_count_t>(frames))
        throw std::runtime_error("short write to " + path.string());
    // Patching happens after close, so the header libsndfile flushed, including its own mask, is
    // overwritten in place.
    if (options.channelMask) patchChannelMask(path, *options.channelMask);
}

void writeTestFile(const std::filesystem::path& path, int channels, int64_t frames,
                   double sampleRate, const AudioFileOptions& options) {
    writeAudioFile(path, staircaseSignal(channels, frames), sampleRate, options);
}

void encodeWithFfmpeg(const std::filesystem::path& input, const std::filesystem::path& output,
                      const std::string& args) {
    // Paths are wrapped in single quotes while args is inserted unquoted, so it can carry several
    // options; -y overwrites an existing output.
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + input.string() +
                      "' " + args + " '" + output.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
}

// Little-endian: le32(0x01020304) yields bytes 04 03 02 01.
std::string le16(uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(static_cast<uint16_t>(v >> 16)); }

std::string le64(uint64_t v) {
    return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32));
}

RiffBuilder::RiffBuilder(std::string form, std::string type)
    : form_(std::move(form)), type_(std::move(type)) {}

RiffBuilder& RiffBuilder::chunk(const std::string& id, const std::string& payload) {
    return chunkWithSize(id, static_cast<uint32_t>(payload.size()), payload);
}

// The declared size goes into the header unchanged while the real payload is appended. A pad byte
// follows an odd-length payload and is not counted.
RiffBuilder& RiffBuilder::chunkWithSize(const std::string& id, uint32_t declaredSize,
                                        const std::string& payload) {
    body_ += id.substr(0, 4);
    body_ += le32(declaredSize);
    body_ += payload;
    if (payload.size() % 2) body_ += '\0';
    return *this;
}

RiffBuilder& RiffBuilder::fmt(int channels, uint32_t sampleRate, int bits, bool isFloat) {
    uint16_t blockAlign = static_cast<uint16_t>(channels * bits / 8);
    // Format tag 1 is integer PCM and 3 is float. Two 16-bit channels at 44100 Hz give block align
    // 4 and byte rate 176400.
    std::string p = le16(isFloat ? 3 : 1) + le16(static_cast<uint16_t>(channels)) +
                    le32(sampleRate) + le32(sampleRate * blockAlign) + le16(blockAlign) +
                    le16(static_cast<uint16_t>(bits));
    return chunk("fmt ", p);
}

RiffBuilder& RiffBuilder::bext(const std::string& description) {
    // Builds a 602-byte version-1 broadcast payload. The description is cut or zero-filled to 256
    // bytes. Time reference, UMID and the reserved tail are zero.
    std::string p = description.substr(0, 256);
    p.resize(256, '\0');
    p += std::string(32 + 32 + 10 + 8, '\0');  // originator, reference, date, time
    p += le64(0) + le16(1) + std::string(64, '\0') + std::string(10 + 180, '\0');
    return chunk("bext", p);
}

RiffBuilder& RiffBuilder::data16(int channels, int64_t frames) {
    std::string p;
    p.reserve(static_cast<size_t>(frames * channels * 2));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            p += le16(static_cast<uint16_t>(
                static_cast<int16_t>(std::lround(staircase(c, i) * 32768.0f))));
    return chunk("data", p);
}

RiffBuilder& RiffBuilder::formSize(uint32_t size) {
    formSize_ = size;
    return *this;
}

std::string RiffBuilder::bytes() const {
    // Without an override the size counts the 4-byte type plus all chunks. An explicit override of
    // 0 is still used because only the optional's presence is tested.
    uint32_t size = formSize_ ? *formSize_ : static_cast<uint32_t>(4 + body_.size());
    return form_.substr(0, 4) + le32(size) + type_.substr(0, 4) + body_;
}

std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

std::string be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }

std::string extended80(double value) {
    int e = 0;
    while (value >= std::ldexp(1.0, e + 1)) ++e;
    // Shifting to bit 63 keeps the explicit integer bit of the 64-bit extended mantissa set. The 8
    // mantissa bytes follow big-endian.
    const auto mantissa = static_cast<uint64_t>(std::ldexp(value, 63 - e));
    std::string out = be16(static_cast<uint16_t>(16383 + e));
    for (int k = 7; k >= 0; --k) out += static_cast<char>(mantissa >> (8 * k));
    return out;
}

AiffBuilder::AiffBuilder(std::string type) : type_(std::move(type)) {}

AiffBuilder& AiffBuilder::chunk(const std::string& id, const std::string& payload) {
    return chunkWithSize(id, static_cast<uint32_t>(payload.size()), payload);
}

AiffBuilder& AiffBuilder::chunkWithSize(const std::string& id, uint32_t declaredSize, const std::string& payload) {
    body_ += id.substr(0, 4) + be32(declaredSize) + payload;
    if (payload.size() % 2) body_ += '\0';
    return *this;
}

AiffBuilder& AiffBuilder::comm(int channels, double sampleRate, int bits, const std::string& compression) {
    // The frame count field is written as 0 whatever audio follows.
    std::string p = be16(static_cast<uint16_t>(channels)) + be32(0) + be16(static_cast<uint16_t>(bits)) +
                    extended80(sampleRate);
    // An empty compression string gives a plain AIFF COMM; otherwise the given bytes are appended,
    // followed by two zero bytes.
    if (!compression.empty()) p += compression + std::string(2, '\0');
    return chunk("COMM", p);
}

AiffBuilder& AiffBuilder::ssnd(const std::string& audio, uint32_t offset) {
    // The offset field is followed by a zero block size and then offset filler bytes, so a reader
    // must skip offset bytes before the audio.
    return chunk("SSND", be32(offset) + be32(0) + std::string(offset, 'o') + audio);
}

// The FORM size counts the 4-byte type plus the body.
std::string AiffBuilder::bytes() const { return "FORM" + be32(static_cast<uint32_t>(body_.size() + 4)) + type_ + body_; }

// Big-endian counterpart of data16, for AIFF and CAF payloads.
std::string staircase16be(int channels, int64_t frames) {
    std::string out;
    out.reserve(static_cast<size_t>(frames * channels * 2));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out += be16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(staircase(c, i) * 32768.0f))));
    return out;
}

std::string channelLayout(uint32_t tag, uint32_t bitmap, const std::vector<uint32_t>& descriptionLabels) {
    std::string out = be32(tag) + be32(bitmap) + be32(static_cast<uint32_t>(descriptionLabels.size()));
    // Each channel description is the label followed by 16 zero bytes for flags and three
    // coordinates.
    for (uint32_t label : descriptionLabels) out += be32(label) + std::string(16, '\0');
    return out;
}

CafBuilder& CafBuilder::desc(int channels, double sampleRate, int bits) {
    const auto rate = std::bit_cast<uint64_t>(sampleRate);
    const auto n = static_cast<uint32_t>(channels);
    // The rate is stored as the big-endian bits of an IEEE double. Flags are 0, meaning big-endian
    // integer samples. One frame per packet, so two 24-bit channels give 6 bytes per packet.
    return chunk("desc", be32(static_cast<uint32_t>(rate >> 32)) + be32(static_cast<uint32_t>(rate)) + "lpcm" +
                             be32(0) + be32(n * static_cast<uint32_t>(bits / 8)) + be32(1) + be32(n) +
                             be32(static_cast<uint32_t>(bits)));
}

CafBuilder& CafBuilder::chunk(const std::string& id, const std::string& payload) {
    return chunkWithSize(id, payload.size(), payload);
}

CafBuilder& CafBuilder::chunkWithSize(const std::string& id, uint64_t declaredSize, const std::string& payload) {
    // CAF sizes are 64-bit, written as high then low big-endian halves, and chunks get no padding.
    body_ += id.substr(0, 4) + be32(static_cast<uint32_t>(declaredSize >> 32)) +
             be32(static_cast<uint32_t>(declaredSize)) + payload;
    return *this;
}

// The 4-byte edit count precedes the audio and is counted in the chunk size.
CafBuilder& CafBuilder::data(const std::string& audio) { return chunk("data", be32(0) + audio); }

// File header: "caff", version 1, flags 0.
std::string CafBuilder::bytes() const { return "caff" + be16(1) + be16(0) + body_; }

std::string w64Guid(const char* fourcc, bool riffFamily) {
    static const std::string kTail("\xF3\xAC\xD3\x11\x8C\xD1\x00\xC0\x4F\x8E\xDB\x8A", 12);
    static const std::string kRiffTail("\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00", 12);
    // A 16-byte identifier: the four-character code followed by one of two fixed 12-byte tails.
    return std::string(fourcc, 4) + (riffFamily ? kRiffTail : kTail);
}

W64Builder& W64Builder::chunk(const std::string& guid, const std::string& payload) {
    // Wave64 sizes include the 16-byte GUID and the 8-byte size field, hence the added 24.
    return chunkWithSize(guid, 24 + payload.size(), payload);
}

W64Builder& W64Builder::chunkWithSize(const std::string& guid, uint64_t declaredSize, const std::string& payload) {
    body_ += guid + le64(declaredSize) + payload;
    // Pads the body to a multiple of 8: a body of 45 bytes gets 3 zero bytes.
    body_.append((8 - body_.size() % 8) % 8, '\0');
    return *this;
}

// The 40 counts the outer GUID, size field and form GUID ahead of the body.
std::string W64Builder::bytes() const { return w64Guid("riff", true) + le64(40 + body_.size()) + w64Guid("wave") + body_; }

}  // namespace qm::test
