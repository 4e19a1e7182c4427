// The floating panel beside Thunar on the private desktop, hosting the
// player: where the window manager puts it, its stacking and desktops, and
// that Thunar keeps the keyboard while the player's play button answers its
// first click.
#include "ui/shell/HUDController.h"
#include "ui/shell/HUDPanel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QToolButton>

#include <X11/Xlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "app/core/EventLoopQueue.h"
#include "app/core/SettingsStore.h"
#include "app/player/PlayerModel.h"
#include "playback/PlaybackEngine.h"
#include "platform/desktop/DesktopWindows.h"
#include "support/AudioFiles.h"
#include "support/DesktopSession.h"
#include "support/ProbeDisplay.h"
#include "support/TempDir.h"

using namespace qm;

namespace {

// xprop's list names the atom as a whole word.
bool listsAtom(const std::string& list, const std::string& atom) {
    // A hit counts only when the atom ends at the end of the text, a comma or a newline, so a
    // longer atom that merely starts with it is passed over. For example, with atom
    // "_NET_WM_STATE_ABOVE" and list "_NET_WM_STATE_ABOVE_X, _NET_WM_STATE_ABOVE\n", the first hit
    // is followed by '_' and is skipped. The search then resumes one past that hit, and the second
    // hit ends at '\n', so the result is true.
    for (size_t at = list.find(atom); at != std::string::npos; at = list.find(atom, at + 1)) {
        const size_t end = at + atom.size();
        if (end == list.size() || list[end] == ',' || list[end] == '\n') return true;
    }
    return false;
}

class HUDPanelDesktop : public testing::Test {
protected:
    // Thunar is started in the temporary folder only when the shared session has no live Thunar
    // window. It is activated before the panel exists, so every test begins with Thunar holding
    // the keyboard.
    void SetUp() override {
        ASSERT_TRUE(session().ok()) << session().failure();
        ASSERT_EQ(QApplication::platformName(), "xcb");
        windows_ = makeX11DesktopWindows(session().display());
        if (session().thunarWindow() == 0 || !windows_->info(session().thunarWindow())) {
            ASSERT_GT(session().startThunar(folder_.path()), 0) << session().failure();
        }
        ASSERT_TRUE(session().activateThunar());
        controller_ = std::make_unique<HUDController>(windows_.get());
        PlayerView& view = controller_->hostPlayer(player_, settings_);
        play_ = view.findChild<QToolButton*>("play");
        ASSERT_NE(play_, nullptr);
    }

    // A 3 s file of noise bursts with `channels` channels.
    std::filesystem::path write(const std::string& name, int channels, test::AudioFileOptions options = {}) {
        // Each channel gets 3 × 48000 = 144000 samples.
        constexpr double rate = 48000;
        test::Planar planar(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(3 * rate)));
        // The linear congruential step is seeded with 3, so every run writes the same samples.
        uint32_t noise = 3;
        for (size_t c = 0; c < planar.size(); ++c)
            for (size_t i = 0; i < planar[c].size(); ++i) {
                noise = noise * 1664525u + 1013904223u;
                // The bursts repeat every 24000 samples (half a second) and decay as e^(-t/5000).
                // For example, i = 5000 gives about 0.37. Channel c is shifted by 2000·c samples
                // so the channels differ.
                const double burst = std::exp(-static_cast<double>((i + c * 2000) % 24000) / 5000.0);
                // The top 24 bits of the state run from 0 to 16777215. Dividing by 8388608 and
                // subtracting 1 maps them onto [-1, 1), which is then scaled by 0.6 and the burst
                // envelope.
                planar[c][i] = static_cast<float>(0.6 * burst * (static_cast<double>(noise >> 8) / 8388608.0 - 1));
            }
        const auto file = folder_.path() / name;
        test::writeAudioFile(file, planar, rate, options);
        return file;
    }
    // Loads the file into the player and waits for its facts and overview.
    bool load(const std::filesystem::path& file) {
        player_.load(file, false);
        // Loading counts as finished only when the player's facts name this very file and every
        // waveform bucket has arrived. An earlier file's state therefore cannot satisfy the wait.
        return waitUntil([&] {
            const auto& wave = player_.waveform();
            return player_.info() && player_.info()->url == file && wave && wave->loadedBuckets == wave->bucketCount;
        });
    }

    static test::DesktopSession& session() { return test::sharedDesktopSession(); }

    void pump() {
        // The window tracker's X events are handled before Qt's, so stacking and focus queries
        // made in a wait see the latest window-manager state.
        windows_->dispatchEvents();
        QApplication::processEvents();
    }
    bool waitUntil(const std::function<bool()>& condition, double seconds = 10) {
        return test::waitUntil(condition, seconds, [this] { pump(); });
    }

    // Thunar's frame in the tracker's bottom-left coordinates.
    DesktopRect thunarFrame() {
        const auto frame = session().frameOf(session().thunarWindow());
        EXPECT_TRUE(frame);
        if (!frame) return {};
        // X gives y from the top; the tracker counts from the bottom, so y' = screenHeight − y −
        // height. For example, with a 1080-pixel screen, y = 100 and height 600 give 380. A
        // missing frame fails the check and yields an empty rectangle.
        return {double(frame->x), double(session().screenHeight() - frame->y - frame->height), double(frame->width),
                double(frame->height)};
    }

    // The computed rectangle, top-left.
    test::WindowGeometry expected(const DesktopRect& window, bool ambisonic) {
        std::optional<HUDController::Screen> main;
        const auto screens = HUDController::currentScreens(&main);
        // The placement is computed exactly as the controller does, from the current screens and
        // the main one. The result is then turned back into top-left coordinates with the same
        // formula, so it can be compared with xwininfo's frame.
        const auto frame = HUDController::placement(window, ambisonic, screens, main).value();
        return {int(frame.x), int(session().screenHeight() - frame.y - frame.height), int(frame.width),
                int(frame.height)};
    }

    WindowId panelWindow() { return controller_->panel().winId(); }

    bool panelShown() {
        const auto info = windows_->info(panelWindow());
        return info && info->onScreen;
    }

    // The window holding the input focus is Thunar's or inside it.
    bool thunarHasFocus() {
        // A separate display connection is opened so the focus query does not depend on the
        // toolkit's own connection.
        const test::ProbeDisplay probe(session().display().c_str());
        Display* display = probe.get();
        if (!display) return false;
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        bool inside = false;
        // The walk climbs from the focused window through its parents, because focus may rest on a
        // child inside Thunar. It stops at Thunar, at a top-level window, at None or PointerRoot,
        // or after 64 levels.
        for (int depth = 0; depth < 64 && focus != None && focus != PointerRoot; ++depth) {
            if (focus == session().thunarWindow()) {
                inside = true;
                break;
            }
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display, focus, &root, &parent, &children, &count)) break;
            if (children) XFree(children);
            // A parent equal to the root means a top-level window was reached without meeting
            // Thunar.
            if (parent == root) break;
            focus = parent;
        }
        return inside;
    }

    std::string property(const char* name) {
        std::string out;
        // xprop prints the named property of the panel's window as text; the checks below only
        // search that text.
        session().run({"xprop", "-id", std::to_string(panelWindow()), name}, &out);
        return out;
    }

    void savePng(const QString& name) {
        const auto folder = std::filesystem::path(QM_TEST_OUTPUT) / "ui";
        std::filesystem::create_directories(folder);
        controller_->panel().grab().save(QString::fromStdString((folder / name.toStdString()).string()));
    }

    // Members are built in declaration order: the settings file lives in folder_, engine_ needs
    // queue_, and player_ needs engine_ and settings_. Reordering these members would hand over
    // ones not yet built.
    test::TempDir folder_;
    EventLoopQueue queue_;
    PlaybackEngine engine_{queue_};
    SettingsStore settings_{std::make_shared<UserDefaults>(QString::fromStdString((folder_.path() / "settings.ini").string()))};
    PlayerModel player_{engine_, settings_};
    std::unique_ptr<DesktopWindows> windows_;
    std::unique_ptr<HUDController> controller_;
    QToolButton* play_ = nullptr;
};

}  // namespace

TEST_F(HUDPanelDesktop, SitsUnderThunarAboveItOnEveryDesktopWithoutTakingTheKeyboard) {
    ASSERT_TRUE(load(write("stereo.wav", 2)));
    const DesktopRect window = thunarFrame();
    controller_->update(true, window);
    ASSERT_TRUE(waitUntil([&] { return panelShown(); }));
    // A stereo file gives the non-ambisonic placement.
    const auto target = expected(window, false);
    EXPECT_TRUE(waitUntil([&] {
        const auto frame = session().frameOf(panelWindow());
        return frame && frame->x == target.x && frame->y == target.y && frame->width == target.width &&
               frame->height == target.height;
    })) << "xwininfo shows the computed rectangle " << target.x << "," << target.y << " " << target.width << "x"
        << target.height;

    EXPECT_TRUE(waitUntil([&] {
        const auto stack = windows_->clientsFrontToBack();
        const auto panel = std::find(stack.begin(), stack.end(), panelWindow());
        const auto thunar = std::find(stack.begin(), stack.end(), session().thunarWindow());
        // The list runs front to back, so an earlier position means the panel is stacked above
        // Thunar.
        return panel != stack.end() && thunar != stack.end() && panel < thunar;
    })) << "above Thunar in the stacking list";
    // Each state the window manager supports (openbox has no sticky state:
    // every desktop stands for it).
    std::string supported;
    session().run({"xprop", "-root", "_NET_SUPPORTED"}, &supported);
    const auto states = property("_NET_WM_STATE");
    // Only states the window manager advertises in _NET_SUPPORTED are required, since an
    // unsupported state could never appear. The above state is required in any case.
    for (const auto& state : HUDPanel::windowStates()) {
        if (!listsAtom(supported, state)) continue;
        EXPECT_NE(states.find(state), std::string::npos) << state << ": " << states;
    }
    EXPECT_NE(states.find("_NET_WM_STATE_ABOVE"), std::string::npos) << states;
    // Under EWMH, desktop 0xFFFFFFFF (4294967295) means the window is shown on all desktops.
    EXPECT_NE(property("_NET_WM_DESKTOP").find("4294967295"), std::string::npos) << "on every desktop";

    EXPECT_TRUE(thunarHasFocus());
    EXPECT_EQ(windows_->activeWindow(), session().thunarWindow());
    savePng("hud-stereo.png");

    // A click on play starts playback at once, and Thunar keeps the keyboard.
    ASSERT_FALSE(player_.isPlaying());
    ASSERT_TRUE(play_->isEnabled());
    int starts = 0;
    // Only changes into playing are counted, so a result of exactly 1 shows that one click started
    // playback once.
    QObject::connect(&player_, &PlayerModel::isPlayingChanged, [&] { starts += player_.isPlaying(); });
    // The button's centre is mapped into the panel's coordinates because xdotool's --window moves
    // the pointer relative to that window.
    const QPoint centre = play_->mapTo(&controller_->panel(), play_->rect().center());
    ASSERT_TRUE(session().xdotool({"mousemove", "--window", std::to_string(panelWindow()), std::to_string(centre.x()),
                                   std::to_string(centre.y()), "click", "1"}));
    EXPECT_TRUE(waitUntil([&] { return player_.isPlaying(); })) << "the first click plays";
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(thunarHasFocus());
    EXPECT_EQ(windows_->activeWindow(), session().thunarWindow());
    player_.stopPlayback();
}

TEST_F(HUDPanelDesktop, HidesAtOnceWhenSwitchedOffAndGrowsForAmbisonics) {
    ASSERT_TRUE(load(write("stereo.wav", 2)));
    const DesktopRect window = thunarFrame();
    controller_->update(true, window);
    ASSERT_TRUE(waitUntil([&] { return panelShown(); }));

    controller_->setEnabled(false);
    // The toolkit hides the widget synchronously; the window manager's view of it is awaited on
    // the next line.
    EXPECT_FALSE(controller_->panel().isVisible()) << "at once";
    EXPECT_TRUE(waitUntil([&] { return !panelShown(); }));
    controller_->setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return panelShown(); }));
    EXPECT_TRUE(waitUntil([&] {
        return property("_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
               property("_NET_WM_DESKTOP").find("4294967295") != std::string::npos;
    })) << "the states come back with the panel; now " << property("_NET_WM_STATE") << property("_NET_WM_DESKTOP")
        << "the panel " << (controller_->panel().isVisible() ? "visible" : "hidden") << ", "
        << (panelShown() ? "on screen" : "not on screen");

    // A stereo file gives a panel 168 pixels tall.
    EXPECT_EQ(session().frameOf(panelWindow())->height, 168);
    // Loading an FOA file places the panel again, taller.
    ASSERT_TRUE(load(write("field.amb", 4, {.kind = test::FileKind::amb})));
    const auto target = expected(window, true);
    // The taller panel is placed anew, so its top edge is checked against the recomputed ambisonic
    // target as well as its height.
    EXPECT_TRUE(waitUntil([&] {
        const auto frame = session().frameOf(panelWindow());
        return frame && frame->height == 204 && frame->y == target.y;
    })) << "an FOA file grows it to 204";
    savePng("hud-foa.png");
}
