/*
 * Writes a 24-bit extensible-PCM WAV file with a bext chunk in a single pass. The constructors
 * write the fixed 678-byte header, with its two size fields left at zero. append and appendAll
 * turn planar float buffers into interleaved little-endian three-byte samples in scratch_, write
 * them and add to dataBytes_. finish then pads an odd data chunk and patches both sizes in place
 * with pwrite. System failures become AppError via fail, which reads errno.
 */
#include "audio/WavFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "platform/AppError.h"
#include "platform/FileAccess.h"

namespace qm {

namespace {

// Frames converted per pass of appendAll, which bounds scratch_ to 65536 × channels × 3 bytes, for
// example 393216 bytes for stereo.
constexpr int64_t kAppendAllBlock = 65536;

void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char(v >> 8);
}

void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// UTF-8 bytes cut to the field's width, the rest zeros.
void putText(std::string& s, size_t at, size_t width, const std::string& text) {
    // Only the copied bytes change, so a shorter text relies on h having been zero-filled when it
    // was built.
    std::memcpy(s.data() + at, text.data(), std::min(width, text.size()));
}

}  // namespace

int32_t WavFileWriter::sampleValue(float x) {
    if (!(x < 1.0f)) return 8388607;  // also NaN
    const double clamped = std::max(double(x), -1.0);
    // For example, -1.0 gives -8388607, and 0.5 gives round(4194303.5) = 4194304.
    return int32_t(std::round(clamped * 8388607.0));  // halves away from zero
}

WavFileWriter::WavFileWriter(const std::filesystem::path& url, double sampleRate, int channels,
                             uint32_t mask, const std::string& description)
    : channels_(channels), name_(url.filename().string()) {
    std::error_code ec;
    if (url.has_parent_path()) {
        // The error_code overload reports failure through ec instead of throwing, and a folder
        // that already exists is not an error.
        std::filesystem::create_directories(url.parent_path(), ec);
        if (ec) throw AppError(kWriteFailed, fmt::format("Couldn't create the folder for \"{}\": {}", name_,
                                                         ec.message()));
    }
    // O_TRUNC drops any old content, so the header lands at offset 0, where finish later patches
    // its absolute offsets.
    fd_ = ::open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("create");
    try {
        writeHeader(sampleRate, mask, description);
    } catch (...) {
        // No destructor runs for a constructor that throws: the descriptor
        // (and with it the disk space of a file its caller removes) would
        // stay held until the process ends.
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

// ownsFd_ is false, so neither the destructor nor finish closes fd. finish patches offsets 4 and
// 674, so the header must start the file.
WavFileWriter::WavFileWriter(int fd, const std::string& name, double sampleRate, int channels, uint32_t mask,
                             const std::string& description)
    : channels_(channels), fd_(fd), ownsFd_(false), name_(name) {
    writeHeader(sampleRate, mask, description);
}

void WavFileWriter::writeHeader(double sampleRate, uint32_t mask, const std::string& description) {
    const int channels = channels_;
    // Rounded to the nearest whole rate, for example 44100.4 becomes 44100.
    const auto rate = uint32_t(std::llround(sampleRate));
    std::string h(kHeaderBytes, '\0');
    std::memcpy(h.data(), "RIFF", 4);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    // 40 = 16 basic bytes + 2 for the extension size + 22 extension bytes, the value written at
    // 36.
    put32(h, 16, 40);
    put16(h, 20, 0xFFFE);
    put16(h, 22, uint16_t(channels));
    put32(h, 24, rate);
    // The multiplication is widened to 64 bits before the cast. For example, 2 × 48000 × 3 gives
    // 288000 bytes per second.
    put32(h, 28, uint32_t(uint64_t(channels) * rate * 3));
    put16(h, 32, uint16_t(channels * 3));
    put16(h, 34, 24);
    put16(h, 36, 22);
    put16(h, 38, 24);
    put32(h, 40, mask);
    static const unsigned char pcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(h.data() + 44, pcmGuid, 16);
    std::memcpy(h.data() + 60, "bext", 4);
    // 68 + 602 = 670, where the data chunk's id is written.
    put32(h, 64, 602);
    putText(h, 68, 256, description);
    putText(h, 324, 32, "Quillmarsh");
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // YYYY-MM-DD fills the 10-byte date field exactly, and HH:MM:SS fills the 8-byte time field.
    putText(h, 388, 10, fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
    putText(h, 398, 8, fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec));
    put16(h, 414, 1);  // version; time reference, UMID, loudness and reserved stay zero
    // The data size at 674 (kDataSizeOffset) stays zero until finish, and the samples begin at
    // 678.
    std::memcpy(h.data() + 670, "data", 4);
    writeAll(h.data(), h.size());
}

WavFileWriter::~WavFileWriter() {
    // finish sets fd_ to -1, so a finished writer closes nothing here.
    if (fd_ >= 0 && ownsFd_) ::close(fd_);
}

// errno must still hold the failing call's code, so this is called right after that call.
void WavFileWriter::fail(const std::string& what) const {
    throw AppError(kWriteFailed, fmt::format("Couldn't {} \"{}\": {}", what, name_,
                                             std::strerror(errno)));
}

void WavFileWriter::writeAll(const void* data, size_t size) {
    if (!FileAccess::writeAll(fd_, data, size)) fail("write");
}

void WavFileWriter::writeAt(uint64_t offset, const void* data, size_t size) {
    // pwrite leaves the file offset alone, so later appends still go to the end.
    if (::pwrite(fd_, data, size, off_t(offset)) != ssize_t(size)) fail("write");
}

size_t WavFileWriter::convert(const float* const* inputs, const int64_t* lengths, size_t inputCount,
                              int64_t offset, int64_t frames) {
    const size_t bytes = size_t(frames) * size_t(channels_) * 3;
    // scratch_ only grows and is reused between blocks.
    if (scratch_.size() < bytes) scratch_.resize(bytes);
    uint8_t* out = scratch_.data();
    for (int64_t k = 0; k < frames; ++k) {
        const int64_t frame = offset + k;
        for (int c = 0; c < channels_; ++c) {
            float x = 0.0f;
            // A channel past inputCount, a null buffer or a frame past that input's length is
            // written as 0.
            if (size_t(c) < inputCount && inputs[c] && frame < lengths[c]) x = inputs[c][frame];
            // A negative value keeps its two's-complement low three bytes, so -1 is stored as FF
            // FF FF.
            const auto v = uint32_t(sampleValue(x));
            *out++ = uint8_t(v & 0xFF);
            *out++ = uint8_t((v >> 8) & 0xFF);
            *out++ = uint8_t((v >> 16) & 0xFF);
        }
    }
    return bytes;
}

void WavFileWriter::writeBlock(size_t bytes, const char* limitText) {
    // The check comes before the write, so a refused block leaves the file and dataBytes_
    // untouched.
    if (dataBytes_ + bytes > kMaxDataBytes) throw AppError(20, limitText);
    dataBytes_ += bytes;
    writeAll(scratch_.data(), bytes);
}

void WavFileWriter::append(std::span<const float* const> channels, int64_t frames) {
    if (frames < 1 || channels_ < 1) return;
    const uint64_t bytes = uint64_t(frames) * uint64_t(channels_) * 3;
    if (dataBytes_ + bytes > kMaxDataBytes)
        throw AppError(20, "Selection too long for a WAV file (4 GB limit)");
    // Every buffer passed is taken to hold `frames` frames.
    std::vector<int64_t> lengths(channels.size(), frames);
    convert(channels.data(), lengths.data(), channels.size(), 0, frames);
    writeBlock(size_t(bytes), "Selection too long for a WAV file (4 GB limit)");
}

void WavFileWriter::append(std::span<float* const> channels, int64_t frames) {
    std::vector<const float*> inputs(channels.begin(), channels.end());
    append(std::span<const float* const>(inputs), frames);
}

void WavFileWriter::appendAll(const std::vector<std::vector<float>>& channels) {
    std::vector<int> order(channels.size());
    for (size_t c = 0; c < order.size(); ++c) order[c] = int(c);
    appendAll(channels, order);
}

void WavFileWriter::appendAll(const std::vector<std::vector<float>>& channels, const std::vector<int>& order) {
    // The frame count comes from channels[0] alone, so an empty first array writes nothing.
    if (channels.empty() || channels[0].empty() || channels_ < 1) return;
    const auto total = int64_t(channels[0].size());
    std::vector<const float*> inputs;
    std::vector<int64_t> lengths;
    for (int from : order) {
        const bool held = from >= 0 && size_t(from) < channels.size();
        inputs.push_back(held ? channels[size_t(from)].data() : nullptr);
        lengths.push_back(held ? int64_t(channels[size_t(from)].size()) : 0);
    }
    static const char* const limitText = "Too long for a WAV file (4 GB limit)";
    // For example, 150000 frames go out as blocks of 65536, 65536 and 18928.
    for (int64_t offset = 0; offset < total; offset += kAppendAllBlock) {
        const int64_t frames = std::min(kAppendAllBlock, total - offset);
        const uint64_t bytes = uint64_t(frames) * uint64_t(channels_) * 3;
        // Earlier blocks are already written, so a refusal here leaves a partial data chunk.
        if (dataBytes_ + bytes > kMaxDataBytes) throw AppError(20, limitText);
        convert(inputs.data(), lengths.data(), inputs.size(), offset, frames);
        writeBlock(size_t(bytes), limitText);
    }
}

void WavFileWriter::finish() {
    // A second call does nothing.
    if (fd_ < 0) return;
    uint64_t length = kHeaderBytes + dataBytes_;
    // RIFF chunks must end on even offsets. The pad byte counts in the RIFF size but not in the
    // data size, for example one mono frame of 3 bytes.
    if (dataBytes_ % 2 == 1) {
        const char zero = 0;
        writeAll(&zero, 1);
        ++length;
    }
    unsigned char size[4];
    // The size excludes the 8 bytes of the RIFF id and size. For example, 6 data bytes give 684 -
    // 8 = 676.
    const auto riff = uint32_t(length - 8);
    for (int i = 0; i < 4; ++i) size[i] = uint8_t((riff >> (8 * i)) & 0xFF);
    writeAt(4, size, 4);
    const auto data = uint32_t(dataBytes_);
    for (int i = 0; i < 4; ++i) size[i] = uint8_t((data >> (8 * i)) & 0xFF);
    writeAt(dataSizeOffset_, size, 4);
    const int fd = fd_;
    // fd_ is cleared before close, so a failing close cannot lead the destructor to close the
    // descriptor again.
    fd_ = -1;
    if (ownsFd_ && ::close(fd) != 0) fail("close");
}

}  // namespace qm
