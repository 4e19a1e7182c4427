// The composition root on a private desktop (Xvfb, openbox, Thunar) and a
// dummy JACK server with a stand-in playback device:
// - SpaceToSound: Space pressed in Thunar (XTEST, on a connection of the
//   benchmark's own) with an audio file selected that the player holds,
//   stopped, to the first sound of the new stream at the device, on the
//   server's clock; p50 and p99 over 30 presses, beside the floor, the same
//   start asked of the player directly (`PlayerModel::load` of the same
//   file with auto-play), press by press in one run.
// - StartUp: constructing the root over the desktop's pieces and start(),
//   in ms.
// Figures on a shared machine are rough.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "Latencies.h"
#include "MainLoop.h"
#include "app/core/FileReveal.h"
#include "app/core/SettingsStore.h"
#include "app/core/UserDefaults.h"
#include "app/player/PlayerModel.h"
#include "app/shell/Accessibility.h"
#include "app/shell/AppModel.h"
#include "app/shell/FinderTracker.h"
#include "platform/desktop/DesktopWindows.h"
#include "platform/desktop/FileManagerAccessibility.h"
#include "platform/desktop/KeyTapX11.h"
#include "support/AudioFiles.h"
#include "support/DesktopSession.h"
#include "support/JackServer.h"
#include "support/JackTestDevice.h"
#include "support/TempDir.h"

// Last: Xlib's macros (Bool, None) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace qm;
using namespace std::chrono_literals;

namespace {

// Sample rate and JACK period of the dummy server; the rate also converts the device's frame
// counts to milliseconds in framesToMs.
constexpr int kRate = 48000;
constexpr int kPeriod = 256;
// One name serves twice: it registers the test playback device and, prefixed with "jack:", becomes
// the active profile's device UID, so the player's output reaches the device being recorded.
constexpr const char* kDevice = "qmrootbench";

// Handles pending Qt events for at most 1 ms per call, so callers can interleave their own checks.
void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 1); }

// Pumps and checks `cond` about every 100 µs until it holds, or returns false once `limit` has
// passed; with a condition that is never true it becomes a wait that keeps the event loop running.
bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pump();
        if (cond()) return true;
        std::this_thread::sleep_for(100us);
    }
    return false;
}

AppPlatform desktopPieces(const std::filesystem::path& dir, const std::string& display) {
    AppPlatform p;
    p.defaults = std::make_shared<UserDefaults>(QString::fromStdString((dir / "settings.ini").string()));
    p.dataFolder = dir / "data";
    p.windows = makeX11DesktopWindows(display);
    p.fileManager = makeAtspiFileManagerAccessibility();
    p.tap = makeKeyTapX11(display);
    DesktopWindows* windows = p.windows.get();
    // The availability check holds a raw pointer into `p.windows`, so the windows object has to
    // live as long as the accessibility object that calls it.
    p.accessibility = std::make_unique<BusAccessibility>(QDBusConnection::sessionBus(),
                                                         [windows] { return windows->available(); });
    p.workspace = std::make_unique<DesktopFileReveal>();
    p.controlPort = 0;
    return p;
}

// Members initialise in declaration order: `file` is built from `folder`, so `folder` must stay
// declared above it. An empty `failure` after construction means the rig is ready.
struct Rig {
    test::DesktopSession& session = test::sharedDesktopSession();
    std::unique_ptr<test::JackServer> server = std::make_unique<test::JackServer>(kRate, kPeriod);
    std::unique_ptr<test::JackTestDevice> device;
    test::TempDir dir;
    test::TempDir folder;
    std::filesystem::path file = folder / "b.wav";
    Display* keyboard = nullptr;
    std::string failure;

    // Stops at the first failure, leaving the reason in `failure`, so a benchmark skips instead of
    // timing a half-built desktop.
    Rig() {
        if (!session.ok()) {
            failure = session.failure();
            return;
        }
        if (!server->running()) {
            failure = "jackd could not be started";
            return;
        }
        // Two channels with room for 600 s of recording at kRate, far more than 30 pairs of
        // presses need.
        device = std::make_unique<test::JackTestDevice>(kDevice, 2, int64_t(kRate) * 600);
        // A 4 s stereo file (kRate * 4 frames) at kRate.
        test::writeTestFile(file, 2, kRate * 4, kRate, {test::FileKind::wav, 16});
        BusAccessibility ax;
        ax.grant();
        // Waits for the grant, at most pumpUntil's default 10 s.
        pumpUntil([&] { return ax.trusted(); });
        keyboard = XOpenDisplay(session.display().c_str());
        if (session.startThunar(folder.path()) <= 0) failure = session.failure();
    }
    ~Rig() {
        if (keyboard) XCloseDisplay(keyboard);
        session.quitThunar();
    }

    void space() {
        const KeyCode code = XKeysymToKeycode(keyboard, XK_space);
        XTestFakeKeyEvent(keyboard, code, True, CurrentTime);
        // Press then release; XFlush sends both at once instead of leaving them in Xlib's output
        // buffer.
        XTestFakeKeyEvent(keyboard, code, False, CurrentTime);
        XFlush(keyboard);
    }
    // Server frames from `t0` to the first sound recorded after index `from`, or -1.
    int64_t sound(int64_t from, int64_t t0) const {
        // Stays -1 if nothing sounds within pumpUntil's 10 s.
        int64_t frames = -1;
        pumpUntil([&] { return (frames = device->framesToSound(from, t0)) >= 0; });
        return frames;
    }
};

// For example, 480 frames at 48000 Hz give 10 ms.
double framesToMs(int64_t frames) { return double(frames) * 1000.0 / kRate; }

void SpaceToSound(benchmark::State& state) {
    Rig rig;
    if (!rig.failure.empty()) {
        state.SkipWithError(rig.failure.c_str());
        return;
    }
    AppModel app(desktopPieces(rig.dir.path(), rig.session.display()));
    // Profile 1 is routed to both device outputs and made active; with auto-play off, selecting
    // the file only loads it, so the Space press is what starts it.
    app.settings().update([](AppSettings& s) {
        auto& nearfield = s.profiles[1];
        nearfield.deviceUID = std::string("jack:") + kDevice;
        nearfield.outputs = {0, 1};
        s.activeProfileID = nearfield.id;
        s.autoPlay = false;
    });
    app.start();
    auto& player = app.player();
    auto files = makeAtspiFileManagerAccessibility();
    // The file must be Thunar's selected row and also the player's loaded file before any press,
    // or the press would time a load instead of a start.
    if (!rig.session.selectFirstRow([&] { return files->selection(rig.session.thunarPid(), "", 40).paths; },
                                    rig.file.string(), pump) ||
        !pumpUntil([&] { return player.info() && player.info()->url == rig.file; })) {
        state.SkipWithError("b.wav was not selected and loaded");
        return;
    }
    std::vector<double> path, floor;
    for (auto _ : state) {
        for (int i = 0; i < 30; ++i) {
            // Recording position and server clock are read before the press, so the figure counts
            // from the press to the first new sound.
            int64_t from = rig.device->recorded();
            int64_t t0 = rig.device->frameTime();
            rig.space();
            const int64_t a = rig.sound(from, t0);
            player.stop();
            // A 50 ms pause with events pumped, letting the stop settle before the next start is
            // timed.
            pumpUntil([] { return false; }, 50ms);

            from = rig.device->recorded();
            t0 = rig.device->frameTime();
            // The floor: the same start asked of the player directly, taken right after each press
            // so drifts of the machine fall on both.
            player.load(rig.file, true);
            const int64_t b = rig.sound(from, t0);
            player.stop();
            pumpUntil([] { return false; }, 50ms);
            // One silent start abandons the run and reports nothing.
            if (a < 0 || b < 0) {
                state.SkipWithError(a < 0 ? "Space made no sound" : "the direct start made no sound");
                return;
            }
            path.push_back(framesToMs(a));
            floor.push_back(framesToMs(b));
        }
    }
    bench::reportBesideFloor(state, "space", path, "direct", floor);
}
// The single iteration holds all 30 presses; they are the samples.
BENCHMARK(SpaceToSound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void StartUp(benchmark::State& state) {
    auto& session = test::sharedDesktopSession();
    if (!session.ok()) {
        state.SkipWithError(session.failure().c_str());
        return;
    }
    test::TempDir dir;
    std::vector<double> ms;
    for (auto _ : state) {
        // The pieces are built before the clock starts, so only construction and start() are
        // timed.
        AppPlatform pieces = desktopPieces(dir.path(), session.display());
        const auto start = std::chrono::steady_clock::now();
        auto app = std::make_unique<AppModel>(std::move(pieces));
        app->start();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // Teardown and a 20 ms pump of leftover events stay outside the timed region.
        state.PauseTiming();
        app.reset();
        pumpUntil([] { return false; }, 20ms);
        state.ResumeTiming();
    }
    state.counters["startup_p50_ms"] = bench::percentile(ms, 0.5);
    // With the 10 samples this benchmark takes, p99 picks index min(9, size_t(0.99 * 9 + 0.5)) =
    // 9, the slowest start.
    state.counters["startup_p99_ms"] = bench::percentile(ms, 0.99);
}
BENCHMARK(StartUp)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qm::bench::runWithCoreApplication(argc, argv); }
