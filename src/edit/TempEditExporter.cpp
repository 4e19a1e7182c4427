#include "edit/TempEditExporter.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "audio/Speakers.h"
#include "audio/WavFileWriter.h"
#include "edit/TempEditRenderer.h"
#include "platform/AppError.h"
#include "platform/FileAccess.h"

namespace qm::TempEditExporter {

uint32_t mask(int channels) {
    if (channels == 2) return 3;
    if (channels == 1) return 4;
    return 0;
}

Storage storage(const SourceFormat& source, int channels) {
    Storage s{mask(channels), {}};
    const auto* list = source.speakerList();
    if (s.mask != 0 || !list || static_cast<int>(list->size()) != channels) return s;
    const std::vector<SourceFormat> plain = SourceFormat::options(channels);
    if (!plain.empty() && plain.front() == source) return s;
    if (const auto wave = WaveMask::mask(*list)) {
        s.mask = wave->mask;
        for (SpeakerID speaker : wave->order) s.order.push_back(*speaker::firstIndex(*list, speaker));
    }
    return s;
}

std::vector<std::string> noteLines(const std::string& fileName, double seconds, const EditPlan& plan) {
    const std::string match =
        plan.quality < 0.999 ? fmt::format("  \u00b7 splice match {:.0f}%", plan.quality * 100) : "";
    return {fmt::format("{}  {}  ({:.2f} s){}", fileName, "", seconds, match), "    " + plan.map};
}

std::string notesName(const std::string& base) { return base + " - Edit Notes.txt"; }

namespace {

// Whether `folder` may hold the edits of `source`: nothing there, or our
// notes in it naming that source.
bool usableFor(const std::filesystem::path& folder, const std::filesystem::path& source, const std::string& base) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(folder, ec);
    if (status.type() == std::filesystem::file_type::not_found) return true;
    if (status.type() != std::filesystem::file_type::directory) return false;
    std::ifstream notes(folder / notesName(base));
    if (!notes) return false;
    const std::string wanted = "Source: " + source.string();
    std::string line;
    // The line sits near the top; a few lines are enough.
    for (int i = 0; i < 8 && std::getline(notes, line); ++i)
        if (line == wanted) return true;
    return false;
}

}  // namespace

std::filesystem::path ownFolder(const std::filesystem::path& folder, const std::filesystem::path& source,
                                const std::string& base, const std::set<std::filesystem::path>& taken) {
    if (!taken.contains(folder) && usableFor(folder, source, base)) return folder;
    const auto parent = folder.parent_path();
    const std::string name = folder.filename().string();
    for (int n = 2;; ++n) {
        auto candidate = parent / (name + " " + std::to_string(n));
        if (!taken.contains(candidate) && usableFor(candidate, source, base)) return candidate;
    }
}

namespace {

// The frames of an edit rendered and written at once.
constexpr int64_t kWriteBlock = 1 << 16;

// Renders and writes every plan into the folder, which exists, then the notes.
Result writeInto(const Job& job, const EditOps::Channels& channels) {
    Result result;
    result.folder = job.folder;
    std::vector<std::string> lines = job.header;
    lines.emplace_back();
    for (const auto& plan : job.plans) {
        const std::string fileName = job.base + " - " + plan.name + ".wav";
        const auto url = job.folder / fileName;
        const TempEditRenderer::Rendering rendering(plan, channels, job.sampleRate, job.options);
        const int64_t frames = channels.empty() ? 0 : rendering.frames();
        FileAccess::writeThroughTemporary(url, [&](FileAccess::TemporaryFile& file) {
            WavFileWriter writer(file.fd(), file.displayName(), job.sampleRate, static_cast<int>(channels.size()),
                                 job.mask, "Quillmarsh temp edit: " + job.base + " " + plan.name + ". " + plan.map);
            // A block at a time: an edit as long as the source is never
            // held whole beside it.
            EditOps::Channels block;
            for (int64_t from = 0; from < frames; from += kWriteBlock) {
                rendering.read(from, std::min(frames, from + kWriteBlock), block);
                if (job.order.empty())
                    writer.appendAll(block);
                else
                    writer.appendAll(block, job.order);
            }
            writer.finish();
        });
        result.files.push_back(url);
        for (auto& line : noteLines(fileName, static_cast<double>(frames) / job.sampleRate, plan))
            lines.push_back(std::move(line));
    }

    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    result.notes = job.folder / notesName(job.base);
    FileAccess::writeText(result.notes, text);
    return result;
}

}  // namespace

Result write(const Job& job, const EditOps::Channels& channels) {
    std::error_code ec;
    const bool made = std::filesystem::create_directories(job.folder, ec);
    if (ec || !std::filesystem::is_directory(job.folder))
        throw AppError(FileAccess::kWriteFailed,
                       "Couldn't create the folder " + job.folder.filename().string() + ": " +
                           (ec ? ec.message() : std::string("not a folder")));
    try {
        return writeInto(job, channels);
    } catch (...) {
        // A folder this export made and nothing went into would pass for
        // another source's (it has no notes), and the next export of this
        // source would go elsewhere: it is removed again (only when empty).
        if (made) std::filesystem::remove(job.folder, ec);
        throw;
    }
}

}  // namespace qm::TempEditExporter
