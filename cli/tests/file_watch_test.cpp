/*
 * Tests watching policy files for changes, catching Ctrl-C, and rerunning tests when a policy
 * changes. The watcher tests use real files: the watcher's callback puts its results in a channel,
 * and the test reads them from there against a deadline. The rerun tests leave the watcher out and
 * feed events into the channel by hand, while a worker thread reads the files and passes their
 * joined text to a recording callback. Files are written before the watcher or the worker starts,
 * so set-up does not count as a change.
 */
#include "commands/policy_commands.hpp"
#include "watch/channel.hpp"
#include "watch/file_watcher.hpp"
#include "watch/interrupt.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace cli::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& path, std::string_view text) {
    // The temporary stream is flushed and closed at the end of this statement, so the text is in
    // the file before the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the counter keep directories apart, both between test programs
        // running at once and between tests in one process.
        dir_ = fs::temp_directory_path() / fmt::format("vek-watch-{}-{}", ::getpid(), counter_++);
        fs::create_directories(dir_);
        file_ = (dir_ / "policy.zarn").string();
        write_file(file_, "actor User {}\n");
        // The callback only hands the result on, so the checks run on the test's own thread.
        auto watcher = FileWatcher::create([this](WatchResult r) { events_.send(std::move(r)); });
        ASSERT_TRUE(watcher) << watcher.error();
        watcher_ = std::move(*watcher);
        ASSERT_TRUE(watcher_->watch(file_));
    }
    void TearDown() override {
        // The watcher goes first, since its callback sends into `events_` and removing the
        // directory would otherwise be reported as a change.
        watcher_.reset();
        fs::remove_all(dir_);
    }

    // The paths of the events that arrive within `wait`, in order.
    std::vector<std::string> paths_within(std::chrono::milliseconds wait) {
        std::vector<std::string> paths;
        const auto until = std::chrono::steady_clock::now() + wait;
        // The deadline is fixed before the loop, so a steady stream of events cannot stretch the
        // wait.
        while (auto r = events_.receive_until(until))
            if (auto* e = std::get_if<FileEvent>(&*r))
                paths.insert(paths.end(), e->paths.begin(), e->paths.end());
        return paths;
    }

    // True when an event for the policy file arrives within two seconds; drains what follows.
    bool changed() {
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (auto r = events_.receive_until(until))
            if (auto* e = std::get_if<FileEvent>(&*r); e != nullptr && e->paths == std::vector{file_}) {
                // One save can give several events. Those left in the channel would make the next
                // changed() succeed without a new change.
                paths_within(50ms);
                return true;
            }
        return false;
    }

    static inline int counter_ = 0;
    fs::path dir_;
    std::string file_;
    Channel<WatchResult> events_;
    std::unique_ptr<FileWatcher> watcher_;
};

TEST_F(WatcherTest, SeesWritesInPlaceAndSavesByRename) {
    write_file(file_, "actor User {}\nactor Admin {}\n");
    EXPECT_TRUE(changed());

    // The new text goes to another name first, as editors do, so the change to the watched path
    // comes from the rename alone.
    write_file(dir_ / ".policy.zarn.swp", "new text");
    fs::rename(dir_ / ".policy.zarn.swp", file_);
    EXPECT_TRUE(changed());
    // Still watched after the rename replaced the file.
    write_file(file_, "again");
    EXPECT_TRUE(changed());
}

TEST_F(WatcherTest, KeepsWatchingAFileDeletedAndMadeAgain) {
    fs::remove(file_);
    EXPECT_TRUE(changed());
    write_file(file_, "back");
    EXPECT_TRUE(changed());
    write_file(file_, "and changed");
    EXPECT_TRUE(changed());
}

TEST_F(WatcherTest, IgnoresReadsAndOtherFilesInTheFolder) {
    EXPECT_EQ(read_file(file_), "actor User {}\n");
    write_file(dir_ / "other.zarn", "not watched");
    fs::remove(dir_ / "other.zarn");
    // An empty result needs the whole 300 ms to pass, as it shows that nothing arrived.
    EXPECT_EQ(paths_within(300ms), std::vector<std::string>{});
}

TEST_F(WatcherTest, RefusesMissingFiles) {
    const auto missing = watcher_->watch((dir_ / "missing.zarn").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(InterruptFlag, SigintClearsTheFlagUntilUninstalled) {
    std::atomic<bool> running{true};
    {
        auto flag = InterruptFlag::install(running);
        ASSERT_TRUE(flag);
        std::atomic<bool> other{true};
        // A second install fails while the first object lives, and `running` remains the flag that
        // SIGINT clears.
        EXPECT_FALSE(InterruptFlag::install(other));
        std::raise(SIGINT);
        EXPECT_FALSE(running.load());
        // Set again so that the second signal has something to clear; otherwise the check after it
        // would pass by itself.
        running = true;
        std::raise(SIGINT); // a second Ctrl-C is as harmless
        EXPECT_FALSE(running.load());
    }
    // The previous handling is back, and a new flag can be installed.
    std::atomic<bool> again{true};
    EXPECT_TRUE(InterruptFlag::install(again));
}

// ---- the rerun worker ----

class RerunTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("vek-rerun-{}", ::getpid());
        fs::create_directories(dir_);
        files_ = {(dir_ / "a.zarn").string(), (dir_ / "b.zarn").string()};
        write_file(files_[0], "A1");
        write_file(files_[1], "B1");
        // Runs on the worker thread while the test reads `sent_`, hence the lock.
        test_policy_ = [this](api::Policy policy, bool fail_fast) {
            std::lock_guard lock(mutex_);
            sent_.push_back(policy.src);
            EXPECT_TRUE(fail_fast);
            return api::policy_tests::PolicyTestResult{.success = true, .errors = {}, .tests = {}};
        };
        // Started last, because the worker uses the files, the callback and the channel from its
        // first moment.
        worker_ = std::thread(
            [this] { commands::online::watch_and_rerun_tests(events_, test_policy_, files_, true); });
    }
    void TearDown() override {
        // Closing the channel lets the worker's loop end; without it the join would wait forever.
        events_.close();
        worker_.join();
        fs::remove_all(dir_);
    }

    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    // The texts sent once `runs` runs were made (or five seconds passed), and a little more time
    // for a run too many to show.
    std::vector<std::string> sent_after(std::size_t runs) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        // sent() takes and frees the lock on each look, so the worker can record a run between two
        // looks.
        while (sent().size() < runs && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(250ms);
        return sent();
    }

    fs::path dir_;
    std::vector<std::string> files_;
    Channel<WatchResult> events_;
    commands::online::TestPolicy test_policy_;
    std::mutex mutex_;
    std::vector<std::string> sent_;
    std::thread worker_;
};

std::string combined(std::string_view a_path, std::string_view a, std::string_view b_path,
                     std::string_view b) {
    return fmt::format("### {}\n\n{}\n\n### {}\n\n{}", a_path, a, b_path, b);
}

TEST_F(RerunTest, ABurstOfEventsMakesOneRunOfTheTextsSavedLast) {
    write_file(files_[0], "A2");
    events_.send(FileEvent{{files_[0]}});
    events_.send(WatchError{"ignored"});
    events_.send(FileEvent{{files_[0], files_[1]}});
    // Written after the last event, yet the run is expected to contain "B2": the worker lets a
    // burst settle before it reads the files.
    write_file(files_[1], "B2");
    EXPECT_EQ(sent_after(1), std::vector<std::string>{combined(files_[0], "A2", files_[1], "B2")});

    // An event without paths still counts as a change.
    write_file(files_[0], "A3");
    events_.send(FileEvent{});
    const auto texts = sent_after(2);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts.back(), combined(files_[0], "A3", files_[1], "B2"));
}

TEST_F(RerunTest, AnUnreadableFileSkipsTheRunAndWatchingGoesOn) {
    fs::remove(files_[1]);
    events_.send(FileEvent{{files_[1]}});
    std::this_thread::sleep_for(300ms);
    // With one of the two files gone there is no run at all, not a run with the remaining text.
    EXPECT_EQ(sent(), std::vector<std::string>{});

    write_file(files_[1], "B-again");
    events_.send(FileEvent{{files_[1]}});
    EXPECT_EQ(sent_after(1), std::vector<std::string>{combined(files_[0], "A1", files_[1], "B-again")});
}

TEST_F(RerunTest, WatchErrorsAloneRunNothing) {
    events_.send(WatchError{"lost"});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sent(), std::vector<std::string>{});
}

} // namespace
} // namespace cli::watch
