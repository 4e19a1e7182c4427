// Temp edits for many files through the composition root, on generated
// drums (8 s at 120 BPM) in temporary folders: folders per source, masks,
// notes, skips and failures, the messages and the reveal (one file manager
// window a batch).
#include "app/shell/BatchTempEdits.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QUrl>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <chrono>
#include <map>
#include <thread>

#include "app/EventLoopWait.h"
#include "analysis/MusicAnalysis.h"
#include "analysis/Signal.h"
#include "app/DBusStandIn.h"
#include "app/core/FileReveal.h"
#include "app/core/SettingsStore.h"
#include "app/editor/EditorModel.h"
#include "app/player/PlayerModel.h"
#include "app/shell/AppFakes.h"
#include "app/shell/AppModel.h"
#include "audio/AudioFileInfo.h"
#include "edit/TempEditExporter.h"
#include "edit/TempEditPlanner.h"
#include "platform/FileAccess.h"
#include "support/AudioFiles.h"
#include "support/RhythmSignals.h"
#include "support/TempDir.h"
#include "support/Timeouts.h"

using namespace qm;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Drums are written at this rate, and the notes test divides an edit's frame count by it to get
// the duration it expects; for example 176400 frames give "4.00 s".
constexpr double kRate = 44100;

// Every wait in this file turns the event loop through test::untilEventLoop so that the batch's
// queued work and messages can arrive; callers treat a false result as the condition never holding
// within the limit.
bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    return test::untilEventLoop(condition, limit);
}

// Drums at 120 BPM on every channel.
void writeDrums(const fs::path& file, int channels = 2, double seconds = 8, test::FileKind kind = test::FileKind::wav) {
    // The pattern is one channel of samples, and Planar(channels, samples) repeats it on each
    // channel, so every channel of a written file holds the same drums at 24 bits.
    const auto piece = test::drumPattern({.seconds = seconds, .sampleRate = kRate});
    test::writeAudioFile(file, test::Planar(channels, piece.samples), kRate, {kind, 24});
}

// The channel mask of a WAVE_FORMAT_EXTENSIBLE file; none for a plain one.
std::optional<uint32_t> channelMask(const fs::path& file) {
    // The fmt chunk's data starts 8 bytes after its id (4-byte id, 4-byte size), and the channel
    // mask sits 20 bytes into that data, so the file must hold at least fmt + 8 + 24 bytes to read
    // it.
    const std::string bytes = test::readBytes(file);
    const auto fmt = bytes.find("fmt ");
    if (fmt == std::string::npos || bytes.size() < fmt + 8 + 24) return std::nullopt;
    // Only the low 16 bits of the little-endian chunk size are read; a plain PCM fmt chunk is 16
    // bytes, an extensible one 40, so anything under 40 has no mask.
    const auto size = static_cast<uint8_t>(bytes[fmt + 4]) | static_cast<uint8_t>(bytes[fmt + 5]) << 8;
    if (size < 40) return std::nullopt;
    uint32_t mask = 0;
    // Reads the four mask bytes little-endian: starting at the highest byte and shifting left
    // leaves byte 0 in the lowest 8 bits.
    for (int i = 3; i >= 0; --i) mask = mask << 8 | static_cast<uint8_t>(bytes[fmt + 8 + 20 + i]);
    return mask;
}

// A file's bytes with the broadcast chunk's origination date and time
// blanked: two writes of one edit a second apart differ only there.
std::string unstamped(const fs::path& file) {
    std::string bytes = test::readBytes(file);
    const auto bext = bytes.find("bext");
    // In the broadcast chunk's data the origination date (10 bytes) and time (8 bytes) follow 320
    // bytes of text fields, so those 18 bytes are overwritten with NULs when the chunk is long
    // enough to hold them.
    if (bext != std::string::npos && bytes.size() >= bext + 8 + 338) bytes.replace(bext + 8 + 320, 18, 18, '\0');
    return bytes;
}

// Sorted by path because directory iteration order is unspecified, so lists from two folders can
// be compared and counted alike.
std::vector<fs::path> wavsIn(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".wav") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Each entry adds its bool (0 or 1), so the result counts the files whose names end in the notes
// suffix.
int notesIn(const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().ends_with(" - Edit Notes.txt");
    return n;
}

// Builds a full AppModel over fake platform pieces in a temporary folder and records every message
// the player shows, so a test can compare the progress and closing texts of a batch.
class BatchTempEditsTest : public testing::Test {
protected:
    // The app goes first so that no batch work outlives the test, then the writable-check override
    // some tests install is cleared so it cannot reach the next test.
    void TearDown() override {
        app_.reset();
        FileAccess::setWritableCheck({});
    }

    // A test that needs a real reveal over a bus passes its own workspace; otherwise the fake
    // workspace from pieces_ is kept and its revealed folders can be inspected.
    void make(std::unique_ptr<FileReveal> workspace = nullptr) {
        AppPlatform p = pieces_.platform(dir_.path());
        if (workspace) p.workspace = std::move(workspace);
        app_ = std::make_unique<AppModel>(std::move(p));
        // Points the pulls folder into the temporary folder, where edits go when they are not
        // written beside their source.
        app_->settings().update([&](AppSettings& s) { s.pullsFolder = (dir_ / "Pulls").string(); });
        QObject::connect(&app_->player(), &PlayerModel::messageChanged, [this] {
            // A cleared message is recorded as an empty string, so the list keeps one entry per
            // change in order.
            messages_.push_back(app_->player().message().value_or(""));
        });
    }

    // Runs a batch and waits for its closing text.
    std::string batch(const std::vector<fs::path>& urls) {
        // Closing texts are counted before the batch starts, so a second batch in one test waits
        // for its own closing text rather than returning at once on an earlier one.
        const size_t before = finals();
        app_->makeTempEdits(urls);
        EXPECT_TRUE(until([&] { return finals() > before; })) << app_->player().message().value_or("");
        // On success the newest message is the closing text just counted by finals().
        return messages_.empty() ? "" : messages_.back();
    }
    size_t finals() const {
        return std::count_if(messages_.begin(), messages_.end(), [](const std::string& m) {
            // "Temp edits: analyzing 2 files…" starts like a closing text but ends in the
            // ellipsis, so it counts as progress; "Temp edits 1/2: …" has no colon after "edits"
            // and never matches.
            return m.starts_with("Temp edits written") || (m.starts_with("Temp edits: ") && !m.ends_with("\u2026"));
        });
    }

    test::TempDir dir_;
    test::FakePieces pieces_;
    std::unique_ptr<AppModel> app_;
    std::vector<std::string> messages_;
};

}  // namespace

// Four items go in: a folder, two audio files and a text file; only the audio files are analysed,
// each into its own "<base> Edits" folder, and the file manager is asked once for the batch.
TEST_F(BatchTempEditsTest, TwoSourcesInOneFolderGetTwoFoldersThatTheFileManagerShowsInOneWindow) {
    test::PrivateBus bus;
    test::FileManagerStandIn manager(bus.connect("manager"));
    make(std::make_unique<DesktopFileReveal>(bus.connect("client")));
    const fs::path music = dir_ / "Music";
    fs::create_directories(music);
    writeDrums(music / "Alpha.wav");
    // Beta is mono, so the two sources also differ in channel count.
    writeDrums(music / "Beta.wav", 1);
    test::writeBytes(music / "notes.txt", "x");
    fs::create_directories(music / "Sub");

    // The closing text lists the two non-audio items after the count, in the order they were
    // given.
    const std::string last = batch({music / "Sub", music / "Alpha.wav", music / "notes.txt", music / "Beta.wav"});
    EXPECT_EQ(last,
              "Temp edits: 2 files written; Sub skipped: not an audio file; notes.txt skipped: not an audio file");
    // Every message but the last is progress: the analysing count leaves out the skipped items,
    // and files are numbered 1/2 and 2/2 in the order given.
    EXPECT_EQ(std::vector<std::string>(messages_.begin(), messages_.end() - 1),
              (std::vector<std::string>{"Temp edits: analyzing 2 files\u2026", "Temp edits 1/2: Alpha.wav",
                                        "Temp edits 2/2: Beta.wav"}));
    for (const char* name : {"Alpha", "Beta"}) {
        const fs::path folder = music / (std::string(name) + " Edits");
        ASSERT_TRUE(fs::is_directory(folder)) << name;
        EXPECT_FALSE(wavsIn(folder).empty()) << name;
        EXPECT_EQ(notesIn(folder), 1) << name;
    }
    ASSERT_TRUE(until([&] { return manager.calls.size() == 1; }));
    std::vector<fs::path> shown;
    // The file manager is sent URIs; each is turned back into a local path for comparison.
    for (const QString& uri : manager.calls[0]) shown.push_back(QUrl(uri).toLocalFile().toStdString());
    EXPECT_EQ(shown, (std::vector<fs::path>{music / "Alpha Edits"})) << "their folder, the first selected";
}

TEST_F(BatchTempEditsTest, OneBatchOpensOneFileManagerWindowWhenTheFileManagerIsSlowToAnswer) {
    test::PrivateBus bus;
    test::OpenerStandIn opener;
    opener.install();
    // The file manager answers after the reveal stops waiting.
    test::SlowFileManager manager(bus, 1500);
    auto reveal = std::make_unique<DesktopFileReveal>(bus.connect("client"), 200ms);
    // Records every finished signal of the reveal, so a second reveal of the same batch would show
    // up as a second entry.
    QSignalSpy done(reveal.get(), &FileReveal::finished);
    make(std::move(reveal));
    writeDrums(dir_ / "Theme.wav");

    ASSERT_EQ(batch({dir_ / "Theme.wav"}), "Temp edits written for 1 file");
    ASSERT_TRUE(until([&] { return !done.isEmpty(); }));
    EXPECT_EQ(done.size(), 1);
    // The first signal's first argument is its outcome, which still names the file manager even
    // though its answer came late.
    EXPECT_EQ(done.first().first().value<FileReveal::Outcome>(), FileReveal::Outcome::fileManager);
    EXPECT_TRUE(until([&] { return manager.calls() > 0; }));
    EXPECT_EQ(manager.calls(), 1u);
    EXPECT_TRUE(opener.calls().empty()) << "a second window, the folder's";
}

// Runs the batch and then the same analysis, planning and export by hand into another folder, and
// expects the same notes and, apart from the broadcast timestamp, the same audio bytes.
TEST_F(BatchTempEditsTest, TheBatchWritesTheBytesTheExporterWritesForTheSameAnalysis) {
    make();
    const fs::path source = dir_ / "Theme.wav";
    writeDrums(source);
    ASSERT_EQ(batch({source}), "Temp edits written for 1 file");
    const fs::path folder = dir_ / "Theme Edits";

    // The same steps called one by one, into another folder.
    const PlanarAudio audio = Signal::readPlanar(source);
    // The analysis is given the layout the file was detected with and its file name, as the batch
    // sees them.
    const auto outcome = AnalysisPipeline::run(audio.channels, audio.sampleRate,
                                               AudioFileInfo::load(source).detected, "Theme.wav");
    ASSERT_TRUE(outcome.analysis);
    TempEditExporter::Job job;
    job.base = "Theme";
    // The batch's own options, so the plans below match the ones the batch used.
    job.options = BatchTempEdits::options();
    job.plans = TempEditPlanner::plans(outcome.analysis->grid, outcome.analysis->structure, kRate,
                                       static_cast<int64_t>(audio.channels[0].size()), job.options);
    job.sampleRate = kRate;
    job.header = EditorModel::notesHeader("Theme", source, *outcome.analysis, outcome.analysis->structure.pins);
    // 3 is the mask the mask test expects for a stereo source.
    job.mask = 3;
    // A separate folder keeps the direct write from colliding with the batch's "Theme Edits".
    job.folder = dir_ / "Direct";
    const auto direct = TempEditExporter::write(job, audio.channels);

    const std::string notes = test::readBytes(folder / "Theme - Edit Notes.txt");
    EXPECT_EQ(notes, test::readBytes(direct.notes));
    for (const auto& file : direct.files)
        EXPECT_EQ(unstamped(folder / file.filename()), unstamped(file)) << file.filename();
    // The batch folder holds no more audio files than the direct export wrote.
    EXPECT_EQ(wavsIn(folder).size(), direct.files.size());

    // The notes: header, one empty line, then two lines per edit, joined
    // with line feeds and no final one.
    std::string expected;
    // Each header line ends in a line feed, and each edit's text starts with one, so the header is
    // followed by exactly one empty line.
    for (const auto& line : job.header) expected += line + "\n";
    for (size_t i = 0; i < job.plans.size(); ++i) {
        const auto& plan = job.plans[i];
        const auto info = AudioFileInfo::load(direct.files[i]);
        const std::string match =
            plan.quality < 0.999 ? fmt::format("  \u00b7 splice match {:.0f}%", plan.quality * 100) : "";
        expected += fmt::format("\nTheme - {}.wav    ({:.2f} s){}\n    {}", plan.name,
                                static_cast<double>(info.frames) / kRate, match, plan.map);
    }
    EXPECT_EQ(notes, expected);
    // The last edit's map line ends the notes without a line feed.
    EXPECT_NE(notes.back(), '\n');
    EXPECT_TRUE(notes.starts_with("Quillmarsh temp edits: Theme\nSource: " + source.string() + "\n"));
    // Exactly one reveal, of the one written folder.
    EXPECT_EQ(pieces_.workspace->revealed, (std::vector<std::vector<fs::path>>{{folder}}));
}

// A WAV and an AIFF share the base name "Cue"; the second gets "Cue Edits 2", each folder's notes
// name its own source, and later runs go back to the same folder.
TEST_F(BatchTempEditsTest, SourcesWithOneBaseNameNeverShareAFolder) {
    make();
    writeDrums(dir_ / "Cue.wav");
    writeDrums(dir_ / "Cue.aif", 2, 8, test::FileKind::aiff);
    ASSERT_EQ(batch({dir_ / "Cue.wav", dir_ / "Cue.aif"}), "Temp edits written for 2 files");
    // Cuts the notes from "Source: " up to the next line feed, leaving the source line without it.
    const auto sourceLine = [&](const fs::path& folder) {
        const std::string notes = test::readBytes(folder / "Cue - Edit Notes.txt");
        return notes.substr(notes.find("Source: "), notes.find('\n', notes.find("Source: ")) - notes.find("Source: "));
    };
    EXPECT_EQ(sourceLine(dir_ / "Cue Edits"), "Source: " + (dir_ / "Cue.wav").string());
    EXPECT_EQ(sourceLine(dir_ / "Cue Edits 2"), "Source: " + (dir_ / "Cue.aif").string());

    // Again, one at a time: each goes back to its own folder; the other's
    // files stay as they were.
    std::map<fs::path, std::string> first;
    // Snapshots every file of the WAV's folder so a later run for the AIFF can be shown not to
    // touch it.
    for (const auto& f : fs::directory_iterator(dir_ / "Cue Edits")) first[f.path()] = test::readBytes(f.path());
    // Running the AIFF alone goes to "Cue Edits 2" again, not to the first free name.
    ASSERT_EQ(batch({dir_ / "Cue.aif"}), "Temp edits written for 1 file");
    EXPECT_EQ(pieces_.workspace->revealed.back(), std::vector<fs::path>{dir_ / "Cue Edits 2"});
    for (const auto& [path, bytes] : first) EXPECT_EQ(test::readBytes(path), bytes) << path;
    EXPECT_FALSE(fs::exists(dir_ / "Cue Edits 3"));

    // A folder of that name holding something else is passed over too.
    fs::create_directories(dir_ / "Other");
    writeDrums(dir_ / "Other" / "Cue.wav");
    // Edits now go under the pulls folder's Edits folder rather than beside the source.
    app_->settings().update([](AppSettings& s) { s.tempEditsBesideSource = false; });
    // A "Cue Edits" folder holding a file the batch did not write is already there.
    fs::create_directories(dir_ / "Pulls" / "Edits" / "Cue Edits");
    test::writeBytes(dir_ / "Pulls" / "Edits" / "Cue Edits" / "keep.txt", "mine");
    ASSERT_EQ(batch({dir_ / "Other" / "Cue.wav"}), "Temp edits written for 1 file");
    // The new source skips that folder and takes "Cue Edits 2", and the file already there keeps
    // its contents.
    EXPECT_EQ(sourceLine(dir_ / "Pulls" / "Edits" / "Cue Edits 2"), "Source: " + (dir_ / "Other" / "Cue.wav").string());
    EXPECT_EQ(test::readBytes(dir_ / "Pulls" / "Edits" / "Cue Edits" / "keep.txt"), "mine");
}

TEST_F(BatchTempEditsTest, AFolderThatCannotBeWrittenSendsTheEditsUnderThePullsFolder) {
    make();
    const fs::path locked = dir_ / "Locked";
    fs::create_directories(locked);
    writeDrums(locked / "Theme.wav");
    // Only the Locked folder reports as not writable, so the pulls folder can still take the
    // edits.
    FileAccess::setWritableCheck([&](const fs::path& f) { return f != locked; });
    ASSERT_EQ(batch({locked / "Theme.wav"}), "Temp edits written for 1 file; sources in read-only folders have "
                                             "their edits in " + (dir_ / "Pulls" / "Edits").string());
    EXPECT_EQ(notesIn(dir_ / "Pulls" / "Edits" / "Theme Edits"), 1);
    EXPECT_FALSE(fs::exists(locked / "Theme Edits"));
}

// Writes mono, stereo and six-channel drums in one batch and checks that each edit keeps the
// source's channel count and that its fmt chunk carries the mask listed per case.
TEST_F(BatchTempEditsTest, TheMaskFollowsTheSourcesChannels) {
    make();
    const struct {
        const char* name;
        int channels;
        std::optional<uint32_t> mask;
    } cases[] = {{"Mono", 1, 4u}, {"Stereo", 2, 3u}, {"Surround", 6, 0u}};
    std::vector<fs::path> urls;
    for (const auto& c : cases) {
        writeDrums(dir_ / (std::string(c.name) + ".wav"), c.channels);
        urls.push_back(dir_ / (std::string(c.name) + ".wav"));
    }
    ASSERT_EQ(batch(urls), "Temp edits written for 3 files");
    for (const auto& c : cases) {
        const auto files = wavsIn(dir_ / (std::string(c.name) + " Edits"));
        ASSERT_FALSE(files.empty()) << c.name;
        for (const auto& f : files) {
            EXPECT_EQ(AudioFileInfo::load(f).channels, c.channels) << f;
            EXPECT_EQ(channelMask(f), c.mask) << f;
        }
    }
}

// A bed whose WAVE order is not the layout order a maskless file is read in
// (7.1 stores its rear pair before its sides; ten channels without a mask
// read as 7.1.2) keeps its mask and order, so every speaker's channel plays
// on that speaker again; 5.1, whose orders agree, is written as before.
TEST_F(BatchTempEditsTest, EveryChannelOfABedStaysOnItsSpeaker) {
    // Three beds written with a mask and scaled per channel; each edit must keep the mask where
    // one is expected and keep every speaker's channel at that speaker's level.
    make();
    const struct {
        const char* name;
        uint32_t mask;
        std::optional<uint32_t> written;
    } cases[] = {{"Bed71", 0x63F, 0x63F}, {"Bed514", 0x2D03F, 0x2D03F}, {"Bed51", 0x3F, 0u}};
    std::vector<fs::path> urls;
    for (const auto& c : cases) {
        // The channel count is the number of bits set in the mask.
        const int n = std::popcount(c.mask);
        const auto piece = test::drumPattern({.seconds = 8, .sampleRate = kRate});
        test::Planar planar(static_cast<size_t>(n), piece.samples);
        // Channel k at its own level, 1/(k + 1): a channel moved shows.
        for (int k = 0; k < n; ++k)
            for (float& v : planar[static_cast<size_t>(k)]) v /= static_cast<float>(k + 1);
        urls.push_back(dir_ / (std::string(c.name) + ".wav"));
        test::writeAudioFile(urls.back(), planar, kRate, {.kind = test::FileKind::wav, .bits = 24, .channelMask = c.mask});
    }
    ASSERT_EQ(batch(urls), "Temp edits written for 3 files");
    auto peaks = [](const fs::path& f) {
        std::vector<double> out;
        for (const auto& ch : Signal::readPlanar(f).channels) {
            double peak = 0;
            for (float v : ch) peak = std::max(peak, static_cast<double>(std::abs(v)));
            out.push_back(peak);
        }
        return out;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The source's speakers as its file is detected, in channel order; the edit's are compared
        // against this list.
        const AudioFileInfo sourceInfo = AudioFileInfo::load(urls[i]);
        const auto* source = sourceInfo.detected.speakerList();
        ASSERT_NE(source, nullptr) << c.name;
        const auto files = wavsIn(dir_ / (std::string(c.name) + " Edits"));
        ASSERT_FALSE(files.empty()) << c.name;
        int heard = 0;
        for (const auto& f : files) {
            EXPECT_EQ(channelMask(f), c.written) << f;
            const AudioFileInfo editInfo = AudioFileInfo::load(f);
            const auto* edit = editInfo.detected.speakerList();
            ASSERT_NE(edit, nullptr) << f;
            ASSERT_EQ(edit->size(), source->size()) << f;
            const auto level = peaks(f);
            // Levels are taken relative to the edit's L channel; the expected 1/(k + 1), which is
            // 1 only at k = 0, treats L as the source's first channel.
            const auto front = speaker::firstIndex(*edit, SpeakerID::L);
            ASSERT_TRUE(front && level.size() == edit->size()) << f;
            // An edit of these eight seconds may be silence (an intro before the first beat).
            if (level[static_cast<size_t>(*front)] == 0) continue;
            ++heard;
            for (size_t k = 0; k < source->size(); ++k) {
                const auto at = speaker::firstIndex(*edit, (*source)[k]);
                ASSERT_TRUE(at) << f << " lacks " << speaker::rawValue((*source)[k]);
                // For example the source's third speaker (k = 2) must peak at a third of L in the
                // edit, within 1e-3, wherever the edit stores it.
                EXPECT_NEAR(level[static_cast<size_t>(*at)] / level[static_cast<size_t>(*front)], 1.0 / double(k + 1),
                            1e-3)
                    << f << ": " << speaker::rawValue((*source)[k]);
            }
        }
        // At least one edit of each bed had sound, so the check above ran.
        EXPECT_GT(heard, 0) << c.name;
    }
}

// One second is exactly 44100 frames and is refused as too short; 44101 frames pass that check and
// reach the analysis, where silence has no pulse.
TEST_F(BatchTempEditsTest, OneSecondIsTooShortAndOneFrameMoreIsAnalysed) {
    make();
    SettingsStore& settings = app_->settings();
    const test::Planar second(1, std::vector<float>(static_cast<size_t>(kRate), 0.f));
    const test::Planar longer(1, std::vector<float>(static_cast<size_t>(kRate) + 1, 0.f));
    test::writeAudioFile(dir_ / "second.wav", second, kRate);
    test::writeAudioFile(dir_ / "longer.wav", longer, kRate);
    auto o = BatchTempEdits::run(BatchTempEdits::prepare({dir_ / "second.wav"}, settings), 1ull << 32);
    // The too-short file is counted apart and named with its length and what it needs.
    EXPECT_EQ(o.tooShort, 1);
    EXPECT_EQ(o.skipped, (std::vector<BatchTempEdits::Said>{
                             {"second.wav", "too short to cut (1.0 s; needs at least two bars)"}}));
    o = BatchTempEdits::run(BatchTempEdits::prepare({dir_ / "longer.wav"}, settings), 1ull << 32);
    // Counted as analysed: its skip reason comes from the analysis, not the length check.
    EXPECT_EQ(o.tooShort, 0) << "analysed";
    EXPECT_EQ(o.skipped, (std::vector<BatchTempEdits::Said>{{"longer.wav", "no steady pulse"}}));

    // Items that are no audio file are named, alone or beside a source (a
    // folder's path may end in a separator).
    const std::string notAudio = " skipped: not an audio file";
    // The folder is given with a trailing separator, whose filename() is empty, yet the text names
    // it by the folder's own name.
    EXPECT_EQ(batch({dir_ / "notes.txt", dir_.path() / ""}),
              "Temp edits: 0 files written; notes.txt" + notAudio + "; " + dir_.path().filename().string() + notAudio);
    // Although second.wav is given first, the non-audio item is named first: items that are no
    // audio file are listed before the analysis skips.
    EXPECT_EQ(batch({dir_ / "second.wav", dir_ / "second.WAV.txt"}),
              "Temp edits: 0 files written; second.WAV.txt" + notAudio +
                  "; second.wav skipped: too short to cut (1.0 s; needs at least two bars)");
    // The file does not exist; prepare accepts it on its upper-case extension alone.
    EXPECT_EQ(BatchTempEdits::prepare({dir_ / "LOUD.WAV"}, settings).size(), 1u) << "extensions in any case";
}

// Files that cannot be analysed are skipped, files that cannot be read or written fail with a
// reason; neither writes or reveals anything.
TEST_F(BatchTempEditsTest, SkipsAndFailuresAreCountedApartAndNothingIsShownWithoutAFolder) {
    make();
    // Four seconds of silence: no pulse.
    test::writeAudioFile(dir_ / "Tone.wav", test::Planar(2, std::vector<float>(4 * static_cast<size_t>(kRate), 0.f)), kRate);
    EXPECT_EQ(batch({dir_ / "Tone.wav"}), "Temp edits: 0 files written; Tone.wav skipped: no steady pulse");
    EXPECT_TRUE(pieces_.workspace->revealed.empty());
    EXPECT_FALSE(fs::exists(dir_ / "Tone Edits"));

    // A damaged file, a folder blocked by a file, a file over the load
    // limit: each fails with its reason, the first one's given.
    test::writeBytes(dir_ / "Broken.wav", "RIFF....WAVEjunk");
    // Only the start is compared because the failure reason for the damaged file comes from
    // reading it.
    EXPECT_TRUE(batch({dir_ / "Tone.wav", dir_ / "Broken.wav"})
                    .starts_with("Temp edits: 0 files written; Tone.wav skipped: no steady pulse; Broken.wav failed: "))
        << messages_.back();

    writeDrums(dir_ / "Drums.wav");
    // The pulls folder now names a file, so creating "Edits/Drums Edits" under it fails with the
    // system's "Not a directory".
    app_->settings().update([&](AppSettings& s) {
        s.tempEditsBesideSource = false;
        s.pullsFolder = (dir_ / "Tone.wav").string();
    });
    EXPECT_EQ(batch({dir_ / "Drums.wav"}),
              "Temp edits: 0 files written; Drums.wav failed: Couldn't create the folder Drums Edits: Not a directory");
    EXPECT_TRUE(pieces_.workspace->revealed.empty());

    app_->settings().update([&](AppSettings& s) { s.pullsFolder = (dir_ / "Pulls").string(); });
    app_->editor().setLoadLimitBytes(2000000);  // the 4 s file passes, the 8 s one not
    // Drums is given first but the skip is named before the failure: skips are listed before
    // failures.
    EXPECT_EQ(batch({dir_ / "Drums.wav", dir_ / "Tone.wav"}),
              "Temp edits: 0 files written; Tone.wav skipped: no steady pulse; Drums.wav failed: File too large to load");
    // A failed load leaves no edits folder under the pulls folder.
    EXPECT_FALSE(fs::exists(dir_ / "Pulls" / "Edits" / "Drums Edits"));
}

// A second batch starts before the first has finished, and both must write their notes and reveal
// their folders.
TEST_F(BatchTempEditsTest, TwoBatchesAtOnceBothFinish) {
    make();
    fs::create_directories(dir_ / "A");
    fs::create_directories(dir_ / "B");
    writeDrums(dir_ / "A" / "One.wav");
    writeDrums(dir_ / "B" / "Two.wav");
    // The first as the file list asks for it.
    AppActions& actions = *app_;
    actions.makeTempEdits({dir_ / "A" / "One.wav"});
    app_->makeTempEdits({dir_ / "B" / "Two.wav"});
    // One reveal per batch, so two reveals mean both batches finished.
    ASSERT_TRUE(until([&] { return pieces_.workspace->revealed.size() == 2; }));
    EXPECT_EQ(notesIn(dir_ / "A" / "One Edits"), 1);
    EXPECT_EQ(notesIn(dir_ / "B" / "Two Edits"), 1);
    // The player's message is the closing text of one single-file batch.
    EXPECT_EQ(app_->player().message(), "Temp edits written for 1 file");
}
