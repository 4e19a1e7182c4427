// The tracker following each file manager people use, for real, on the
// private desktop: its front window's frame, the first audio file of what
// the keys select in its default view (and in each other view the README
// names, switched to by its keyboard shortcut), and a rename field counting
// as typing. One file manager per test, started once.
#include "app/shell/FinderTracker.h"

#include "app/core/EventLoopQueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "support/DesktopSession.h"
#include "support/ProbeDisplay.h"
#include "support/TempDir.h"

using namespace qm;
namespace fs = std::filesystem;

namespace {

struct Program {
    std::vector<std::string> command;      // the folder follows
    std::vector<std::string> environment;  // added to the session's
    // Keys that switch to each other view that the bus shows the selection
    // of, in turn (a shortcut, or a path through the menus, keys apart).
    std::vector<std::string> otherViews;
};

class FileManagersDesktop : public testing::Test {
protected:
    // A press that came before the view took the keyboard is lost: it is
    // pressed again after this long, and after twice as long each further
    // time, so that a file manager slower to answer than that on a busy
    // machine is not kept from answering by the presses (and the clicks
    // that clear its selection before them).
    static constexpr double kPressAgainMs = 400;

    // Says when the keys are due again, from its making on.
    class PressAgain {
    public:
        PressAgain() { since_.start(); }
        bool due() {
            if (since_.elapsed() <= afterMs_) return false;
            since_.restart();
            afterMs_ *= 2;
            return true;
        }

    private:
        QElapsedTimer since_;
        double afterMs_ = kPressAgainMs * test::loadScale();
    };

    void SetUp() override {
        ASSERT_TRUE(session().ok()) << session().failure();
        fs::create_directories(folder_ / "Bar Folder");
        for (const char* name : {"a.txt", "b.wav", "c.WAV", "d e.mp3"}) test::writeBytes(folder_ / name, "x");
        windows_ = makeX11DesktopWindows();
        files_ = makeAtspiFileManagerAccessibility();
    }

    void TearDown() override {
        tracker_.reset();
        session().quitFileManager();
    }

    static test::DesktopSession& session() { return test::sharedDesktopSession(); }
    static void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }
    static bool until(const std::function<bool()>& condition, double seconds = 20) {
        return test::waitUntil(condition, seconds, pump);
    }

    fs::path path(const char* name) const { return folder_ / name; }

    // A digest of the pixels the file manager's window shows now (none
    // without a window): a view switched shows another picture.
    std::optional<size_t> picture() {
        const auto frame = session().frameOf(session().fileManagerWindow());
        if (!frame) return std::nullopt;
        const int x = std::max(frame->x, 0), y = std::max(frame->y, 0);
        const int width = std::min(frame->x + frame->width, session().screenWidth()) - x;
        const int height = std::min(frame->y + frame->height, session().screenHeight()) - y;
        if (width <= 0 || height <= 0) return std::nullopt;
        const test::ProbeDisplay probe;
        Display* display = probe.get();
        if (!display) return std::nullopt;
        XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, unsigned(width), unsigned(height),
                                  AllPlanes, ZPixmap);
        std::optional<size_t> digest;
        if (image) {
            digest = std::hash<std::string_view>{}(
                std::string_view(image->data, size_t(image->bytes_per_line) * size_t(image->height)));
            XDestroyImage(image);
        }
        return digest;
    }

    // The picture once it has held for 0.5 s (the window repaints after it
    // was brought forward, a status bar follows the selection late).
    std::optional<size_t> settledPicture() {
        std::optional<size_t> last = picture();
        QElapsedTimer held;
        held.start();
        until([&] {
            const auto now = picture();
            if (now != last) {
                last = now;
                held.restart();
            }
            return held.elapsed() >= 500;
        });
        return last;
    }

    // Override-redirect windows mapped over the desktop: with `menusOnly`,
    // menus (by their window type, which the toolkits set); else any of a
    // menu's size (a menu, a tooltip), while which the picture is not the
    // view's alone.
    static int overlays(bool menusOnly) {
        int open = 0;
        const test::ProbeDisplay probe;
        Display* display = probe.get();
        if (!display) return open;
        const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
        const Atom menus[] = {XInternAtom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False),
                              XInternAtom(display, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False)};
        const auto isMenu = [&](Window window) {
            Atom actual = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            bool menu = false;
            if (XGetWindowProperty(display, window, type, 0, 8, False, XA_ATOM, &actual, &format, &items, &after,
                                   &data) == Success && data && format == 32) {
                const auto* atoms = reinterpret_cast<const Atom*>(data);
                for (unsigned long k = 0; k < items; ++k) menu = menu || atoms[k] == menus[0] || atoms[k] == menus[1];
            }
            if (data) XFree(data);
            return menu;
        };
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes attributes;
                if (!XGetWindowAttributes(display, children[i], &attributes) || !attributes.override_redirect ||
                    attributes.map_state != IsViewable)
                    continue;
                open += menusOnly ? isMenu(children[i]) : attributes.width >= 60 && attributes.height >= 40;
            }
            if (children) XFree(children);
        }
        return open;
    }

    // xwininfo's frame of the window, in the tracker's bottom-left coordinates.
    std::optional<DesktopRect> expectedFrame() {
        const auto frame = session().frameOf(session().fileManagerWindow());
        if (!frame) return std::nullopt;
        return DesktopRect{double(frame->x), double(session().screenHeight() - (frame->y + frame->height)),
                           double(frame->width), double(frame->height)};
    }

    // What presses `keys` again after a click on the view. The click clears
    // the selection but may leave the view's current item where the first
    // press moved it (a press that came late, on a busy machine), and a key
    // that moves to the current item selects nothing in some views
    // (Dolphin's): the other end first.
    static std::vector<std::string> pressedAgain(const std::string& keys) {
        if (keys == "End") return {"key", "Home", "End"};
        if (keys == "Home") return {"key", "End", "Home"};
        return {"key", keys};
    }

    // Presses keys, then waits for a new selection report equal to `expected`,
    // giving the view the keyboard and pressing again now and then (a press
    // that came before the view took the keyboard is lost, and a click that
    // came before the view was filled may have given it to another part;
    // these keys do the same however often they come).
    bool keyGives(const std::string& keys, const std::optional<fs::path>& expected) {
        const size_t before = selections_.size();
        if (!session().xdotool({"key", keys})) return false;
        PressAgain again;
        const bool held = until([&] {
            if (selections_.size() > before && selections_.back() == expected) return true;
            if (again.due()) {
                session().focusFileManagerView();
                session().xdotool(pressedAgain(keys));
            }
            return false;
        });
        if (!held) {
            const auto now = files_->selection(session().fileManagerPid(), "", 40);
            std::string read;
            for (const auto& p : now.paths) read += " " + p;
            ADD_FAILURE() << keys << ": " << selections_.size() - before << " reports, last "
                          << (selections_.empty() || !selections_.back() ? "none" : selections_.back()->string())
                          << "; the file manager's selection reads (outcome " << int(now.outcome) << "):" << read;
        }
        return held;
    }

    // Asked as a Space press would, now and then: asked without pause, a
    // GTK file manager answers the bus and never gets to its idle work (the
    // rename field starts there).
    // `keys`, pressed again now and then, lead there, each time with the
    // window brought to the front first as the other retries here do: a
    // press that reached another window is lost. (No click, as they give:
    // it would end a rename field still on its way.)
    bool editingBecomes(bool expected, const std::string& keys) {
        if (!session().xdotool({"key", keys})) return false;
        QElapsedTimer sinceAsked;
        PressAgain again;
        return until([&] {
            if (sinceAsked.isValid() && sinceAsked.elapsed() < 100) return false;
            sinceAsked.start();
            if (tracker_->isEditingText() == expected) return true;
            if (again.due()) {
                session().activateFileManager();
                session().xdotool({"key", keys});
            }
            return false;
        });
    }

    // The whole road in one file manager.
    void follow(const Program& program) {
        const pid_t pid = session().startFileManager(program.command, folder_.path(), program.environment);
        ASSERT_GT(pid, 0) << session().failure();
        tracker_ = std::make_unique<FinderTracker>(*windows_, *files_, queue_, [] { return true; });
        tracker_->onSelection = [this](const std::optional<fs::path>& file) { selections_.push_back(file); };
        tracker_->onState = [this](bool active, const std::optional<DesktopRect>& frame) {
            active_ = active;
            frame_ = frame;
        };
        tracker_->start();
        ASSERT_TRUE(until([&] {
            const auto expected = expectedFrame();
            return active_ && expected && frame_ == expected;
        })) << "the front window was not followed";

        // The keyboard in the file view: the last item alone, the folder
        // first in the list alone, then everything.
        session().focusFileManagerView();
        ASSERT_TRUE(keyGives("End", path("d e.mp3")));
        ASSERT_TRUE(keyGives("Home", std::nullopt)) << "the folder";
        ASSERT_TRUE(keyGives("ctrl+a", path("b.wav")));
        EXPECT_FALSE(tracker_->automationDenied());

        // Renaming is typing: Space belongs to the field then.
        ASSERT_TRUE(keyGives("End", path("d e.mp3")));
        EXPECT_FALSE(tracker_->isEditingText()) << "in the view";
        EXPECT_TRUE(editingBecomes(true, "F2")) << "the rename field";
        EXPECT_TRUE(editingBecomes(false, "Escape")) << "back in the view";

        for (const std::string& view : program.otherViews) {
            session().activateFileManager();
            const auto before = settledPicture();
            ASSERT_TRUE(before);
            // The keys in turn: each but the last opens a menu, which takes
            // the keys after it only once it is open. A key that opened no
            // menu (on a busy machine it can reach the view instead, whose
            // filter takes it) and a view that did not switch are taken
            // again from the start, after Escape has closed what is open
            // and cleared the filter.
            const QStringList keys = QString::fromStdString(view).split(QLatin1Char(' '));
            const auto take = [&] {
                for (int i = 0; i + 1 < keys.size(); ++i) {
                    session().xdotool({"key", keys[i].toStdString()});
                    if (!until([&] { return overlays(true) > i; }, 5)) return false;
                }
                return session().xdotool({"key", keys.back().toStdString()});
            };
            bool taken = take();
            PressAgain again;
            ASSERT_TRUE(until([&] {
                if (taken && overlays(false) == 0 && picture() != before) return true;
                if (again.due()) {
                    session().xdotool({"key", "Escape", "Escape", "Escape"});
                    taken = take();
                }
                return false;
            })) << view << " did not switch the view";
            ASSERT_TRUE(keyGives("Home", std::nullopt)) << "the folder, in the view of " << view;
            ASSERT_TRUE(keyGives("End", path("d e.mp3"))) << "in the view of " << view;
        }
    }

    test::TempDir folder_;
    std::unique_ptr<DesktopWindows> windows_;
    std::unique_ptr<FileManagerAccessibility> files_;
    EventLoopQueue queue_;
    std::unique_ptr<FinderTracker> tracker_;
    std::vector<std::optional<fs::path>> selections_;
    bool active_ = false;
    std::optional<DesktopRect> frame_;
};

}  // namespace

TEST_F(FileManagersDesktop, GnomeFilesInItsGridAndItsList) { follow({{"nautilus"}, {}, {"ctrl+1"}}); }

TEST_F(FileManagersDesktop, NemoInItsIconsItsListAndItsCompactView) {
    follow({{"nemo"}, {}, {"ctrl+2", "ctrl+3"}});
}

TEST_F(FileManagersDesktop, CajaInItsIconsItsListAndItsCompactView) {
    follow({{"caja", "--no-desktop"}, {}, {"ctrl+2", "ctrl+3"}});
}

// A GTK 2 program reaches the bus through the module that the session's
// GTK_MODULES names (libatk-adaptor sets it).
TEST_F(FileManagersDesktop, PCManFMInItsIconsThumbnailsCompactViewAndDetails) {
    follow({{"pcmanfm"}, {"GTK_MODULES=gail:atk-bridge"}, {"ctrl+2", "ctrl+3", "ctrl+4"}});
}

// Its view modes have no shortcuts: View › View › Compact View, Detailed
// List, Thumbnail View.
TEST_F(FileManagersDesktop, PCManFMQtInItsIconsThumbnailsCompactViewAndDetails) {
    follow({{"pcmanfm-qt"}, {}, {"alt+v v c", "alt+v v d", "alt+v v t"}});
}

TEST_F(FileManagersDesktop, DolphinInItsIconsItsCompactViewAndItsDetails) {
    follow({{"dolphin"}, {}, {"ctrl+2", "ctrl+3"}});
}
