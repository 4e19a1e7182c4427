#include "edit/TempEditExporter.h"
#include "platform/AppError.h"

#include "edit/PeakCache.h"

#include <gtest/gtest.h>

#include "support/Failures.h"
#include "support/TempDir.h"

using namespace qm;

TEST(TempEditExporter, NoteLinesAndMasks) {
    EditPlan plan;
    plan.map = "b1-b4";
    plan.quality = 0.9985;  // shown as 100 without decimals
    EXPECT_EQ(TempEditExporter::noteLines("T - 30s.wav", 30.004, plan),
              (std::vector<std::string>{"T - 30s.wav    (30.00 s)  \u00b7 splice match 100%", "    b1-b4"}));
    plan.quality = 0.999;
    EXPECT_EQ(TempEditExporter::noteLines("T - 30s.wav", 30, plan)[0], "T - 30s.wav    (30.00 s)");
    EXPECT_EQ(TempEditExporter::mask(2), 3u);
    EXPECT_EQ(TempEditExporter::mask(1), 4u);
    EXPECT_EQ(TempEditExporter::mask(6), 0u);
}

namespace {
// The temp edits of "Theme" at 48 kHz into "Theme Edits" in `dir`: one plan,
// "Full", of `frames` frames.
TempEditExporter::Job themeJob(const test::TempDir& dir, int64_t frames) {
    TempEditExporter::Job job;
    job.base = "Theme";
    job.sampleRate = 48000;
    job.folder = dir / "Theme Edits";
    EditPlan full;
    full.name = "Full";
    full.spans = {{0, frames}};
    job.plans = {full};
    return job;
}
}  // namespace

TEST(TempEditExporter, AFailedWavFileLeavesNoNotes) {
    test::TempDir dir;
    TempEditExporter::Job job = themeJob(dir, 4800);
    job.header = {"Quillmarsh temp edits: Theme"};
    job.plans.push_back(job.plans[0]);
    job.plans[1].name = "Long";
    // The second file's name is taken by a folder: it cannot be written.
    std::filesystem::create_directories(job.folder / "Theme - Long.wav");
    const EditOps::Channels channels(2, std::vector<float>(48000, 0.25f));
    EXPECT_THROW(TempEditExporter::write(job, channels), AppError);
    EXPECT_TRUE(std::filesystem::is_regular_file(job.folder / "Theme - Full.wav"));
    EXPECT_FALSE(std::filesystem::exists(job.folder / "Theme - Edit Notes.txt"));

    job.plans.pop_back();
    const auto result = TempEditExporter::write(job, channels);
    EXPECT_EQ(result.files, std::vector<std::filesystem::path>{job.folder / "Theme - Full.wav"});
    EXPECT_EQ(test::readBytes(result.notes), "Quillmarsh temp edits: Theme\n\nTheme - Full.wav    (0.10 s)\n    ");
}

// An export that could write nothing leaves no folder: an edits folder
// without notes would pass for another source's, and the next export of
// this source would go to "Theme Edits 2". A folder that was there stays.
TEST(TempEditExporter, AnExportThatWritesNothingLeavesNoFolderOfItsOwn) {
    test::TempDir dir;
    const TempEditExporter::Job job = themeJob(dir, 48000);
    const EditOps::Channels channels(2, std::vector<float>(48000, 0.25f));
    const auto fails = [&] {
        test::FileSizeLimit disk(2000);
        return test::appErrorCode([&] { TempEditExporter::write(job, channels); });
    };

    EXPECT_EQ(fails(), kFileWriteFailed);
    EXPECT_FALSE(std::filesystem::exists(job.folder));
    EXPECT_EQ(TempEditExporter::ownFolder(job.folder, dir / "Theme.wav", job.base), job.folder);

    std::filesystem::create_directory(job.folder);
    EXPECT_EQ(fails(), kFileWriteFailed);
    EXPECT_TRUE(std::filesystem::is_directory(job.folder));
}

TEST(PeakCache, OneMinAndMaxPer256Frames) {
    PeakCache peaks;
    std::vector<float> ramp(257);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) - 100;
    peaks.rebuild({{0.5f}, ramp, {}});
    EXPECT_EQ(peaks.mins[0], std::vector<float>{0.5f});
    EXPECT_EQ(peaks.mins[1], (std::vector<float>{-100, 156}));
    EXPECT_EQ(peaks.maxs[1], (std::vector<float>{155, 156}));
    EXPECT_TRUE(peaks.mins[2].empty());
}
