#include "app/core/FileReveal.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

namespace qm {

namespace fs = std::filesystem;

namespace {

// Absolute and normal, and "a/b/" taken as "a/b" (lexically_normal would
// leave it an empty name in the folder "a/b").
fs::path absoluteItem(const fs::path& item) {
    std::error_code ec;
    auto absolute = fs::absolute(item, ec);
    if (ec) absolute = item;
    absolute = absolute.lexically_normal();
    if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path())
        absolute = absolute.parent_path();
    return absolute;
}

}  // namespace

std::vector<fs::path> FileReveal::onePerFolder(const std::vector<fs::path>& items) {
    std::vector<fs::path> out;
    std::set<fs::path> folders;
    for (const auto& item : items) {
        auto absolute = absoluteItem(item);
        if (folders.insert(absolute.parent_path()).second) out.push_back(std::move(absolute));
    }
    return out;
}

std::string FileReveal::notShownText(const std::vector<fs::path>& items) {
    std::string folders;
    for (const auto& item : onePerFolder(items))
        folders += (folders.empty() ? "" : ", ") + item.parent_path().string();
    return "No file manager could show them; they are in " + folders;
}

DesktopFileReveal::DesktopFileReveal(QDBusConnection bus, std::chrono::milliseconds timeout, QString opener,
                                     QObject* parent)
    : FileReveal(parent), bus_(std::move(bus)), timeout_(timeout), opener_(std::move(opener)) {}

QStringList DesktopFileReveal::uris(const std::vector<fs::path>& items) {
    QStringList out;
    for (const auto& item : items)
        out << QUrl::fromLocalFile(QString::fromStdString(absoluteItem(item).string())).toString(QUrl::FullyEncoded);
    return out;
}

void DesktopFileReveal::reveal(const std::vector<fs::path>& items, Done done) {
    const auto shown = onePerFolder(items);
    if (shown.empty()) return;
    if (!bus_.isConnected()) {
        openFolders(shown, done);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                       QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << uris(shown) << QString();
    // The bus's own limit lies beyond ours: a time-out and a file manager
    // that left the bus without answering (one the bus started and that
    // quit) both arrive as NoReply, and only ours is to mean "it has the
    // call", so every error that comes first is a refusal.
    const auto busLimit = static_cast<int>(std::min<int64_t>(2 * timeout_.count(), std::numeric_limits<int>::max()));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, busLimit), this);
    auto* limit = new QTimer(watcher);
    limit->setSingleShot(true);
    limit->setTimerType(Qt::PreciseTimer);
    connect(limit, &QTimer::timeout, this, [this, watcher, done] {
        // No answer in time is no refusal: the call is with the file manager
        // (one the bus is still starting, often), which shows the items when
        // it gets there; a folder opened now would be a second window.
        disconnect(watcher, nullptr, this, nullptr);
        watcher->deleteLater();
        end(Outcome::fileManager, done);
    });
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, limit, shown, done] {
        limit->stop();
        watcher->deleteLater();
        if (watcher->isError())
            openFolders(shown, done);
        else
            end(Outcome::fileManager, done);
    });
    limit->start(timeout_);
}

void DesktopFileReveal::open(const fs::path& folder) {
    end(startOpener(absoluteItem(folder)) ? Outcome::folderOpened : Outcome::failed, {});
}

void DesktopFileReveal::openFolders(const std::vector<fs::path>& items, const Done& done) {
    bool started = true;
    for (const auto& item : items) started = startOpener(item.parent_path()) && started;
    end(started ? Outcome::folderOpened : Outcome::failed, done);
}

bool DesktopFileReveal::startOpener(const fs::path& folder) {
    return QProcess::startDetached(opener_, {QString::fromStdString(folder.string())});
}

void DesktopFileReveal::end(Outcome outcome, const Done& done) {
    if (done) done(outcome);
    emit finished(outcome);
}

}  // namespace qm
