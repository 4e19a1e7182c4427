/*
 * Shares one state, the flag, lock, log, probe and folder error, between SyncLog and the fsync
 * override below. The constructor clears the log and arms recording; the destructor disarms it and
 * drops the probe. While armed, the override appends each call's path and probe text under the
 * lock, then forwards to the next fsync in symbol lookup order.
 */
#include "support/SyncLog.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace qm::test {

namespace {

std::mutex lock;
std::atomic<bool> recording{false};
std::atomic<int> folderError{0};
std::vector<SyncLog::Entry> log;
std::function<std::string()> probeNow;

// Reads the /proc link of the descriptor, using the returned length because readlink does not
// NUL-terminate; a failed read gives an empty path.
std::string pathOf(int fd) {
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

}  // namespace

SyncLog::SyncLog(std::function<std::string()> probe) {
    std::lock_guard guard(lock);
    log.clear();
    probeNow = std::move(probe);
    recording = true;
}

SyncLog::~SyncLog() {
    recording = false;
    folderError = 0;
    std::lock_guard guard(lock);
    probeNow = {};
}

void SyncLog::failFolders(int err) { folderError = err; }

std::vector<SyncLog::Entry> SyncLog::entries() const {
    std::lock_guard guard(lock);
    return log;
}

}  // namespace qm::test

extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    // RTLD_NEXT finds the fsync that this definition hides; it is looked up once and kept.
    static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    if (qm::test::recording) {
        std::lock_guard guard(qm::test::lock);
        qm::test::log.push_back({qm::test::pathOf(fd), qm::test::probeNow ? qm::test::probeNow() : std::string()});
        struct stat st {};
        // Only folders fail: fstat must succeed and report a directory. Then the chosen errno is
        // set and -1 returned without calling the real fsync, though the call is already logged.
        if (const int err = qm::test::folderError; err && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = err;
            return -1;
        }
    }
    return real(fd);
}
