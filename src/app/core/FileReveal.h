// The desktop's workspace as the system uses it: shows files selected in
// the file manager ("Reveal"), opens a folder in it ("Show"), and brings
// the application's own window forward.
//
// `FileReveal` is what views and models ask; `DesktopFileReveal` is the one
// real implementation: the file manager's D-Bus interface
// (org.freedesktop.FileManager1 ShowItems with file URIs and an empty
// start-up id) on the session bus, asynchronously. It asks for one item per
// folder, the first of the items there: most file managers open a window
// per item, and a batch is one folder's worth, so one window shows the
// folder with it selected. When no file manager takes the call (none on
// the bus, none the bus can start, one that refuses it or leaves the bus
// before answering, or no session bus), `xdg-open` opens each of those
// folders instead. One or the other, never both: a call not answered
// within the time limit is still the file manager's (the bus may be
// starting it), so no folder is opened beside it. Both run detached:
// `reveal` returns at once and `finished` (and the caller's `done`) tells
// how it ended.
//
// Main thread only (the D-Bus reply arrives through the event loop).
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qm {

class FileReveal : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    enum class Outcome { fileManager, folderOpened, failed };
    Q_ENUM(Outcome)
    // Told once how one reveal ended.
    using Done = std::function<void(Outcome)>;

    // Shows `items` selected in the file manager; nothing (and no `done`)
    // for an empty list.
    virtual void reveal(const std::vector<std::filesystem::path>& items, Done done = {}) = 0;
    // Opens `folder` itself in the file manager. Unless a kind of reveal
    // knows better, the folder is shown selected in its parent.
    virtual void open(const std::filesystem::path& folder) { reveal({folder}); }
    // The first of the items in each folder, absolute, in the order given.
    static std::vector<std::filesystem::path> onePerFolder(const std::vector<std::filesystem::path>& items);
    // The message line's words when nothing could show `items`: the
    // folders they are in.
    static std::string notShownText(const std::vector<std::filesystem::path>& items);
    // Brings the application forward: the window the user used last is
    // raised and activated. The views install how (`setActivator`); until
    // then nothing happens.
    virtual void activate() {
        if (activator_) activator_();
    }
    void setActivator(std::function<void()> activator) { activator_ = std::move(activator); }

signals:
    void finished(qm::FileReveal::Outcome outcome);

private:
    std::function<void()> activator_;
};

class DesktopFileReveal : public FileReveal {
    Q_OBJECT

public:
    // `bus`: the session bus (tests give a private one); `timeout`: how long
    // the file manager (or the bus starting it) may take to answer before
    // it counts as having the call; `opener`: the program that opens a
    // folder when no file manager takes the call.
    explicit DesktopFileReveal(QDBusConnection bus = QDBusConnection::sessionBus(),
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(25000),
                               QString opener = QStringLiteral("xdg-open"), QObject* parent = nullptr);

    void reveal(const std::vector<std::filesystem::path>& items, Done done = {}) override;
    // Through the opener program (the desktop's default for folders).
    void open(const std::filesystem::path& folder) override;

    // The URIs the file manager is given: absolute, percent-encoded file URLs.
    static QStringList uris(const std::vector<std::filesystem::path>& items);

private:
    // Opens the folder of each item (absolute, one per folder).
    void openFolders(const std::vector<std::filesystem::path>& items, const Done& done);
    bool startOpener(const std::filesystem::path& folder);
    void end(Outcome outcome, const Done& done);

    QDBusConnection bus_;
    std::chrono::milliseconds timeout_;
    QString opener_;
};

}  // namespace qm
