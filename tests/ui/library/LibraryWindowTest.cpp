/*
 * Exercises the library window's widgets with GoogleTest and QTest: the sidebar's texts, icons,
 * roots, facets and places, the inspector's mixed-value editing, stars, revert, save and rename,
 * the permission banners, and the assembled main view. Each test builds a Library fixture that
 * writes WAV files with metadata into the fixture's root "Lib", waits until the model has indexed
 * them and opens that folder. It then drives a widget with simulated clicks and keys, and checks
 * both the widget state and the metadata read back from disk. StandInActions records every action
 * request as a string and emits the two permission signals when its flags change, so banners can
 * be driven directly. Most checks after a save, rescan or rename first wait on settled() or
 * waitUntil, because the model finishes that work asynchronously.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <map>

#include "app/core/FileReveal.h"
#include "app/library/LibraryFixture.h"
#include "app/player/PlayerFixture.h"
#include "app/shell/AppActions.h"
#include "library/MetaIO.h"
#include "ui/UiTestSupport.h"
#include "ui/library/BrowserTableModel.h"
#include "ui/library/BrowserView.h"
#include "ui/library/FileSelection.h"
#include "ui/library/InspectorView.h"
#include "ui/library/MainView.h"
#include "ui/library/PermissionBanner.h"
#include "ui/library/SidebarView.h"

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

// The composition root's stand-in: records the actions, publishes the two
// permission flags with AppModel's signals.
class StandInActions : public QObject, public AppActions {
    Q_OBJECT

public:
    // Each action override appends a fixed label to calls, so a test can compare the whole
    // sequence of requests against an expected vector.
    void openEditor(const fs::path& url) override { calls.push_back("editor " + url.string()); }
    void makeTempEdits(const std::vector<fs::path>&) override { calls.push_back("temp edits"); }
    void addLibraryFolder() override { calls.push_back("add folder"); }
    void requestAccessibility() override { calls.push_back("accessibility"); }
    void openAutomationSettings() override { calls.push_back("automation"); }
    // The getters return the public fields below, which tests set either directly or through
    // setFlags.
    bool axTrusted() const override { return trusted; }
    bool automationDenied() const override { return denied; }
    std::optional<fileManagers::Kind> deniedFileManager() const override { return refuser; }
    bool waylandSession() const override { return wayland; }
    // All three fields are assigned before either signal is emitted, so anything that re-reads the
    // flags on the first signal already sees both new values. The file manager defaults to none.
    // wayland is not touched here: tests assign it directly and then call setFlags so the signals
    // make listeners re-read it.
    void setFlags(bool axTrusted, bool automationDenied, std::optional<fileManagers::Kind> by = std::nullopt) {
        trusted = axTrusted;
        denied = automationDenied;
        refuser = by;
        emit axTrustedChanged();
        emit automationDeniedChanged();
    }
    // With these defaults a fresh PermissionBanner shows no banner, which FollowsTheFlags checks
    // first.
    bool trusted = true;
    bool denied = false;
    std::optional<fileManagers::Kind> refuser;
    bool wayland = false;
    std::vector<std::string> calls;

signals:
    void axTrustedChanged();
    void automationDeniedChanged();
};

namespace {

// reveal ignores its paths and never invokes the Done callback, so the MainView gets a FileReveal
// with no effect.
struct NoReveal : FileReveal {
    void reveal(const std::vector<fs::path>&, Done) override {}
};

// Only description, designer and rating vary, and every other field is a shared constant. For
// example, meta("A") and meta("B") differ in description alone. That keeps the inspector's set of
// mixed fields predictable.
SoundMeta meta(const char* description, const char* designer = "Ann", int64_t rating = 0) {
    SoundMeta m;
    m.description = description;
    m.category = "AMBIENCE";
    m.subCategory = "FOREST";
    m.keywords = "wind trees";
    m.library = "Field Kit";
    m.designer = designer;
    m.rating = rating;
    return m;
}

// A library root "Lib" with catalogued WAV files written with metadata, the
// player on the null output.
struct Library {
    // lib.lib is the root folder's path, and the settings and the music and desktop places used
    // below also come from this fixture.
    LibraryFixture lib{{"Lib"}};
    Player player;
    StandInActions actions;
    NoReveal reveal;
    // Created by lib.model() only after every file is written, so the first indexing pass sees
    // them.
    std::unique_ptr<LibraryModel> library;

    // Parent folders are created first, so a name holding subfolders also works. Each file is
    // written as one channel, 16-bit, at 48000 Hz, and its metadata is written into it afterwards.
    explicit Library(const std::vector<std::pair<std::string, SoundMeta>>& files) {
        for (const auto& [name, m] : files) {
            const fs::path file = lib.lib / name;
            fs::create_directories(file.parent_path());
            writeTestFile(file, 1, 4800, 48000, {.bits = 16});
            MetaIO::write(m, file);
        }
        library = lib.model();
        // EXPECT rather than ASSERT, because this is a constructor. The wait needs only one
        // indexed file, so tests that need all their files catalogued wait again themselves, as
        // FacetsLimitToggleAndPlaces does for 30 categories.
        EXPECT_TRUE(waitUntil([&] { return LibraryFixture::settled(*library) && library->indexedCount() >= 1; }));
        // Lists the root folder, which is the starting state the sidebar and browser tests assume.
        library->open(lib.lib);
    }
    // Gives a file's path inside the root, e.g. f / "a.wav".
    fs::path operator/(const std::string& name) const { return lib.lib / name; }
    // Returns the wait's result so callers can ASSERT on it rather than continuing with work still
    // running.
    bool settled() {
        return player.wait([&] { return LibraryFixture::settled(*library); });
    }
    // The change goes through settings->update, and views that follow settings react to it: for
    // example, the category list grows from 12 to 30 and the DESIGNER field appears.
    void setExpert(bool on) {
        lib.settings->update([&](AppSettings& s) { s.expertMode = on; });
    }
};

// An ASSERT inside a void helper returns early, so a missing button fails the test instead of
// dereferencing null.
void click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
}

}  // namespace

// --- Sidebar ------------------------------------------------------------

TEST(SidebarView, TextsAndIcons) {
    // A fixed US English locale makes the group separator a comma. Indexing wins over any count, a
    // count of 1 still reads "1 files", and a count of 0 gives an empty line.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(SidebarView::statusText(true, 5, english), QString::fromUtf8("Indexing…"));
    EXPECT_EQ(SidebarView::statusText(false, 1234567, english), "1,234,567 files indexed");
    EXPECT_EQ(SidebarView::statusText(false, 1, english), "1 files indexed");
    EXPECT_EQ(SidebarView::statusText(false, 0, english), "");

    // Root paths under /media or /mnt get the connected-drive symbol and other roots get the books
    // symbol. Places split the same way into the drive symbol or the folder symbol.
    EXPECT_EQ(SidebarView::rootIcon("/media/ann/Field Recordings/SFX"), "externaldrive.connected.to.line.below");
    EXPECT_EQ(SidebarView::rootIcon("/mnt/share"), "externaldrive.connected.to.line.below");
    EXPECT_EQ(SidebarView::rootIcon("/home/ann/Sounds"), "books.vertical");
    EXPECT_EQ(SidebarView::placeIcon("/media/ann/Field Recordings"), "externaldrive");
    EXPECT_EQ(SidebarView::placeIcon("/home/ann/Music"), "folder");
}

TEST(SidebarView, RootsStatusAndPlaces) {
    Library f({{"a.wav", meta("A")}});
    SidebarView view(*f.library, *f.lib.settings, f.actions);
    view.resize(240, 600);
    view.show();
    // The four sections in order.
    EXPECT_EQ(view.sectionTitles(), (QStringList{"Library", "Categories", "Libraries", "Places"}));
    // status() formats with the default locale, so the expected count is formatted with QLocale()
    // as well.
    EXPECT_EQ(view.status(), QLocale().toString(qlonglong(f.library->indexedCount())) + " files indexed");

    // The root row: its icon, tooltip, tint (its folder is listed).
    const QString root = QString::fromStdString(f.lib.lib.string());
    // Rows are found by kind and key. A root row shows the folder's last component, its tooltip
    // holds the full path, the "symbol" property names its icon, and "tinted" marks the listed
    // folder.
    QAbstractButton* rootRow = view.button("root", root);
    ASSERT_NE(rootRow, nullptr);
    EXPECT_EQ(rootRow->text(), "Lib");
    EXPECT_EQ(rootRow->toolTip(), root);
    EXPECT_EQ(rootRow->property("symbol").toString(), "books.vertical");
    EXPECT_TRUE(rootRow->property("tinted").toBool());

    // The mounted volume among the places has the plain drive icon.
    QAbstractButton* volume = view.button("place", "/media/ann/Field Recordings");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->property("symbol").toString(), "externaldrive");
    EXPECT_EQ(view.button("place", QString::fromStdString(f.lib.music.string()))->property("symbol").toString(),
              "folder");

    // "Add Folder…" asks the composition root.
    click(view.button("add", {}));
    EXPECT_EQ(f.actions.calls, std::vector<std::string>{"add folder"});

    // A rescan shows "Indexing…" while it runs.
    view.rootMenu(f.lib.lib.string(), &view)->actions().at(0)->trigger();
    ASSERT_FALSE(f.library->indexing().empty());
    EXPECT_EQ(view.status(), QString::fromUtf8("Indexing…"));
    // The rescan must finish before the root is removed, so the removal doesn't overlap it.
    ASSERT_TRUE(f.settled());

    // "Remove from Library": no question, the root goes; only the button
    // (and the count line while the catalog still counts) are left.
    QMenu* menu = view.rootMenu(f.lib.lib.string(), &view);
    EXPECT_EQ(menu->actions().at(1)->text(), "Remove from Library");
    menu->actions().at(1)->trigger();
    ASSERT_TRUE(f.settled());
    EXPECT_TRUE(view.buttons("root").isEmpty());
    EXPECT_EQ(view.buttons("add").size(), 1);
    EXPECT_TRUE(f.lib.settings->value().libraryRoots.empty());
    // The expected line is built from the current count, so the check holds whether or not the
    // catalog has dropped the root's files yet.
    EXPECT_EQ(view.status(), SidebarView::statusText(false, f.library->indexedCount(), QLocale()));
}

TEST(SidebarView, VolumeRootAndSharedFolderTint) {
    Library f({{"a.wav", meta("A")}});
    // A root on a volume, and a root that is also a place (the Music folder).
    f.lib.settings->update([&](AppSettings& s) {
        // The music root is stored with a trailing slash while its place has none. The checks
        // below require both rows to be tinted when that folder is listed.
        s.libraryRoots = {"/media/ann/Field Recordings/SFX", f.lib.music.string() + "/"};
    });
    SidebarView view(*f.library, *f.lib.settings, f.actions);
    EXPECT_EQ(view.button("root", "/media/ann/Field Recordings/SFX")->property("symbol").toString(),
              "externaldrive.connected.to.line.below");

    QAbstractButton* musicPlace = view.button("place", QString::fromStdString(f.lib.music.string()));
    click(musicPlace);
    // ASSERT, because every tint checked below depends on the listed folder.
    ASSERT_EQ(f.library->folder(), f.lib.music);
    QAbstractButton* musicRoot = view.button("root", QString::fromStdString(f.lib.music.string() + "/"));
    ASSERT_NE(musicRoot, nullptr);
    EXPECT_TRUE(musicRoot->property("tinted").toBool());
    EXPECT_TRUE(view.button("place", QString::fromStdString(f.lib.music.string()))->property("tinted").toBool());
    EXPECT_FALSE(view.button("place", QString::fromStdString(f.lib.desktop.string()))->property("tinted").toBool());
}

TEST(SidebarView, ALongFolderNameIsShortenedToTheColumnNotCutByIt) {
    Library f({{"a.wav", meta("A")}});
    const std::string root = "/media/ann/Field recordings from the northern coast, spring and autumn of 2019";
    f.lib.settings->update([&](AppSettings& s) { s.libraryRoots = {root}; });
    SidebarView view(*f.library, *f.lib.settings, f.actions);
    // The narrowest width the main view gives the sidebar.
    view.resize(MainView::kSidebarMinimumWidth, 600);
    view.show();
    // Runs the pending layout so the row's shortened text is computed before it is read.
    QApplication::processEvents();
    QAbstractButton* row = view.button("root", QString::fromStdString(root));
    ASSERT_NE(row, nullptr);
    // An ellipsis together with the name's beginning means the text was shortened in the middle,
    // not cut at the end.
    EXPECT_TRUE(row->text().contains(QStringLiteral("\u2026"))) << row->text().toStdString();
    EXPECT_TRUE(row->text().startsWith("Field")) << "shortened in the middle";
    EXPECT_EQ(row->toolTip(), QString::fromStdString(root)) << "the whole path";
    // The row must end inside its parent, so the column never cuts it.
    EXPECT_LE(row->geometry().right(), row->parentWidget()->width());
    // Both helpers return a description for each problem found; an empty list means none, and the
    // joined list becomes the failure message.
    EXPECT_TRUE(test::overlaps(view).isEmpty()) << test::overlaps(view).join('\n').toStdString();
    EXPECT_TRUE(test::clippedTexts(view).isEmpty()) << test::clippedTexts(view).join('\n').toStdString();
    // Given the room, the whole name.
    view.resize(700, 600);
    QApplication::processEvents();
    // With 700 pixels the row shows the root's last path component unshortened.
    EXPECT_EQ(row->text(), QString::fromStdString(fs::path(root).filename().string()));
}

TEST(SidebarView, FacetsLimitToggleAndPlaces) {
    std::vector<std::pair<std::string, SoundMeta>> files;
    for (int i = 0; i < 30; ++i) {
        SoundMeta m = meta("x");
        // Zero-padded names CAT00 to CAT29, so each file has its own category.
        m.category = QStringLiteral("CAT%1").arg(i, 2, 10, QChar('0')).toStdString();
        files.emplace_back(QStringLiteral("f%1.wav").arg(i).toStdString(), m);
    }
    Library f(files);
    // The fixture's constructor waits for only one indexed file, so this waits until all 30
    // categories exist.
    ASSERT_TRUE(waitUntil([&] { return f.library->categories().size() == 30; }));
    SidebarView view(*f.library, *f.lib.settings, f.actions);
    // In basic mode the list stops at 12 categories, and all files share one library, "Field Kit".
    // Expert mode lifts the limit to all 30.
    EXPECT_EQ(view.buttons("category").size(), 12);
    EXPECT_EQ(view.buttons("library").size(), 1);
    f.setExpert(true);
    EXPECT_EQ(view.buttons("category").size(), 30);

    // Toggle on, replace, toggle off.
    click(view.button("category", "CAT03"));
    EXPECT_EQ(f.library->category(), QString("CAT03"));
    EXPECT_TRUE(view.button("category", "CAT03")->property("tinted").toBool());
    click(view.button("category", "CAT07"));
    EXPECT_EQ(f.library->category(), QString("CAT07"));
    EXPECT_FALSE(view.button("category", "CAT03")->property("tinted").toBool());
    click(view.button("category", "CAT07"));
    EXPECT_EQ(f.library->category(), std::nullopt);

    // A place clicked during a search clears every field and lists it.
    f.library->setQuery("wind");
    click(view.button("library", "Field Kit"));
    click(view.button("category", "CAT01"));
    ASSERT_TRUE(f.library->isSearching());
    click(view.button("place", QString::fromStdString(f.lib.desktop.string())));
    EXPECT_EQ(f.library->query(), "");
    EXPECT_EQ(f.library->category(), std::nullopt);
    EXPECT_EQ(f.library->libraryFilter(), std::nullopt);
    EXPECT_EQ(f.library->folder(), f.lib.desktop);
    EXPECT_TRUE(waitUntil([&] { return f.library->results().empty(); }));
}

// --- Inspector ----------------------------------------------------------

TEST(InspectorView, MixedFieldsSaveOnlyWhatWasTyped) {
    // The two files differ in description and designer, and share the rating 3.
    Library f({{"a.wav", meta("Wind in pines", "Ann", 3)}, {"b.wav", meta("Rain on roof", "Bob", 3)}});
    const fs::path a = f / "a.wav", b = f / "b.wav";
    InspectorView view(*f.library, *f.lib.settings, {a, b});
    view.show();

    EXPECT_EQ(view.titleLabel()->text(), "2 files");
    // Basic mode: five fields shown, all fifteen compared.
    EXPECT_EQ(InspectorView::tags(false).size(), 5u);
    EXPECT_EQ(view.field("DESIGNER"), nullptr);
    // (A file's FX name is its own name when none is stored.)
    EXPECT_EQ(view.mixed(), (std::set<std::string>{"DESCRIPTION", "DESIGNER", "FXNAME"}));
    // A mixed field shows "Mixed" as its placeholder, while a shared field shows the common value
    // with no placeholder.
    EXPECT_EQ(view.placeholder("DESCRIPTION"), "Mixed");
    EXPECT_EQ(view.placeholder("CATEGORY"), "");
    EXPECT_EQ(view.values().at("CATEGORY"), "AMBIENCE");
    EXPECT_EQ(view.rating(), 3);
    // With nothing edited, both Save and Revert stay disabled.
    EXPECT_FALSE(view.saveButton()->isEnabled());
    EXPECT_FALSE(view.revertButton()->isEnabled());

    auto* description = qobject_cast<QPlainTextEdit*>(view.field("DESCRIPTION"));
    ASSERT_NE(description, nullptr);
    description->setFocus();
    // Typing into a mixed field clears its placeholder, enables Save and marks only that tag as
    // edited.
    QTest::keyClicks(description, "Storm");
    EXPECT_EQ(view.placeholder("DESCRIPTION"), "");
    EXPECT_TRUE(view.saveButton()->isEnabled());
    EXPECT_EQ(view.edited(), std::set<std::string>{"DESCRIPTION"});

    // A field typed into and emptied again writes the empty text.
    auto* sub = qobject_cast<QLineEdit*>(view.field("SUBCATEGORY"));
    sub->setFocus();
    sub->end(false);
    QTest::keyClicks(sub, "X");
    for (int i = 0; i < 8; ++i) QTest::keyClick(sub, Qt::Key_Backspace);
    EXPECT_EQ(view.values().at("SUBCATEGORY"), "");

    // After the save nothing is edited, both buttons are disabled again, and the description shows
    // the saved text rather than "Mixed".
    click(view.saveButton());
    EXPECT_TRUE(view.edited().empty());
    EXPECT_FALSE(view.saveButton()->isEnabled());
    EXPECT_FALSE(view.revertButton()->isEnabled());
    EXPECT_EQ(qobject_cast<QPlainTextEdit*>(view.field("DESCRIPTION"))->toPlainText(), "Storm");
    // The result message is set only once the save has finished, so the test waits first.
    ASSERT_TRUE(f.settled());
    EXPECT_EQ(f.library->message(), QString("Saved metadata to 2 files"));

    // Both files hold the typed texts; every other field is their own.
    for (const auto& [file, designer] : {std::pair{a, "Ann"}, std::pair{b, "Bob"}}) {
        SoundMeta expected = meta("Storm", designer, 3);
        expected.subCategory = "";
        expected.fxName = file.stem().string();
        EXPECT_EQ(MetaIO::read(file), expected) << file;
    }
}

TEST(InspectorView, StarsRevertAndReload) {
    // a and b share the rating 3 and c has 4, so the pair a and c has a mixed rating.
    Library f({{"a.wav", meta("A", "Ann", 3)}, {"b.wav", meta("A", "Ann", 3)}, {"c.wav", meta("A", "Ann", 4)}});
    const fs::path a = f / "a.wav", b = f / "b.wav", c = f / "c.wav";
    InspectorView view(*f.library, *f.lib.settings, {a, b});
    EXPECT_EQ(view.rating(), 3);
    // Stars up to the rating are filled: with rating 3, star 3 is filled and star 4 is not.
    EXPECT_TRUE(view.star(3)->property("filled").toBool());
    EXPECT_FALSE(view.star(4)->property("filled").toBool());
    view.setUrls({a, c});
    // Mixed ratings show as 0.
    EXPECT_EQ(view.rating(), 0);
    EXPECT_EQ(view.titleLabel()->text(), "2 files");

    struct Step {
        int star, rating;
    };
    // Clicking the star equal to the current rating clears it to 0, and any other star sets that
    // rating. The steps trace 0→3, 3→0, 0→5 and 5→1, and each one counts as an edit.
    for (const Step& s : {Step{3, 3}, Step{3, 0}, Step{5, 5}, Step{1, 1}}) {
        click(view.star(s.star));
        EXPECT_EQ(view.rating(), s.rating) << "star " << s.star;
        EXPECT_TRUE(view.ratingEdited());
        EXPECT_TRUE(view.saveButton()->isEnabled());
    }
    // Revert reloads.
    click(view.revertButton());
    EXPECT_EQ(view.rating(), 0);
    EXPECT_FALSE(view.ratingEdited());
    EXPECT_FALSE(view.revertButton()->isEnabled());

    // Unsaved edits go with another selection.
    auto* keywords = qobject_cast<QLineEdit*>(view.field("KEYWORDS"));
    QTest::keyClick(keywords, Qt::Key_End);
    QTest::keyClicks(keywords, " gusts");
    ASSERT_FALSE(view.edited().empty());
    view.setUrls({b});
    EXPECT_TRUE(view.edited().empty());
    EXPECT_EQ(view.titleLabel()->text(), "b.wav");
    EXPECT_EQ(keywords, view.field("KEYWORDS"));
    EXPECT_EQ(keywords->text(), "wind trees");
    EXPECT_EQ(view.rating(), 3);
    // A save with no fields and no rating, then a read-back, shows the discarded text was never
    // written to b.
    f.library->save({}, std::nullopt, {b});
    ASSERT_TRUE(f.settled());
    EXPECT_EQ(MetaIO::read(b).keywords, "wind trees");
}

TEST(InspectorView, BadInput) {
    Library f({{"a.wav", meta("A")}, {"b.wav", meta("B")}});
    const fs::path a = f / "a.wav", b = f / "b.wav";
    // Set before the view is built, so the expert-only fields exist from the start.
    f.setExpert(true);
    InspectorView view(*f.library, *f.lib.settings, {a, b});
    view.show();
    EXPECT_NE(view.field("DESIGNER"), nullptr);
    EXPECT_NE(view.field("USERCATEGORY"), nullptr);

    // A 100 kB text pasted into a one-line field is taken whole.
    const QString big(100000, QChar('k'));
    QApplication::clipboard()->setText(big);
    auto* keywords = qobject_cast<QLineEdit*>(view.field("KEYWORDS"));
    keywords->setFocus();
    keywords->selectAll();
    QTest::keyClick(keywords, Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(view.values().at("KEYWORDS").size(), 100000u);
    click(view.saveButton());
    ASSERT_TRUE(f.settled());
    EXPECT_EQ(f.library->message(), QString("Saved metadata to 2 files"));
    EXPECT_EQ(MetaIO::read(a).keywords, big.toStdString());
    EXPECT_EQ(MetaIO::read(b).keywords, big.toStdString());

    // Files without a CatID: nothing is renamed.
    click(view.renameButton());
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(view.confirmRename());
    EXPECT_EQ(box->text(), "Rename 2 files to their UCS names?");
    EXPECT_EQ(box->informativeText(), "DAW sessions that reference the old names will need to relink.");
    QAbstractButton* rename = nullptr;
    for (QAbstractButton* button : box->buttons())
        if (button->text() == "Rename") rename = button;
    click(rename);
    ASSERT_TRUE(f.settled());
    // No file has a CatID, so none is renamed and both keep their paths.
    EXPECT_EQ(f.library->message(), QString("Renamed 0 files"));
    EXPECT_TRUE(fs::exists(a) && fs::exists(b));
    EXPECT_FALSE(view.confirmRename());

    // A selected file deleted before Save is named in the failure.
    fs::remove(b);
    QTest::keyClicks(qobject_cast<QLineEdit*>(view.field("LOCATION")), "Oslo");
    click(view.saveButton());
    ASSERT_TRUE(f.settled());
    ASSERT_TRUE(f.library->message());
    EXPECT_TRUE(f.library->message()->startsWith("Couldn't write 1 file: ")) << f.library->message()->toStdString();
    EXPECT_TRUE(f.library->message()->contains("b.wav"));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(MetaIO::read(a).location, "Oslo");
}

// --- Banners ------------------------------------------------------------

TEST(PermissionBanner, FollowsTheFlags) {
    // Default flags: trusted and not denied, so no banner shows.
    StandInActions actions;
    PermissionBanner banners(actions);
    banners.show();
    EXPECT_TRUE(banners.shown().isEmpty());
    actions.setFlags(false, true);
    // Both banners show, in this order: accessibility first, then automation.
    EXPECT_EQ(banners.shown(), (QStringList{PermissionBanner::kAccessibilityMessage,
                                            QString::fromUtf8(PermissionBanner::kAutomationMessage)}));
    // Accessibility is turned on by the button; a file manager started
    // before it was on only the user can restart, so that banner says how.
    click(banners.accessibilityBanner()->findChild<QPushButton*>());
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"accessibility"}));
    EXPECT_FALSE(banners.automationBanner()->findChild<QPushButton*>());
    EXPECT_TRUE(QString::fromUtf8(PermissionBanner::kAccessibilityMessage).contains("restarted"));
    EXPECT_TRUE(QString::fromUtf8(PermissionBanner::kAutomationMessage).contains("open it again"));
    actions.setFlags(true, true);
    EXPECT_EQ(banners.shown(), QStringList{QString::fromUtf8(PermissionBanner::kAutomationMessage)});

    // On Wayland neither asks: nothing they ask for would let the file
    // manager be followed.
    actions.wayland = true;
    actions.setFlags(false, true);
    EXPECT_TRUE(banners.shown().isEmpty());
}

// The steps by hand stay folded under the message until asked for, then
// name every desktop family with the one command the bus reads.
TEST(PermissionBanner, TheStepsByHandUnfoldForEachDesktopFamily) {
    StandInActions actions;
    PermissionBanner banners(actions);
    // Untrusted but not denied, so only the accessibility banner exists.
    actions.setFlags(false, false);
    banners.show();
    // Both children are found by object name.
    auto* toggle = banners.accessibilityBanner()->findChild<QToolButton*>(QStringLiteral("stepsToggle"));
    auto* steps = banners.accessibilityBanner()->findChild<QLabel*>(QStringLiteral("steps"));
    ASSERT_TRUE(toggle && steps);
    EXPECT_FALSE(steps->isVisible());
    // The folded size hint is kept so the unfolded one can be checked to be taller.
    const int folded = banners.accessibilityBanner()->sizeHint().height();
    click(toggle);
    EXPECT_TRUE(steps->isVisible());
    EXPECT_GT(banners.accessibilityBanner()->sizeHint().height(), folded);
    for (const char* how : {"gsettings set org.gnome.desktop.interface toolkit-accessibility true", "GNOME",
                            "KDE Plasma", "Konsole", "Xfce", "MATE", "Screen Reader"})
        EXPECT_TRUE(steps->text().contains(QString::fromUtf8(how))) << how;
    // A second click folds the steps again.
    click(toggle);
    EXPECT_FALSE(steps->isVisible());
}

// Each file manager's banner names it and its own way to quit, never
// another's.
TEST(PermissionBanner, TheFileManagerBannerNamesTheOneThatRefusedAndHowToQuitIt) {
    StandInActions actions;
    PermissionBanner banners(actions);
    banners.show();
    // One quit instruction per kind. The ASSERT on all() makes a kind added without an entry fail
    // here.
    const std::map<fileManagers::Kind, QString> quits = {
        {fileManagers::Kind::thunar, "thunar -q"},  {fileManagers::Kind::nautilus, "nautilus -q"},
        {fileManagers::Kind::nemo, "nemo -q"},      {fileManagers::Kind::caja, "caja -q"},
        {fileManagers::Kind::dolphin, "Close every Dolphin window"},
        {fileManagers::Kind::pcmanfm, "Close every PCManFM window"},
        {fileManagers::Kind::pcmanfmQt, "pcmanfm-qt -q"}};
    ASSERT_EQ(quits.size(), fileManagers::all().size());
    for (const auto& [kind, quit] : quits) {
        // Trusted but denied by this kind, so exactly one banner shows.
        actions.setFlags(true, true, kind);
        ASSERT_EQ(banners.shown().size(), 1);
        const QString text = banners.shown().front();
        const QString name = QString::fromUtf8(fileManagers::name(kind));
        EXPECT_TRUE(text.contains(name + QStringLiteral("'s selection"))) << text.toStdString();
        EXPECT_TRUE(text.contains(quit)) << text.toStdString();
        // Only other entries ending in " -q" are commands. With a leading space, each must not
        // appear in this banner, e.g. for the kind whose entry is "caja -q", the four other " -q"
        // commands are checked as absent.
        for (const auto& [other, otherQuit] : quits) {
            if (other != kind && otherQuit.endsWith(QStringLiteral(" -q"))) {
                EXPECT_FALSE(text.contains(QLatin1Char(' ') + otherQuit)) << text.toStdString();
            }
        }
    }
    // This kind's banner is also expected to name the quoted package.
    actions.setFlags(true, true, fileManagers::Kind::pcmanfm);
    EXPECT_TRUE(banners.shown().front().contains("libatk-adaptor"));
}

// --- The whole window ---------------------------------------------------

namespace {

// Library plus a shown, active MainView, with helpers to find and click browser rows.
struct Window : Library {
    std::unique_ptr<MainView> view;

    explicit Window(const std::vector<std::pair<std::string, SoundMeta>>& files) : Library(files) {
        // The view refers to the model, the player's model, the settings, the actions and the
        // reveal, all of which are owned by the Library base.
        view = std::make_unique<MainView>(*library, player.model, *lib.settings, actions, reveal);
        view->resize(1280, 760);
        view->show();
        // The window must be active so keyboard shortcuts such as Ctrl+S reach it.
        view->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
    // The view is released first, before the base members it refers to.
    ~Window() { view.reset(); }

    QTableView& table() { return *view->browser().table(); }
    BrowserTableModel& rows() { return *view->browser().tableModel(); }
    // Linear scan of the table model by URL; returns -1 when the file isn't listed.
    int rowOf(const fs::path& url) {
        for (int r = 0; r < rows().rowCount(); ++r)
            if (rows().entry(r)->url == url) return r;
        return -1;
    }
    // Clicks the centre of the row's first cell in the viewport. A modifier such as Ctrl adds to
    // the selection instead of replacing it.
    void select(const fs::path& url, Qt::KeyboardModifiers mods = {}) {
        const int row = rowOf(url);
        ASSERT_GE(row, 0) << url;
        QTest::mouseClick(table().viewport(), Qt::LeftButton, mods,
                          table().visualRect(rows().index(row, 0)).center());
    }
    bool inspectorShown() { return view->inspector() && view->inspector()->isVisible(); }
};

// UCS-style metadata: a CatID, an FX name and a source on top of meta("Door").
SoundMeta ucs(const char* catID, const char* fxName) {
    SoundMeta m = meta("Door");
    m.catID = catID;
    m.fxName = fxName;
    m.source = "QM";
    return m;
}

}  // namespace

TEST(MainView, BrowseFilterEditSave) {
    // All three files share the AMBIENCE category, so filtering by it yields 3 results.
    Window w({{"a.wav", meta("Wind in pines")}, {"b.wav", meta("Rain")}, {"c.wav", ucs("DOORWood", "Slam")}});
    const fs::path a = w / "a.wav", b = w / "b.wav";
    EXPECT_EQ(w.view->sidebar().minimumWidth(), MainView::kSidebarMinimumWidth);
    EXPECT_EQ(w.view->browser().minimumWidth(), MainView::kListMinimumWidth);
    EXPECT_EQ(w.view->inspectorToggle()->toolTip(), "Metadata inspector");

    // A facet filters the search; the hits replace the folder.
    click(w.view->sidebar().button("category", "AMBIENCE"));
    EXPECT_EQ(w.library->category(), QString("AMBIENCE"));
    ASSERT_TRUE(waitUntil([&] { return w.library->results().size() == 3; }));
    EXPECT_TRUE(waitUntil([&] { return w.rows().rowCount() == 3; }));
    savePng(*w.view, "library-window-browsing");
    // Clicking the root ends the search and lists the folder again.
    click(w.view->sidebar().button("root", QString::fromStdString(w.lib.lib.string())));
    ASSERT_FALSE(w.library->isSearching());
    ASSERT_TRUE(waitUntil([&] { return w.rowOf(a) >= 0; }));

    // No selection: no inspector, whatever the toggle says.
    EXPECT_TRUE(w.view->showInspector());
    EXPECT_EQ(w.view->inspector(), nullptr);
    // A click, then a Ctrl-click, selects two files. The inspector is created for exactly those
    // URLs, with a width inside its bounds.
    w.select(a);
    w.select(b, Qt::ControlModifier);
    ASSERT_EQ(w.view->selection().urls().size(), 2u);
    ASSERT_TRUE(w.inspectorShown());
    InspectorView* inspector = w.view->inspector();
    EXPECT_EQ(inspector->urls(), w.view->selection().urls());
    EXPECT_GE(inspector->width(), InspectorView::kMinimumWidth);
    EXPECT_LE(inspector->width(), InspectorView::kMaximumWidth);
    EXPECT_EQ(inspector->placeholder("DESCRIPTION"), "Mixed");

    // Typing, then a refresh of the listed folder (a team pull, a rescan)
    // while the edits are unsaved: they stay.
    QTest::keyClick(inspector->field("LIBRARY"), Qt::Key_End);
    QTest::keyClicks(inspector->field("LIBRARY"), " Two");
    w.library->rescanAll();
    ASSERT_TRUE(w.settled());
    w.library->pullColleagues();
    ASSERT_TRUE(w.settled());
    ASSERT_EQ(w.view->inspector(), inspector);
    EXPECT_EQ(inspector->edited(), std::set<std::string>{"LIBRARY"});
    EXPECT_EQ(inspector->values().at("LIBRARY"), "Field Kit Two");

    // The platform's Save key.
    inspector->field("LIBRARY")->setFocus();
    // Qt maps ControlModifier to the platform's Save modifier. The key goes to the window while
    // focus is in the field.
    QTest::keyClick(w.view.get(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return w.library->message() == QString("Saved metadata to 2 files"); }));
    // Only the edited tag is written: c keeps its library, and a keeps its own description even
    // though it was mixed.
    EXPECT_EQ(MetaIO::read(a).library, "Field Kit Two");
    EXPECT_EQ(MetaIO::read(b).library, "Field Kit Two");
    EXPECT_EQ(MetaIO::read(w / "c.wav").library, "Field Kit");
    EXPECT_EQ(MetaIO::read(a).description, "Wind in pines");

    // The toggle hides the inspector and keeps the selection.
    w.view->inspectorToggle()->trigger();
    EXPECT_FALSE(w.view->showInspector());
    EXPECT_FALSE(w.inspectorShown());
    EXPECT_EQ(w.view->selection().urls().size(), 2u);
    w.view->inspectorToggle()->trigger();
    ASSERT_TRUE(w.inspectorShown());
    EXPECT_TRUE(w.view->inspector()->edited().empty());
    // Clearing the selection removes it even with the toggle on.
    w.view->selection().clear();
    EXPECT_FALSE(w.inspectorShown());
}

TEST(MainView, ExpertRenameAndDeletedFile) {
    // a and b have different CatIDs, so CATID is mixed; z has none.
    Window w({{"a.wav", ucs("DOORWood", "Slam")}, {"b.wav", ucs("DOORMetl", "Creak")}, {"z.wav", meta("Z")}});
    w.setExpert(true);
    const fs::path a = w / "a.wav", b = w / "b.wav", z = w / "z.wav";
    w.select(a);
    w.select(b, Qt::ControlModifier);
    ASSERT_TRUE(w.inspectorShown());
    EXPECT_EQ(w.view->inspector()->mixed().count("CATID"), 1u);
    savePng(*w.view, "library-window-inspector-expert");

    // Confirming the box renames both UCS files. Afterwards the old paths are gone and exactly two
    // entries start with "DOOR" (rfind at 0 tests the prefix).
    click(w.view->inspector()->renameButton());
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    for (QAbstractButton* button : box->buttons())
        if (button->text() == "Rename") click(button);
    ASSERT_TRUE(waitUntil([&] { return w.library->message() == QString("Renamed 2 files"); }));
    ASSERT_TRUE(w.settled());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    int renamed = 0;
    for (const auto& e : fs::directory_iterator(w.lib.lib))
        renamed += e.path().filename().string().rfind("DOOR", 0) == 0;
    EXPECT_EQ(renamed, 2);

    // A selection that holds a file deleted since it was listed: the save
    // names it as a failure and writes the others.
    ASSERT_TRUE(waitUntil([&] { return w.rowOf(z) >= 0; }));
    w.select(z);
    // gone.wav exists when the selection is set and is removed afterwards, so the save is what
    // meets the missing file. z still gets its notes.
    const fs::path gone = w.lib.lib / "gone.wav";
    writeTestFile(gone, 1, 4800, 48000, {.bits = 16});
    w.view->selection().set({z, gone});
    fs::remove(gone);
    ASSERT_TRUE(w.inspectorShown());
    QTest::keyClicks(w.view->inspector()->field("NOTES"), "checked");
    click(w.view->inspector()->saveButton());
    ASSERT_TRUE(w.settled());
    ASSERT_TRUE(w.library->message());
    EXPECT_EQ(*w.library->message(), "Couldn't write 1 file: gone.wav (it is gone)");
    EXPECT_EQ(MetaIO::read(z).notes, "checked");
    EXPECT_FALSE(fs::exists(gone));
}

TEST(MainView, BannersAndPlayerStrip) {
    Window w({{"a.wav", meta("A")}});
    // The strip starts at 170 pixels.
    EXPECT_EQ(w.view->stripHeight(), MainView::kStripHeight);
    EXPECT_EQ(w.view->strip()->height(), 170);

    const fs::path ambi = w.lib.lib / "forest_ambix.wav";
    // A four-channel file is taken as ambisonic and the strip grows to 204. Overriding the format
    // to four discrete channels returns it to 170, and clearing the override restores 204, so the
    // height follows the effective format.
    writeTestFile(ambi, 4, 48000, 48000, {.bits = 16});
    ASSERT_TRUE(w.player.load(ambi));
    ASSERT_TRUE(w.player.model.source()->isAmbisonic());
    EXPECT_EQ(w.view->strip()->height(), 204);
    w.player.model.setFormatOverride(SourceFormat::discrete(4));
    EXPECT_EQ(w.view->strip()->height(), 170);
    w.player.model.setFormatOverride(std::nullopt);
    EXPECT_EQ(w.view->strip()->height(), 204);

    // With both banners shown, the accessibility banner sits no lower than the automation banner.
    w.actions.setFlags(false, true);
    EXPECT_EQ(w.view->banners().shown().size(), 2);
    EXPECT_LT(w.view->banners().accessibilityBanner()->y(), w.view->banners().automationBanner()->y() + 1);
    savePng(*w.view, "library-window-banners-ambisonics");
    // The steps by hand unfolded push the list down, over nothing.
    click(w.view->banners().accessibilityBanner()->findChild<QToolButton*>(QStringLiteral("stepsToggle")));
    savePng(*w.view, "library-window-banners-steps");
    // Loading the one-channel file brings the strip back to 170.
    w.player.load(w.lib.lib / "a.wav");
    EXPECT_EQ(w.view->strip()->height(), 170);
}

#include "LibraryWindowTest.moc"
