/*
 * Translates inotify events on folders into calls of one handler. A background thread sleeps in
 * poll on two descriptors: the inotify queue, and an eventfd that the destructor writes to in
 * order to end the thread. Callers add folders while that thread looks them up, so the folder map
 * is shared under a mutex, which is released before a result is handed over.
 */
#include "watch/file_watcher.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli::watch {

namespace {

std::string os_error(int code) {
    return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

// Writes, renames into place, creations, deletions and attribute changes of a folder's entries.
// Opening and reading are left out: rerunning reads the files again.
constexpr std::uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

// What the thread and the FileWatcher share. It lives on the heap, so the thread's raw pointer to
// it stays valid when its owner is moved.
struct FileWatcher::State {
    Handler handler;
    int inotify = -1;
    int stop = -1;
    std::thread thread;

    struct Folder {
        std::string path;
        // File name -> the paths that name it, as given.
        std::map<std::string, std::vector<std::string>, std::less<>> names;
    };
    // Guards `folders`, which is keyed by inotify watch descriptor.
    std::mutex mutex;
    std::map<int, Folder> folders;

    // Runs after the thread has been joined, or when create gives up halfway; -1 marks a
    // descriptor that was never opened.
    ~State() {
        if (inotify >= 0)
            ::close(inotify);
        if (stop >= 0)
            ::close(stop);
    }

    void run() {
        // Aligned because the events are read in place, through pointers into the buffer.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                handler(WatchError{fmt::format("Failed to wait for file events: {}", os_error(errno))});
                return;
            }
            // Stop is tested before reading, so events still queued at that moment are not
            // delivered.
            if ((fds[1].revents & POLLIN) != 0)
                return;
            const ssize_t got = ::read(inotify, buffer, sizeof buffer);
            if (got < 0) {
                // The descriptor does not block: an empty queue gives EAGAIN, and the thread goes
                // back to poll.
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                handler(WatchError{fmt::format("Failed to read file events: {}", os_error(errno))});
                return;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Records vary in length: a 16-byte header with `len` 16 moves on by 32 bytes,
                // padding of the name included.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                deliver(*event);
            }
        }
    }

    void deliver(const inotify_event& event) {
        // An overflow event belongs to no folder (its descriptor is -1), so it must be handled
        // before the lookup.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            handler(WatchError{"Too many file events: some were lost"});
            return;
        }
        std::vector<std::string> paths;
        std::string lost;
        {
            std::lock_guard lock(mutex);
            const auto folder = folders.find(event.wd);
            if (folder == folders.end())
                return;
            if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                lost = folder->second.path;
                // The kernel follows IN_DELETE_SELF with IN_IGNORED, so reporting on the latter
                // alone gives one message for a deleted folder.
                if ((event.mask & IN_IGNORED) != 0)
                    folders.erase(folder);
                else
                    lost.clear();
            } else if (event.len > 0) {
                // The name is padded with null bytes; the view ends at the first one. Events for
                // other files in the folder are dropped.
                const auto name = folder->second.names.find(std::string_view(event.name));
                if (name == folder->second.names.end())
                    return;
                paths = name->second;
            }
        }
        // Called without the lock, so the handler may itself call `watch`, which takes the same
        // mutex.
        if (!lost.empty())
            handler(WatchError{fmt::format("Stopped watching the folder {}: it was removed or moved", lost)});
        else if (!paths.empty())
            handler(FileEvent{std::move(paths)});
    }
};

FileWatcher::FileWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<FileWatcher>, std::string> FileWatcher::create(Handler handler) {
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    state->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (state->inotify < 0)
        return std::unexpected(os_error(errno));
    state->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stop < 0)
        return std::unexpected(os_error(errno));
    // The thread starts last, once the handler and both descriptors that it uses are in place.
    State* raw = state.get();
    try {
        state->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
    }
    return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

std::expected<void, std::string> FileWatcher::watch(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(os_error(errno));
    if (S_ISDIR(info.st_mode))
        return std::unexpected(os_error(EISDIR));
    const std::filesystem::path p(path);
    const std::string name = p.filename().string();
    std::string folder = p.parent_path().string();
    // A bare name such as "notes.txt" has no parent path, so the current folder is watched.
    if (folder.empty())
        folder = ".";

    // Locked before the watch is added, so the thread cannot look up an event of the new
    // descriptor before its entry exists.
    std::lock_guard lock(state_->mutex);
    const int wd = ::inotify_add_watch(state_->inotify, folder.c_str(), kMask);
    if (wd < 0)
        return std::unexpected(os_error(errno));
    // inotify returns the same descriptor for a folder already watched, so its files share one
    // entry, which keeps the first spelling of the path. Watching "a.txt" and "./a.txt" lists both
    // under one name, and one event reports both.
    State::Folder& entry = state_->folders[wd];
    if (entry.path.empty())
        entry.path = folder;
    entry.names[name].push_back(path);
    return {};
}

FileWatcher::~FileWatcher() {
    // An eventfd takes exactly eight bytes. The join below waits for a running handler, so the
    // watcher must not be destroyed from inside its own handler.
    const std::uint64_t one = 1;
    if (::write(state_->stop, &one, sizeof one) < 0) {
        // The counter cannot overflow from one write; nothing else can fail here.
    }
    if (state_->thread.joinable())
        state_->thread.join();
}

} // namespace cli::watch
