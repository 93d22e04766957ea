#pragma once

// Tells when named files change. Each file's folder is watched and its events filtered by the file's
// name, so that a save that writes a new file and renames it over the old one is seen, and a file
// deleted and made again stays watched. Reading a file is no change.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace cli::watch {

// A change of the watched files, with their paths as they were given to `watch`.
struct FileEvent {
    std::vector<std::string> paths;
};

// Something went wrong while watching (a watched folder went away, events were lost).
struct WatchError {
    std::string message;
};

using WatchResult = std::variant<FileEvent, WatchError>;

class FileWatcher {
public:
    using Handler = std::function<void(WatchResult)>;

    // Starts the watcher's thread, which calls `handler` for every result. The error is the system's.
    static std::expected<std::unique_ptr<FileWatcher>, std::string> create(Handler handler);

    // Watches one more file, which must exist. The error is the system's.
    std::expected<void, std::string> watch(const std::string& path);

    // Stops the thread; the handler is not called after this returns.
    ~FileWatcher();

    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    struct State;

private:
    explicit FileWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace cli::watch
