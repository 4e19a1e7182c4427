#include "app/core/FileReveal.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include "app/DBusStandIn.h"
#include "support/TempDir.h"

using namespace qm;
using Outcome = FileReveal::Outcome;

namespace {

// Waits only when the spy is empty, because the signal may already have been emitted, as in the
// no-bus cases. takeFirst consumes the entry, so one spy can serve several calls in a row. When
// nothing arrives within `ms`, -1 cast to Outcome is returned, so the comparison fails and nothing
// is read from an empty spy.
Outcome waitOutcome(QSignalSpy& spy, int ms = 10000) {
    if (spy.isEmpty()) spy.wait(ms);
    return spy.isEmpty() ? static_cast<Outcome>(-1) : spy.takeFirst().first().value<Outcome>();
}

}  // namespace

// The three items share one folder, so the manager gets exactly one ShowItems call with one URI,
// the first item's. The folder's URL is fully encoded, so "a b#c.wav" appears as base +
// "/a%20b%23c.wav".
TEST(FileReveal, ThreeFilesInOneFolderAreOneItemOfOneCall) {
    test::PrivateBus bus;
    test::FileManagerStandIn manager(bus.connect("manager"));
    test::OpenerStandIn opener;
    opener.install();
    test::TempDir dir;
    DesktopFileReveal reveal(bus.connect("client"));
    QSignalSpy done(&reveal, &FileReveal::finished);

    // File managers open a window per item: the folder once, with the
    // first of them selected.
    reveal.reveal({dir / "a b#c.wav", dir / "Theme Edits", dir / "Theme.wav"});
    EXPECT_EQ(waitOutcome(done), Outcome::fileManager);
    ASSERT_EQ(manager.calls.size(), 1u);
    const QString base = QUrl::fromLocalFile(QString::fromStdString(dir.path().string())).toString(QUrl::FullyEncoded);
    EXPECT_EQ(manager.calls[0], (QStringList{base + "/a%20b%23c.wav"}));
    // A file manager that answered leaves the opener unused.
    EXPECT_TRUE(opener.calls().empty());

    // An empty list emits nothing. processEvents lets any queued signal arrive before the spy is
    // checked.
    reveal.reveal({});
    QCoreApplication::processEvents();
    EXPECT_TRUE(done.isEmpty()) << "nothing to show, nothing asked";
}

TEST(FileReveal, WithoutAFileManagerTheFirstItemsFolderOpens) {
    test::OpenerStandIn opener;
    opener.install();
    test::TempDir dir;
    {
        // A bus on which nobody owns the file manager's name.
        test::PrivateBus bus;
        DesktopFileReveal reveal(bus.connect("lonely"));
        QSignalSpy done(&reveal, &FileReveal::finished);
        reveal.reveal({dir / "x" / "Theme Edits", dir / "x" / "y.wav"});
        EXPECT_EQ(waitOutcome(done), Outcome::folderOpened);
    }
    {
        // No session bus at all.
        DesktopFileReveal reveal(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "none"));
        QSignalSpy done(&reveal, &FileReveal::finished);
        reveal.reveal({dir / "z.wav"});
        EXPECT_EQ(waitOutcome(done), Outcome::folderOpened);
        // Releases the named connection "none" once its reveal has finished.
        QDBusConnection::disconnectFromBus("none");
    }
    // The stand-in runs detached: wait for both lines.
    for (int i = 0; i < 200 && opener.calls().size() < 2; ++i) QThread::msleep(10);
    ASSERT_EQ(opener.calls().size(), 2u);
    EXPECT_EQ(opener.calls()[0], (dir / "x").string());
    EXPECT_EQ(opener.calls()[1], dir.path().string());
}

// The manager answers 1500 ms after the call, while the reveal's limit is 200 ms. The outcome is
// still fileManager and the opener stays unused, because a late answer is not taken as a missing
// manager.
TEST(FileReveal, AFileManagerThatIsLateToAnswerIsStillTheOnlyOneAsked) {
    test::PrivateBus bus;
    test::OpenerStandIn opener;
    opener.install();
    test::TempDir dir;
    test::SlowFileManager manager(bus, 1500);
    DesktopFileReveal reveal(bus.connect("impatient"), std::chrono::milliseconds(200));
    QSignalSpy done(&reveal, &FileReveal::finished);
    reveal.reveal({dir / "a.wav"});
    // It has the call, and shows the file when it gets there: no folder
    // opens beside it.
    EXPECT_EQ(waitOutcome(done), Outcome::fileManager);
    // The slow answer is produced on the manager's own thread after the outcome is reported, so
    // the test polls for up to about 5 s before checking the count.
    for (int i = 0; i < 500 && manager.calls() == 0; ++i) QThread::msleep(10);
    EXPECT_EQ(manager.calls(), 1u);
    EXPECT_TRUE(opener.calls().empty());

    // A missing opener is reported, not passed over in silence.
    DesktopFileReveal nowhere(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "none2"),
                              std::chrono::milliseconds(200), "/nonexistent/opener");
    QSignalSpy failed(&nowhere, &FileReveal::finished);
    nowhere.reveal({dir / "a.wav"});
    EXPECT_EQ(waitOutcome(failed), Outcome::failed);
    QDBusConnection::disconnectFromBus("none2");
}

// With `leaves` set, the manager takes the call and then drops off the bus. The caller gets
// NoReply well before the default limit, so the folder dir/x opens through the opener.
TEST(FileReveal, AFileManagerThatLeavesTheBusWithoutAnsweringIsPassedOverForTheOpener) {
    test::PrivateBus bus;
    test::OpenerStandIn opener;
    opener.install();
    test::TempDir dir;
    test::FileManagerStandIn manager(bus.connect("leaving"));
    manager.leaves = true;
    DesktopFileReveal reveal(bus.connect("client"));
    QSignalSpy done(&reveal, &FileReveal::finished);
    reveal.reveal({dir / "x" / "a.wav", dir / "x" / "b.wav"});
    EXPECT_EQ(waitOutcome(done), Outcome::folderOpened) << "its NoReply came long before the time limit";
    EXPECT_EQ(manager.calls.size(), 1u);
    for (int i = 0; i < 200 && opener.calls().empty(); ++i) QThread::msleep(10);
    EXPECT_EQ(opener.calls(), std::vector<std::string>{(dir / "x").string()});
}

TEST(FileReveal, OpenShowsTheFolderItself) {
    test::OpenerStandIn opener;
    opener.install();
    test::TempDir dir;
    DesktopFileReveal reveal(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "open"));
    QSignalSpy done(&reveal, &FileReveal::finished);
    reveal.open(dir / "Pulls");
    EXPECT_EQ(waitOutcome(done), Outcome::folderOpened);
    // The path carries "./" and a trailing slash. The opener is expected to receive the normalized
    // dir/Pulls/Links.
    reveal.open(dir.path().string() + "/Pulls/./Links/");
    EXPECT_EQ(waitOutcome(done), Outcome::folderOpened);
    QDBusConnection::disconnectFromBus("open");
    for (int i = 0; i < 200 && opener.calls().size() < 2; ++i) QThread::msleep(10);
    ASSERT_EQ(opener.calls().size(), 2u);
    EXPECT_EQ(opener.calls()[0], (dir / "Pulls").string());
    EXPECT_EQ(opener.calls()[1], (dir / "Pulls/Links").string());
}
