// The player view: what it shows for each state of the player and the
// settings, and what its controls do to them (clicks and menus as a user
// makes them, results read from the models).
#include "ui/player/PlayerView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <cmath>

#include "app/player/PlayerFixture.h"
#include "support/AudioFiles.h"
#include "ui/UiTestSupport.h"
#include "ui/player/TimeLabel.h"
#include "ui/shell/HUDPanel.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/ElidedLabel.h"
#include "ui/widgets/FileDrag.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/Style.h"

using namespace qm;

namespace {

// Rate of every file the fixture writes, so frame counts read as time: 48000 frames is one second
// and 72000 is 0:01.500.
constexpr double kRate = 48000;

// One player view over a test player and editor, hosted bare in a 760-wide window or inside a HUD
// panel, with helpers that find its child widgets by object name and work them as a user would.
struct Fixture {
    test::Player player;
    test::EditorFixture editor;
    // Each id the view's open callback was given, in order; the editor button test expects exactly
    // one "editor".
    std::vector<QString> opened;
    // Owns the top-level widget. `view` points to the PlayerView inside it: the host itself in
    // window style, the panel's content in HUD style.
    std::unique_ptr<QWidget> host;
    PlayerView* view = nullptr;

    // The view must be shown and its events processed before a test runs, or isHidden and sizes
    // would still read as before the first layout.
    explicit Fixture(WaveformView::Style style = WaveformView::Style::window) {
        auto v = std::make_unique<PlayerView>(style, player.model, player.settings, &editor.model,
                                              [this](const QString& id) { opened.push_back(id); });
        view = v.get();
        // In HUD style the view is released from its unique_ptr and handed to the panel, and the
        // panel becomes what `host` owns.
        if (style == WaveformView::Style::hud) {
            auto panel = std::make_unique<HUDPanel>();
            panel->setContent(v.release());
            host = std::move(panel);
        } else {
            host = std::move(v);
            // The message test checks that the host is still 760 wide after a long message, so
            // this width must match it.
            host->resize(760, 200);
        }
        host->show();
        QApplication::processEvents();
    }

    // Writes `seconds` of audio with `channels` channels at kRate into the player's folder and
    // returns the path; `options` carries the format, channel mask and bext description.
    std::filesystem::path write(const std::string& name, int channels, const test::AudioFileOptions& options = {},
                                double seconds = 1) {
        // Noise bursts, a different level on each channel.
        const auto frames = static_cast<size_t>(seconds * kRate);
        test::Planar planar(static_cast<size_t>(channels), std::vector<float>(frames));
        // Fixed seed and one generator shared across channels, so each channel gets different
        // noise and every run writes the same file.
        uint32_t noise = 7;
        for (size_t c = 0; c < planar.size(); ++c)
            for (size_t i = 0; i < frames; ++i) {
                // A linear congruential step; unsigned 32-bit arithmetic wraps, so the sequence
                // stays in range with no modulo.
                noise = noise * 1664525u + 1013904223u;
                // A decaying burst that restarts every 12000 frames (a quarter second) and falls
                // to 1/e after 2500; each channel is shifted 1500 frames later, so the channels'
                // peaks do not line up.
                const double burst = std::exp(-static_cast<double>((i + c * 1500) % 12000) / 2500.0);
                // Channel 0 at 0.7, channel 1 at about 0.47, channel 5 at 0.2, so a channel can be
                // told from the others by its level.
                const double level = 0.7 / (1.0 + 0.5 * static_cast<double>(c));
                // The top 24 bits of the state, 0 to 16777215, divided by 2^23 give 0 to under 2;
                // subtracting 1 centres the noise on -1 to 1 before it is scaled.
                planar[c][i] = static_cast<float>(level * burst * (static_cast<double>(noise >> 8) / 8388608.0 - 1));
            }
        const auto file = player.dir / name;
        test::writeAudioFile(file, planar, kRate, options);
        return file;
    }
    void load(const std::filesystem::path& file) {
        // A failed load ends only this helper, not the test that called it; the later checks then
        // fail on a view with no file.
        ASSERT_TRUE(player.load(file));
        QApplication::processEvents();
    }
    void setExpert(bool on) {
        player.settings.update([on](AppSettings& s) { s.expertMode = on; });
    }

    // A missing widget is recorded as a failure but still returned as null, so a caller that
    // dereferences it crashes after the message is logged.
    template <class W = QWidget>
    W* find(const char* name) const {
        auto* w = view->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // isHidden reads the widget's own hidden flag, not whether its parents are on screen, so a
    // widget in a collapsed row still counts as shown.
    bool shown(const char* name) const { return !find(name)->isHidden(); }
    QToolButton* button(const char* name) const { return find<QToolButton>(name); }
    // Reads the text of whichever of the three widget kinds the name finds; any other kind gives
    // an empty string.
    QString text(const char* name) const {
        QWidget* w = find(name);
        if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
        if (auto* e = qobject_cast<widgets::ElidedLabel*>(w)) return e->text();
        if (auto* b = qobject_cast<QToolButton*>(w)) return b->text();
        return {};
    }

    // Opens the button's menu and clicks the item of that text; false
    // when there is none.
    bool choose(const char* menuName, const QString& item) {
        QToolButton* b = button(menuName);
        QMenu* menu = b->menu();
        // The menu is popped up just under the button, where a click on the button would put it;
        // waitFor gives up if it never becomes visible.
        menu->popup(b->mapToGlobal(QPoint(0, b->height())));
        if (!test::waitFor([&] { return menu->isVisible(); })) return false;
        for (QAction* a : menu->actions()) {
            if (a->text() != item) continue;
            // Clicks the centre of the item's own rectangle, so the action fires through the menu
            // just as from a real mouse.
            QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(a).center());
            QApplication::processEvents();
            return true;
        }
        // With no item of that text the menu is closed again, so the next choose starts from a
        // hidden menu.
        menu->hide();
        return false;
    }
    QStringList items(const char* menuName) {
        QMenu* menu = button(menuName)->menu();
        // Emitting aboutToShow makes the menu rebuild or re-check its items without being put on
        // screen; separators are skipped and each checked item gets " *".
        emit menu->aboutToShow();
        QStringList out;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) out << a->text() + (a->isChecked() ? QStringLiteral(" *") : QString());
        return out;
    }
    void click(const char* name) {
        QTest::mouseClick(button(name), Qt::LeftButton);
        QApplication::processEvents();
    }
};

}  // namespace

TEST(PlayerView, BeforeAnyFile) {
    Fixture f;
    EXPECT_TRUE(f.shown("status"));
    EXPECT_EQ(f.text("status"), "Select an audio file");
    // With no file, everything that describes a file is hidden.
    for (const char* absent : {"fileIcon", "name", "facts", "format", "listen", "upmix", "time", "sel",
                               "clearSelection", "bext", "output", "message", "dragAs", "level", "rotation"})
        EXPECT_FALSE(f.shown(absent)) << absent;
    for (const char* present : {"profile", "editor", "loop", "autoPlay", "play"})
        EXPECT_TRUE(f.shown(present)) << present;
    // Play and editor are shown but disabled until a file is loaded.
    EXPECT_FALSE(f.button("editor")->isEnabled());
    EXPECT_FALSE(f.button("play")->isEnabled());
    test::savePng(*f.host, "player-window-empty");

    // Without a file the message takes the status line, and the separate message label stays
    // hidden.
    f.player.model.setMessage("Can't read nothing.wav");
    EXPECT_EQ(f.text("status"), "Can't read nothing.wav") << "without a file the header says it";
    EXPECT_FALSE(f.shown("message"));
    f.setExpert(true);
    EXPECT_TRUE(f.shown("level"));
    // The expert level row appears without a file; the profile button names the active output
    // profile.
    EXPECT_EQ(f.text("profile"), "Room 9.1.6");
}

// A batch's message names each file it skipped: on a laptop screen it
// wraps, with or without a file loaded, and the window keeps its width.
TEST(PlayerView, ALongMessageWrapsAndTheWindowKeepsItsWidth) {
    Fixture f;
    std::string text = "Temp edits: 3 files written";
    // Forty skipped files make one message far wider than any screen.
    for (int i = 1; i <= 40; ++i) text += "; Cue " + std::to_string(i) + " (final mix).wav skipped: no steady pulse";
    for (bool loaded : {false, true}) {
        if (loaded) f.load(f.write("stereo.wav", 2));
        f.player.model.setMessage(text);
        QApplication::processEvents();
        // The same text goes to the status line before a file is loaded and to the message label
        // after, and in both cases it is shown whole.
        EXPECT_EQ(f.text(loaded ? "message" : "status").toStdString(), text);
        EXPECT_EQ(f.host->width(), 760) << loaded;
        // The window's minimum width stays under 1024, so the message wraps instead of widening
        // the window.
        EXPECT_LT(f.host->minimumSizeHint().width(), 1024) << loaded;
    }
}

TEST(PlayerView, MenusShownByFileAndExpertMode) {
    Fixture f;
    const auto stereo = f.write("stereo.wav", 2);
    const auto mono = f.write("mono.wav", 1);
    // Only the 6-channel file carries a bext description, so only it shows the bext row.
    const auto surround = f.write("surround.wav", 6, {.channelMask = 0x3F, .bextDescription = "Door slam, heavy"});
    const auto foa = f.write("field.amb", 4, {.kind = test::FileKind::amb});
    struct Case {
        std::filesystem::path file;
        bool expert;
        bool format, listen, rotation;
    };
    // Per file and mode: whether the format, listen and rotation menus are shown. Format is always
    // shown for the 6-channel and B-format files and for expert stereo and mono; listen only for
    // expert stereo; rotation only for the B-format file.
    const Case cases[] = {
        {stereo, false, false, false, false}, {stereo, true, true, true, false},
        {mono, false, false, false, false},   {mono, true, true, false, false},
        {surround, false, true, false, false}, {foa, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file.filename() << (c.expert ? " expert" : ""));
        f.setExpert(c.expert);
        f.load(c.file);
        EXPECT_EQ(f.shown("format"), c.format);
        EXPECT_EQ(f.shown("listen"), c.listen);
        EXPECT_EQ(f.shown("rotation"), c.rotation);
        EXPECT_EQ(f.shown("level"), c.expert);
        EXPECT_TRUE(f.shown("facts"));
        EXPECT_TRUE(f.shown("time"));
        EXPECT_FALSE(f.shown("status"));
        EXPECT_TRUE(f.button("play")->isEnabled());
        EXPECT_TRUE(f.button("editor")->isEnabled());
        EXPECT_EQ(f.text("name"), QString::fromStdString(c.file.filename().string()));
        // Every file is one second long, so the facts end with its length, 0:01.000.
        EXPECT_TRUE(f.text("facts").endsWith(" · 0:01.000")) << f.text("facts").toStdString();
        EXPECT_EQ(f.shown("bext"), c.file == surround);
        // One drag form (plain mono or stereo without upmix): no picker.
        EXPECT_EQ(f.shown("dragAs"), f.player.model.dragOptions().size() >= 2);
        // Only the 6-channel and B-format files offer two or more drag forms here.
        EXPECT_EQ(f.shown("dragAs"), c.file == surround || c.file == foa);
    }
    // The last case loaded the B-format file, so the format button reads its detected format.
    EXPECT_EQ(f.text("format"), "FuMa 1st order") << "a B-format file";

    // factsText works from the info alone: a copy with a zero rate gives a zero length rather than
    // a division by zero.
    AudioFileInfo rateless = *f.player.model.info();
    rateless.sampleRate = 0;
    EXPECT_TRUE(PlayerView::factsText(rateless).endsWith(" · 0:00.000")) << "no rate, no length";
}

TEST(PlayerView, TheListenMenuGoesWhileAnUpmixApplies) {
    Fixture f;
    f.setExpert(true);
    f.load(f.write("stereo.wav", 2));
    ASSERT_TRUE(f.player.model.canUpmix()) << "stereo onto the 9.1.6 room";
    EXPECT_TRUE(f.shown("listen"));
    EXPECT_TRUE(f.shown("upmix"));
    EXPECT_EQ(f.text("upmix"), "Upmix");

    // The button itself toggles the upmix; the menu's arrow is apart.
    f.click("upmix");
    EXPECT_TRUE(f.player.model.upmix().enabled);
    EXPECT_FALSE(f.shown("listen"));
    EXPECT_EQ(f.text("upmix"), "Music");
    EXPECT_TRUE(f.shown("dragAs")) << "an upmix adds drag forms";
    f.click("upmix");
    EXPECT_FALSE(f.player.model.upmix().enabled);
    EXPECT_TRUE(f.shown("listen"));

    ASSERT_TRUE(f.choose("listen", "M/S decode"));
    EXPECT_EQ(f.player.model.listen(), ListenMode::midSide);
    EXPECT_EQ(f.text("listen"), "M/S decode");
}

TEST(PlayerView, UpmixPresetsAndTheirSwitch) {
    Fixture f;
    f.load(f.write("stereo.wav", 2));
    // A hand-tuned, stored Film preset that is switched off.
    UpmixSettings tuned;
    tuned.preset = UpmixPreset::film;
    tuned.params = upmixPreset::params(UpmixPreset::film);
    tuned.params.rearDB = -9;
    f.player.model.setUpmix(tuned);
    // While off, no preset carries the check mark and the last item turns the upmix on.
    EXPECT_EQ(f.items("upmix"),
              (QStringList{"Music", "Film", "Game", "Hall", "Speech", "Broadcast", "Turn Upmix On"}))
        << "no preset marked while off";

    // Choosing the stored preset while off turns it on, with its own parameters.
    ASSERT_TRUE(f.choose("upmix", "Film"));
    EXPECT_TRUE(f.player.model.upmix().enabled);
    EXPECT_EQ(f.player.model.upmix().preset, UpmixPreset::film);
    EXPECT_EQ(f.player.model.upmix().params, upmixPreset::params(UpmixPreset::film));
    EXPECT_EQ(f.player.settings.value().upmix, f.player.model.upmix()) << "persisted by the player";
    EXPECT_TRUE(f.items("upmix").contains("Film *"));
    EXPECT_TRUE(f.button("upmix")->toolTip().startsWith("Dialogue held in the centre"));

    ASSERT_TRUE(f.choose("upmix", "Hall"));
    const UpmixSettings hall = f.player.model.upmix();
    // Turning it off keeps Hall and its parameters for the next time it is turned on; the tooltip
    // falls back to the generic text.
    ASSERT_TRUE(f.choose("upmix", "Turn Upmix Off"));
    EXPECT_FALSE(f.player.model.upmix().enabled);
    EXPECT_EQ(f.player.model.upmix().preset, UpmixPreset::hall);
    EXPECT_EQ(f.player.model.upmix().params, hall.params) << "off keeps the preset and parameters";
    EXPECT_EQ(f.button("upmix")->toolTip(), "Upmix: spread this file over every speaker");
}

TEST(PlayerView, FormatAndProfileMenus) {
    Fixture f;
    // A 4-channel file, which the format menu may read either as speakers or as Ambisonics.
    f.load(f.write("quad.wav", 4, {.channelMask = 0x33}));
    EXPECT_TRUE(f.shown("format"));
    const QString detected = f.text("format");
    const QStringList items = f.items("format");
    ASSERT_GE(items.size(), 3);
    // The first item names the detected format inside "Auto (...)", and that format is the one
    // checked.
    EXPECT_EQ(items[0], "Auto (" + detected + ")");
    EXPECT_TRUE(items.contains(detected + " *"));

    // An Ambisonics override brings the rotation row; Auto clears it.
    ASSERT_TRUE(f.choose("format", "AmbiX 1st order"));
    ASSERT_TRUE(f.player.model.formatOverride());
    EXPECT_TRUE(f.player.model.formatOverride()->isAmbisonic());
    EXPECT_TRUE(f.shown("rotation"));
    EXPECT_EQ(f.text("format"), "AmbiX 1st order");
    // Choosing Auto clears the override, and the rotation row leaves with it.
    ASSERT_TRUE(f.choose("format", "Auto (" + detected + ")"));
    EXPECT_FALSE(f.player.model.formatOverride());
    EXPECT_EQ(f.text("format"), detected);
    EXPECT_FALSE(f.shown("rotation"));

    // Profiles in stored order, the active one marked; a choice selects it.
    EXPECT_EQ(f.items("profile"), (QStringList{"Room 9.1.6 *", "Nearfield", "Headphones"}));
    ASSERT_TRUE(f.choose("profile", "Headphones"));
    EXPECT_EQ(f.player.settings.activeProfile().name, "Headphones");
    EXPECT_EQ(f.text("profile"), "Headphones");
}

TEST(PlayerView, TransportSwitchesAndSelection) {
    Fixture f;
    // Three seconds long, so the selection and playhead checks below fit inside the file.
    const auto file = f.write("stereo.wav", 2, {}, 3);
    f.load(file);

    EXPECT_FALSE(f.shown("output")) << "no output opened yet";
    f.click("play");
    // With no sound device the player plays on a silent output, and the footer says so.
    ASSERT_TRUE(f.player.waitPlaying()) << "plays on the silent output";
    // The footer names the output the sound goes to, and says so when
    // nothing is heard.
    EXPECT_TRUE(f.shown("output"));
    EXPECT_EQ(f.text("output"), "Silent output (no sound device)");
    test::savePng(*f.host, "player-window-output");
    f.click("play");
    EXPECT_FALSE(f.player.model.isPlaying());
    EXPECT_EQ(f.text("output"), "Silent output (no sound device)") << "it stays open while stopped";

    f.click("loop");
    EXPECT_TRUE(f.player.model.loop());
    EXPECT_TRUE(f.button("loop")->isChecked());
    // The loop button is checked from the model as well as by the user.
    f.player.model.setLoop(false);
    EXPECT_FALSE(f.button("loop")->isChecked()) << "the switch follows the model";

    ASSERT_TRUE(f.player.settings.value().autoPlay);
    f.click("autoPlay");
    EXPECT_FALSE(f.player.settings.value().autoPlay);
    // A second store reading the same ini file sees the change, so it was written to disk, not
    // only held in memory.
    SettingsStore reread{std::make_shared<UserDefaults>(QString::fromStdString((f.player.dir / "settings.ini").string()))};
    EXPECT_FALSE(reread.value().autoPlay) << "persisted";

    // 48000 to 96000 frames at kRate is one second, so the label reads "Sel 0:01.000".
    f.player.model.select(FrameRange{48000, 96000});
    EXPECT_TRUE(f.shown("sel"));
    EXPECT_EQ(f.text("sel"), "Sel 0:01.000");
    f.player.model.stopPlayback();
    f.click("clearSelection");
    EXPECT_FALSE(f.player.model.selection());
    EXPECT_FALSE(f.shown("sel"));
    EXPECT_FALSE(f.shown("clearSelection"));

    // Frame 72000 of 144000 is 1.5 s of 3 s.
    f.player.model.playhead()->setFrame(72000);
    EXPECT_EQ(f.text("time"), "0:01.500 / 0:03.000");
    // 100 frames at a rate of -1, counted as 1 frame per second, give 100 s, shown as 1:40.000.
    EXPECT_EQ(TimeLabel::text(100, 0, -1), "1:40.000 / 0:00.000") << "a rate under 1 counts as 1";
}

TEST(PlayerView, ExpertLevel) {
    Fixture f;
    f.setExpert(true);
    f.load(f.write("stereo.wav", 2));
    auto* slider = f.find<QSlider>("levelSlider");
    EXPECT_EQ(slider->value(), 0);
    // The slider counts tenths of a dB: -125 becomes -12.5 dB, and 6 dB set in the model moves it
    // to 60.
    slider->setValue(-125);
    EXPECT_DOUBLE_EQ(f.player.model.volumeDB(), -12.5);
    EXPECT_EQ(slider->toolTip(), "Audition level -12.5 dB");
    f.player.model.setVolumeDB(6);
    EXPECT_EQ(slider->value(), 60);
    test::savePng(*f.host, "player-window-expert");
}

TEST(PlayerView, RotationRow) {
    Fixture f;
    f.load(f.write("field.amb", 4, {.kind = test::FileKind::amb}));
    ASSERT_TRUE(f.shown("rotation"));
    EXPECT_FALSE(f.button("reset")->isEnabled()) << "all three at zero";
    int writes = 0;
    // Counts the model's rotation writes, so the reset below can be shown to write once and the
    // sliders' update to write nothing.
    QObject::connect(&f.player.model, &PlayerModel::rotationChanged, [&] { ++writes; });

    // Sliders count tenths of a degree: 900 is 90° and -450 is -45°.
    f.find<QSlider>("yaw")->setValue(900);
    f.find<QSlider>("pitch")->setValue(-450);
    EXPECT_EQ(f.player.model.rotation(), (Rotation{90, -45, 0}));
    EXPECT_EQ(f.text("yawValue").trimmed(), "+90°");
    EXPECT_EQ(f.text("pitchValue").trimmed(), "-45°");
    EXPECT_EQ(f.text("rollValue").trimmed(), "+0°");
    // Values are padded to a fixed width, so the labels do not move the sliders as the numbers
    // change.
    EXPECT_EQ(f.text("rollValue"), "  +0°") << "four characters before the degree sign";
    EXPECT_TRUE(f.button("reset")->isEnabled());
    // Yaw and roll span -1800 to 1800 tenths; pitch spans only -900 to 900.
    EXPECT_EQ(f.find<QSlider>("roll")->maximum(), 1800) << "roll spans yaw's range";
    EXPECT_EQ(f.find<QSlider>("pitch")->minimum(), -900);
    // Each title right before its slider, each value right after it, and
    // the next title only after that: a label beside the wrong slider would
    // read as that slider's.
    for (int width : {600, 760, 1400}) {
        f.host->resize(width, f.host->height());
        QApplication::processEvents();
        // Each widget's rectangle in host coordinates, so widgets in different rows can be
        // compared.
        const auto box = [&](QWidget* w) { return QRect(w->mapTo(f.host.get(), QPoint(0, 0)), w->size()); };
        int lastRight = -1;
        for (const char* axis : {"yaw", "pitch", "roll"}) {
            auto* slider = f.find<QSlider>(axis);
            auto* value = f.find<QLabel>((std::string(axis) + "Value").c_str());
            QLabel* title = nullptr;
            // The title is taken as the label in the slider's row that is not its value label.
            for (QLabel* l : slider->parentWidget()->findChildren<QLabel*>())
                if (l != value) title = l;
            ASSERT_TRUE(title) << axis;
            const QRect t = box(title), s = box(slider), v = box(value);
            EXPECT_GT(t.left(), lastRight) << axis << " at " << width;
            // At most 6 px from title to slider and from slider to value, at narrow, default and
            // wide windows.
            EXPECT_LE(s.left() - t.right(), 6) << axis << " at " << width;
            EXPECT_LE(v.left() - s.right(), 6) << axis << " at " << width;
            lastRight = v.right();
        }
    }
    test::savePng(*f.host, "player-window-foa");

    writes = 0;
    // Reset sets all three axes at once, which the model reports as a single change.
    f.click("reset");
    EXPECT_EQ(f.player.model.rotation(), Rotation{});
    EXPECT_EQ(writes, 1) << "one write";
    EXPECT_FALSE(f.button("reset")->isEnabled());
    EXPECT_EQ(f.find<QSlider>("yaw")->value(), 0);
    EXPECT_EQ(writes, 1) << "showing the value wrote nothing back";
}

TEST(PlayerView, TheEditorButtonOpensTheFileInTheEditor) {
    Fixture f;
    const auto file = f.write("stereo.wav", 2);
    f.load(file);
    f.click("editor");
    // The view asks for the editor by the id "editor", and the editor model then opens the same
    // file.
    EXPECT_EQ(f.opened, std::vector<QString>{"editor"});
    f.editor.settle();
    ASSERT_TRUE(f.editor.model.doc());
    EXPECT_EQ(f.editor.model.doc()->url, file);
}

TEST(PlayerView, DragsAndFailures) {
    Fixture f;
    std::vector<widgets::FileDrag> drags;
    // The hook records each drag instead of starting a system drag; it is cleared at the end so
    // later tests start real drags again.
    widgets::fileDragHook() = [&](const widgets::FileDrag& d) { drags.push_back(d); };
    const auto file = f.write("surround.wav", 6, {.channelMask = 0x3F});
    f.load(file);
    ASSERT_TRUE(f.choose("dragAsMenu", "Stereo fold-down"));
    EXPECT_EQ(f.text("dragAsMenu"), "Stereo fold-down");

    // The icon drags the file in the chosen form.
    auto* icon = f.find("fileIcon");
    // A press, a move with the left button held and a release: the move is sent by hand because it
    // must carry the held button, which starts the icon's drag.
    QTest::mousePress(icon, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    QMouseEvent move(QEvent::MouseMove, QPointF(16, 16), icon->mapToGlobal(QPointF(16, 16)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(icon, &move);
    QTest::mouseRelease(icon, Qt::LeftButton, Qt::NoModifier, QPoint(16, 16));
    ASSERT_EQ(drags.size(), 1u);
    // A path other than the loaded file's means the fold-down was rendered to a new file.
    EXPECT_NE(drags[0].urls.at(0).toLocalFile().toStdString(), file.string()) << "a rendered pull";

    // A render that fails: the icon still drags the file itself, the strip
    // drags nothing, and the footer says why in orange.
    f.player.settings.update([&](AppSettings& s) { s.pullsFolder = (file / "not-a-folder").string(); });
    QTest::mousePress(icon, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    QApplication::sendEvent(icon, &move);
    QTest::mouseRelease(icon, Qt::LeftButton, Qt::NoModifier, QPoint(16, 16));
    ASSERT_EQ(drags.size(), 2u);
    // The failed render falls back to dragging the loaded file itself.
    EXPECT_EQ(drags[1].urls.at(0).toLocalFile().toStdString(), file.string());

    WaveformView& strip = f.view->waveform();
    // A Control-drag across the strip would drag the selection, but the render has no folder, so
    // no drag is made.
    QTest::mousePress(&strip, Qt::LeftButton, Qt::ControlModifier, QPoint(20, 20));
    QTest::mouseMove(&strip, QPoint(40, 20));
    QMouseEvent drag(QEvent::MouseMove, QPointF(40, 20), strip.mapToGlobal(QPointF(40, 20)), Qt::NoButton,
                     Qt::LeftButton, Qt::ControlModifier);
    QApplication::sendEvent(&strip, &drag);
    QTest::mouseRelease(&strip, Qt::LeftButton, Qt::ControlModifier, QPoint(40, 20));
    EXPECT_EQ(drags.size(), 2u) << "no drag without a file";
    ASSERT_TRUE(f.player.model.message());
    EXPECT_TRUE(f.shown("message"));
    EXPECT_EQ(f.text("message"), QString::fromStdString(*f.player.model.message()));
    // The failure shows in the footer in the style's warning colour, and the status line stays
    // hidden.
    EXPECT_EQ(f.find("message")->palette().color(QPalette::WindowText), style::warning(f.host->palette()));
    EXPECT_FALSE(f.shown("status"));
    f.player.model.select(FrameRange{24000, 72000});
    f.player.model.stopPlayback();
    test::savePng(*f.host, "player-window-failure");
    // Leaves the global hook empty so no other test's drags are captured.
    widgets::fileDragHook() = nullptr;
}

TEST(PlayerView, Pictures) {
    // Saves the same states in both looks: empty, a 5.1 file with a selection, a B-format file
    // with rotation, and expert mode.
    for (auto style : {WaveformView::Style::hud, WaveformView::Style::window}) {
        const QString look = style == WaveformView::Style::hud ? "hud" : "window";
        Fixture f(style);
        test::savePng(*f.host, "player-" + look + "-empty");
        f.load(f.write("surround.wav", 6, {.channelMask = 0x3F, .bextDescription = "Door slam, heavy, wood"}, 4));
        // Waits until every waveform bucket is loaded, so the picture shows the whole waveform.
        ASSERT_TRUE(f.player.wait([&] {
            const auto& d = f.player.model.waveform();
            return d && d->loadedBuckets == d->bucketCount;
        }));
        f.player.model.select(FrameRange{48000, 120000});
        f.player.model.stopPlayback();
        f.player.model.playhead()->setFrame(60000);
        test::savePng(*f.host, "player-" + look + "-5.1-selection");
        f.load(f.write("field.amb", 4, {.kind = test::FileKind::amb}, 4));
        f.player.model.setRotation(Rotation{90, -45, 0});
        // The HUD panel is resized so the rotation row fits in its picture.
        if (style == WaveformView::Style::hud) f.host->resize(720, 204);
        test::savePng(*f.host, "player-" + look + "-foa");
        f.setExpert(true);
        test::savePng(*f.host, "player-" + look + "-expert");
    }
}

TEST(PlayerView, EverySymbolHasAShapeAndAMissingOneSaysItsName) {
    // Each of these names must have a drawing of its own and load as a non-null image.
    for (const char* name : {"scissors", "play.square.stack", "speaker.wave.2", "speaker.wave.3",
                             "speaker.wave.3.fill", "xmark.circle.fill", "checkmark", "headphones", "hifispeaker.2"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(icons::hasOwnSymbol(name));
        EXPECT_FALSE(icons::symbol(name).isNull());
    }
    // An unknown symbol gives a text-only button that shows the name it could not find.
    std::unique_ptr<QToolButton> missing(widgets::symbolButton("no.such.symbol", "", widgets::ControlSize::small, nullptr));
    EXPECT_EQ(missing->text(), "no.such.symbol");
    EXPECT_EQ(missing->toolButtonStyle(), Qt::ToolButtonTextOnly);
}
