// The control port's command table through the composition root, over real
// models (the silent output, settings and catalog in a temporary folder)
// and a hand-made desktop. Replies are compared as whole JSON objects.
#include "app/shell/CommandRouter.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/EventLoopWait.h"
#include "app/core/EventLoopQueue.h"
#include "app/core/SettingsStore.h"
#include "app/editor/EditorModel.h"
#include "app/monitor/MonitorEngine.h"
#include "app/player/PlayerModel.h"
#include "app/shell/AppFakes.h"
#include "app/shell/AppModel.h"
#include "platform/AppError.h"
#include "platform/desktop/Workstations.h"
#include "playback/PlaybackEngine.h"
#include "support/AudioFiles.h"
#include "support/FakeDesktop.h"
#include "support/TempDir.h"
#include "support/Timeouts.h"

using namespace qm;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The window id the fake REAPER window is added under and removed by in the DAW test.
constexpr WindowId kReaper = 30;

// Waits here turn the event loop so the player's and editor's queued work runs; callers treat
// false as a timeout.
bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    return test::untilEventLoop(condition, limit);
}

// The condition never holds, so this turns the event loop for the whole span.
void pumpFor(std::chrono::milliseconds span) { until([] { return false; }, span); }

class CommandRouterTest : public testing::Test {
protected:
    // A 10 s stereo file at 48 kHz, 16 bits, is written before the app is built so load() can open
    // it; windows_ points into pieces_, which owns the fake desktop.
    void SetUp() override {
        test::writeTestFile(dir_ / "a.wav", 2, 48000 * 10, 48000, {test::FileKind::wav, 16});
        app_ = std::make_unique<AppModel>(pieces_.platform(dir_.path()));
        windows_ = pieces_.windows;
    }
    void TearDown() override { app_.reset(); }

    // Goes through the app's own handler, the command table the control port uses, and returns its
    // JSON reply unchanged.
    json ask(const std::string& command, const ControlServer::Parameters& parameters = {}) {
        return app_->handle(command, parameters);
    }
    std::string active() { return app_->settings().activeProfile().name; }
    // The reply most commands give: success, the active profile's name and whether anything plays.
    json generic(bool playing = false) { return {{"ok", true}, {"profile", active()}, {"playing", playing}}; }
    // Changes the monitor's state through a copy so the monitor sees one complete setState.
    void monitorState(const std::function<void(MonitorState&)>& change) {
        MonitorState s = app_->monitor().state();
        change(s);
        app_->monitor().setState(s);
    }
    // Loads the test file into the player and waits until its file information is known, as later
    // commands need a loaded file.
    void load() {
        app_->player().load(dir_ / "a.wav", false);
        ASSERT_TRUE(until([&] { return app_->player().info().has_value(); }));
    }

    test::TempDir dir_;
    test::FakePieces pieces_;
    test::FakeDesktopWindows* windows_ = nullptr;
    std::unique_ptr<AppModel> app_;
};

}  // namespace

// The same parameters go with every word, so a word that is matched loosely would act on them;
// none may change the settings or the monitor.
TEST_F(CommandRouterTest, WordsAreComparedExactlyAndAnUnknownOneChangesNothing) {
    const AppSettings before = app_->settings().value();
    const MonitorState monitor = app_->monitor().state();
    for (const std::string word : {"Status", "status ", " status", "", "STOP", "monitor/dim", "pläy"}) {
        EXPECT_EQ(ask(word, {{"action", "dim"}, {"name", "Headphones"}}), (json{{"error", "unknown command " + word}}))
            << word;
    }
    EXPECT_EQ(app_->settings().value(), before);
    EXPECT_EQ(app_->monitor().state(), monitor);
}

TEST_F(CommandRouterTest, StatusNamesTheFileProfilesAndSwitchesAsTheyAreAfterEachCommand) {
    // The three default profiles, named in their stored order.
    const json profiles = {"Room 9.1.6", "Nearfield", "Headphones"};
    EXPECT_EQ(ask("status"), (json{{"playing", false},
                                   {"file", ""},
                                   {"profile", "Room 9.1.6"},
                                   {"profiles", profiles},
                                   {"finderPanel", true},
                                   {"expert", false}}));
    load();
    // panel and expert each flip one setting: finderPanel from true to false and expertMode from
    // false to true.
    EXPECT_EQ(ask("panel"), generic());
    EXPECT_EQ(ask("expert"), generic());
    EXPECT_FALSE(app_->settings().value().finderPanel);
    EXPECT_TRUE(app_->settings().value().expertMode);
    // Written through to the stored settings at once.
    SettingsStore reread(std::make_shared<UserDefaults>(QString::fromStdString((dir_ / "settings.ini").string())));
    EXPECT_TRUE(reread.value().expertMode);
    EXPECT_EQ(ask("status"), (json{{"playing", false},
                                   {"file", "a.wav"},
                                   {"profile", "Room 9.1.6"},
                                   {"profiles", profiles},
                                   {"finderPanel", false},
                                   {"expert", true}}));
}

// A name is matched ignoring case; no name, an empty one or an unknown one selects the next
// profile, wrapping from the last to the first.
TEST_F(CommandRouterTest, ProfilesAreChosenByNameInAnyCaseElseTheNextOneWrapping) {
    struct Row {
        std::optional<std::string> name;
        std::string selected;
    };
    const std::vector<Row> rows{
        {"nEARfield", "Nearfield"},
        {std::nullopt, "Headphones"},
        {std::nullopt, "Room 9.1.6"},
        {std::nullopt, "Nearfield"},
        {"HEADPHONES", "Headphones"},
        {"Studio B", "Room 9.1.6"},  // no such profile: the next one
        {"", "Nearfield"},
        {"room 9.1.6", "Room 9.1.6"},
    };
    for (const auto& row : rows) {
        ControlServer::Parameters parameters;
        if (row.name) parameters["name"] = *row.name;
        const json reply = ask("profile", parameters);
        EXPECT_EQ(reply, (json{{"ok", true}, {"profile", row.selected}, {"playing", false}}))
            << row.name.value_or("(none)");
        EXPECT_EQ(active(), row.selected);
    }
}

TEST_F(CommandRouterTest, TheSameNameTwiceSelectsTheFirstOfThem) {
    app_->settings().update([](AppSettings& s) {
        // A copy of Headphones renamed to differ from the second profile only in case, appended
        // last.
        OutputProfile twin = s.profiles[2];
        twin.id = Uuid::random();
        twin.name = "nearfield";
        s.profiles.push_back(twin);
    });
    // Both the second and the fourth profile match ignoring case; the earlier one is selected.
    EXPECT_EQ(ask("profile", {{"name", "NEARFIELD"}})["profile"], "Nearfield");
    EXPECT_EQ(app_->settings().value().activeProfileID, app_->settings().value().profiles[1].id);
}

TEST_F(CommandRouterTest, ThePlayersUpmixTakesANamedPresetElseFlips) {
    auto& player = app_->player();
    player.setUpmix({true, UpmixPreset::music, upmixPreset::params(UpmixPreset::music)});
    const UpmixSettings film{true, UpmixPreset::film, upmixPreset::params(UpmixPreset::film)};
    struct Row {
        std::optional<std::string> preset;
        UpmixSettings after;
    };
    // A known preset name turns upmix on with that preset, or keeps it on if already chosen; no
    // name, an empty one or an unknown one flips it on or off and keeps the preset and its
    // parameters.
    const std::vector<Row> rows{
        {"film", film},                                               // on with another preset: film
        {std::nullopt, {false, film.preset, film.params}},            // off, preset kept
        {"Film", {true, film.preset, film.params}},                   // not a preset name: flips
        {"film", film},                                               // already film: stays on
        {"", {false, film.preset, film.params}},
    };
    for (const auto& row : rows) {
        ControlServer::Parameters parameters;
        if (row.preset) parameters["preset"] = *row.preset;
        EXPECT_EQ(ask("upmix", parameters), generic()) << row.preset.value_or("(none)");
        EXPECT_EQ(player.upmix(), row.after) << row.preset.value_or("(none)");
    }
}

// Each row starts the monitor from a default state changed by before, sends its requests, and
// expects that start state changed by expected, or left as it was when expected is empty.
TEST_F(CommandRouterTest, MonitorActionsChangeTheStateOnceAndAnswerWithIt) {
    auto& monitor = app_->monitor();
    const auto hall = upmixPreset::params(UpmixPreset::hall);
    const auto music = upmixPreset::params(UpmixPreset::music);
    struct Row {
        const char* what;
        std::function<void(MonitorState&)> before;
        std::vector<ControlServer::Parameters> requests;
        std::function<void(MonitorState&)> expected;  // applied to the state before
    };
    // Volume stays within -60 and 12 dB, so 15 comes down to 12; fold goes from full to 7.1.4 and
    // from mono back to full, and five folds return to 5.1; the same preset twice turns upmix off;
    // upmix-next moves on from broadcast to music and turns it on.
    const std::vector<Row> rows{
        {"dim", {}, {{{"action", "dim"}}}, [](MonitorState& s) { s.dim = true; }},
        {"dim twice", {}, {{{"action", "dim"}}, {{"action", "dim"}}}, {}},
        {"mute", {}, {{{"action", "mute"}}}, [](MonitorState& s) { s.mute = true; }},
        {"up at 12", [](MonitorState& s) { s.volumeDB = 12; }, {{{"action", "up"}}}, {}},
        {"down at -60", [](MonitorState& s) { s.volumeDB = -60; }, {{{"action", "down"}}}, {}},
        {"up from 15", [](MonitorState& s) { s.volumeDB = 15; }, {{{"action", "up"}}},
         [](MonitorState& s) { s.volumeDB = 12; }},
        {"down by one", [](MonitorState& s) { s.volumeDB = -6.5; }, {{{"action", "down"}}},
         [](MonitorState& s) { s.volumeDB = -7.5; }},
        {"fold", {}, {{{"action", "fold"}}}, [](MonitorState& s) { s.mode = MonitorMode::l714; }},
        {"fold from mono", [](MonitorState& s) { s.mode = MonitorMode::mono; }, {{{"action", "fold"}}},
         [](MonitorState& s) { s.mode = MonitorMode::full; }},
        {"fold five times", [](MonitorState& s) { s.mode = MonitorMode::l51; },
         std::vector<ControlServer::Parameters>(5, {{"action", "fold"}}), {}},
        {"hall", {}, {{{"action", "upmix"}, {"preset", "hall"}}},
         [&](MonitorState& s) { s.upmix = {true, UpmixPreset::hall, hall}; }},
        {"hall twice", {}, {{{"action", "upmix"}, {"preset", "hall"}}, {{"action", "upmix"}, {"preset", "hall"}}},
         [&](MonitorState& s) { s.upmix = {false, UpmixPreset::hall, hall}; }},
        {"upmix without preset", {}, {{{"action", "upmix"}}}, [](MonitorState& s) { s.upmix.enabled = true; }},
        {"upmix with an unknown preset", {}, {{{"action", "upmix"}, {"preset", "cinema"}}},
         [](MonitorState& s) { s.upmix.enabled = true; }},
        {"upmix-next from broadcast",
         [](MonitorState& s) { s.upmix = {false, UpmixPreset::broadcast, upmixPreset::params(UpmixPreset::broadcast)}; },
         {{{"action", "upmix-next"}}}, [&](MonitorState& s) { s.upmix = {true, UpmixPreset::music, music}; }},
        {"unknown action", {}, {{{"action", "louder"}}}, {}},
        {"no action", {}, {{}}, {}},
    };
    for (const auto& row : rows) {
        MonitorState start;
        if (row.before) row.before(start);
        monitor.setState(start);
        MonitorState expected = start;
        if (row.expected) row.expected(expected);
        json reply;
        // Each request is a copy, so the added parameter that no action uses doesn't change the
        // rows.
        for (auto parameters : row.requests) {
            parameters["unused"] = "x";
            reply = ask("monitor", parameters);
        }
        EXPECT_EQ(monitor.state(), expected) << row.what;
        // The reply carries the whole state after the last request, with the mode and preset given
        // by their display names.
        EXPECT_EQ(reply, (json{{"ok", true},
                               {"dim", expected.dim},
                               {"mute", expected.mute},
                               {"mode", CommandRouter::modeName(expected.mode)},
                               {"volume", expected.volumeDB},
                               {"running", false},
                               {"upmix", expected.upmix.enabled},
                               {"upmixPreset", upmixPreset::displayName(expected.upmix.preset)},
                               {"upmixAvailable", false}}))
            << row.what;
    }
}

TEST_F(CommandRouterTest, MonitorReplyNamesEveryModeAndWhetherItsUpmixHasSpeakersToFill) {
    const std::vector<std::pair<MonitorMode, std::string>> modes{{MonitorMode::full, "Full"},
                                                                 {MonitorMode::l714, "7.1.4"},
                                                                 {MonitorMode::l51, "5.1"},
                                                                 {MonitorMode::stereo, "2.0"},
                                                                 {MonitorMode::mono, "Mono"}};
    for (const auto& [mode, name] : modes) {
        // The mode is captured by value because a structured binding cannot be captured directly
        // by a lambda before C++20.
        monitorState([mode = mode](MonitorState& s) { s.mode = mode; });
        EXPECT_EQ(ask("monitor")["mode"], name);
    }
    const auto& profiles = app_->settings().value().profiles;  // 9.1.6, stereo speakers, headphones
    struct Row {
        MonitorSource source;
        size_t profile;
        bool available;
    };
    // Whether upmix is available depends on the source and the selected profile: stereo on the
    // first profile can be upmixed; stereo on the other two, and 9.1.6 on the first, cannot.
    const std::vector<Row> rows{
        {MonitorSource::stereo, 0, true},  {MonitorSource::l51, 0, true},     {MonitorSource::l916, 0, false},
        {MonitorSource::stereo, 1, false}, {MonitorSource::stereo, 2, false}, {MonitorSource::l51film, 0, true},
    };
    for (const auto& row : rows) {
        app_->monitor().setProfileID(profiles[row.profile].id);
        monitorState([&](MonitorState& s) { s.source = row.source; });
        EXPECT_EQ(ask("monitor")["upmixAvailable"], row.available)
            << monitorSource::rawValue(row.source) << " on " << profiles[row.profile].name;
    }
}

TEST_F(CommandRouterTest, MonitorStopEndsTheStreamWithoutWritingTheState) {
    monitorState([](MonitorState& s) { s.dim = true; });
    const MonitorState state = app_->monitor().state();
    // Stop answers with the state as it stands, still dimmed, but reports the stream as not
    // running.
    const json reply = ask("monitor", {{"action", "stop"}});
    EXPECT_EQ(reply["running"], false);
    EXPECT_EQ(reply["dim"], true);
    EXPECT_EQ(app_->monitor().state(), state);
}

TEST_F(CommandRouterTest, DawPassesTheCommandAndTheWorkstationAndAnswersWithItsText) {
    struct Row {
        ControlServer::Parameters parameters;
        bool reaperRunning;
        std::string result;
        size_t keys;  // typed into the fake server
    };
    const std::vector<Row> rows{
        {{}, false, "No supported DAW is running", 0},
        {{}, true, "Unknown command ", 0},
        {{{"app", "reaper"}}, true, "Unknown command ", 0},
        {{{"cmd", "play"}, {"app", "protools"}}, true, "play \u2192 REAPER", 2},
        {{{"cmd", "cmd+s"}}, true, "cmd+s \u2192 REAPER", 4},
        {{{"cmd", "Play"}}, true, "Unknown command Play", 0},
    };
    for (const auto& row : rows) {
        // Any REAPER window from the previous row is removed, so each row sets whether the
        // workstation runs.
        windows_->windows.erase(std::remove_if(windows_->windows.begin(), windows_->windows.end(),
                                               [](const auto& w) { return w.id == kReaper; }),
                                windows_->windows.end());
        if (row.reaperRunning) windows_->add(kReaper, 700, "REAPER", {0, 0, 400, 300});
        windows_->typed.clear();
        // The reply's text and the number of keys typed into the fake desktop are checked
        // together; an unknown or missing command types nothing.
        EXPECT_EQ(ask("daw", row.parameters), (json{{"result", row.result}})) << row.result;
        EXPECT_EQ(windows_->typed.size(), row.keys) << row.result;
    }
    // With no way to send keys, the command answers with the accessibility text instead of typing.
    windows_->keysAvailable = false;
    EXPECT_EQ(ask("daw", {{"cmd", "play"}}), (json{{"result", DAWControl::kAccessibilityText}}));
}

TEST_F(CommandRouterTest, ToggleWhileTheEditorPlaysStopsItAndLeavesThePlayerStill) {
    load();
    auto& editor = app_->editor();
    editor.open(dir_ / "a.wav");
    // Waits until the editor holds the document and has finished loading it, so play can start.
    ASSERT_TRUE(until([&] { return editor.doc() && !editor.busy(); }));
    editor.play();
    ASSERT_TRUE(until([&] { return editor.isPlaying(); }));
    EXPECT_EQ(ask("status")["playing"], true);

    EXPECT_EQ(ask("toggle"), generic(false));
    EXPECT_FALSE(editor.isPlaying());
    // The player must not start a moment later in the editor's place.
    pumpFor(200ms);
    EXPECT_FALSE(app_->player().isPlaying());
    EXPECT_FALSE(editor.isPlaying());

    // With nothing playing, toggle plays the player, and stop stops it.
    ask("toggle");
    ASSERT_TRUE(until([&] { return app_->player().isPlaying(); }));
    EXPECT_EQ(ask("status")["playing"], true);
    // One second at 48 kHz; stop must leave the playhead where it was.
    app_->player().seek(48000);
    EXPECT_EQ(ask("stop"), generic(false));
    EXPECT_FALSE(app_->player().isPlaying());
    EXPECT_EQ(app_->player().playhead()->frame(), 48000);
}

TEST_F(CommandRouterTest, LoopFlipsAndEditorOpensThePlayersFileInItsWindow) {
    std::vector<QString> opened;
    app_->openWindowAction = [&](const QString& id) { opened.push_back(id); };
    // Each loop command flips the player's loop setting and answers like the other commands.
    EXPECT_EQ(ask("loop"), generic());
    EXPECT_TRUE(app_->player().loop());
    EXPECT_EQ(ask("loop"), generic());
    EXPECT_FALSE(app_->player().loop());

    // Nothing loaded: the window alone; "tempedits" and "link" still answer.
    EXPECT_EQ(ask("editor"), generic());
    EXPECT_EQ(opened, std::vector<QString>{"editor"});
    EXPECT_FALSE(app_->editor().doc());
    EXPECT_EQ(ask("tempedits"), generic());
    EXPECT_EQ(ask("link"), generic());

    load();
    EXPECT_EQ(ask("editor"), generic());
    EXPECT_EQ(opened.size(), 2u);
    // The editor opens the player's file after the window is asked for, so the test waits for its
    // document.
    ASSERT_TRUE(until([&] { return app_->editor().doc().has_value(); }));
    EXPECT_EQ(app_->editor().doc()->url, dir_ / "a.wav");
}

// A router built from its parts without the app: tempedits calls its action only once the player
// has a file loaded, with that file as the only item, while link calls its action every time.
TEST(CommandRouterActions, TempEditsGoesWithThePlayersFileOnlyAndLinkAlways) {
    test::TempDir dir;
    test::writeTestFile(dir / "a.wav", 2, 48000, 48000, {test::FileKind::wav, 16});
    SettingsStore settings(std::make_shared<UserDefaults>(QString::fromStdString((dir / "s.ini").string())));
    EventLoopQueue queue;
    PlaybackEngine engine(queue);
    PlayerModel player(engine, settings);
    EditorModel editor(engine, settings);
    auto defaults = std::make_shared<UserDefaults>(QString::fromStdString((dir / "m.ini").string()));
    MonitorEngine monitor(settings, defaults, queue);
    test::FakeDesktopWindows windows;
    auto workstations = makeDesktopWorkstations(windows);
    std::vector<std::vector<fs::path>> batches;
    int links = 0;
    CommandRouter::Actions actions;
    // The actions record what they are given instead of making edits or opening links.
    actions.makeTempEdits = [&](const std::vector<fs::path>& urls) { batches.push_back(urls); };
    actions.openCopiedLink = [&] { ++links; };
    CommandRouter router(settings, player, editor, monitor, *workstations, std::move(actions));

    const json generic{{"ok", true}, {"profile", "Room 9.1.6"}, {"playing", false}};
    EXPECT_EQ(router.handle("tempedits", {}), generic);
    EXPECT_TRUE(batches.empty());
    player.load(dir / "a.wav", false);
    ASSERT_TRUE(until([&] { return player.info().has_value(); }));
    EXPECT_EQ(router.handle("tempedits", {}), generic);
    EXPECT_EQ(batches, (std::vector<std::vector<fs::path>>{{dir / "a.wav"}}));
    EXPECT_EQ(router.handle("link", {}), generic);
    EXPECT_EQ(links, 1);
}

TEST(CommandRouterActions, AnActionThatThrowsIsAnsweredAsAnError) {
    test::TempDir dir;
    SettingsStore settings(std::make_shared<UserDefaults>(QString::fromStdString((dir / "s.ini").string())));
    EventLoopQueue queue;
    PlaybackEngine engine(queue);
    PlayerModel player(engine, settings);
    EditorModel editor(engine, settings);
    MonitorEngine monitor(settings, std::make_shared<UserDefaults>(QString::fromStdString((dir / "m.ini").string())),
                          queue);
    test::FakeDesktopWindows windows;
    auto workstations = makeDesktopWorkstations(windows);
    CommandRouter::Actions actions;
    // The action throws an application error; the router turns its message into the error reply.
    actions.openCopiedLink = [] { throw AppError(1, "The clipboard holds no link"); };
    CommandRouter router(settings, player, editor, monitor, *workstations, std::move(actions));
    EXPECT_EQ(router.handle("link", {}), (json{{"error", "The clipboard holds no link"}}));
}
