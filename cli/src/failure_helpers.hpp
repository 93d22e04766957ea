#pragma once

// How the program gives up: errors carried as a chain of causes, and the one
// fatal path that prints such an error and ends the process.

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli::failure_helpers {

inline constexpr std::string_view kTarget = "cli::failure_helpers";

// An error message with the errors that caused it, nearest cause first.
class ErrorChain {
public:
    explicit ErrorChain(std::string message) { texts_.push_back(std::move(message)); }

    // A new error on top: `message` is its text and this error its first cause.
    ErrorChain context(std::string message) && {
        texts_.insert(texts_.begin(), std::move(message));
        return std::move(*this);
    }
    // Adds the cause of the innermost error so far.
    ErrorChain& caused_by(std::string cause) {
        texts_.push_back(std::move(cause));
        return *this;
    }

    const std::string& message() const { return texts_.front(); }
    std::span<const std::string> causes() const { return std::span(texts_).subspan(1); }

private:
    std::vector<std::string> texts_;
};

// An error type that can name its cause: its own text, and a pointer to the
// cause or null.
template <class E>
concept ChainedError = requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
    { e.cause() } -> std::convertible_to<const E*>;
};

// The error's text, then "\n\nCaused by: " and the text of each cause from the
// nearest outward.
std::string format_error_chain(const ErrorChain& error);

template <ChainedError E> std::string format_error_chain(const E& error) {
    std::string out = error.to_string();
    for (const E* cause = error.cause(); cause != nullptr; cause = cause->cause())
        out += "\n\nCaused by: " + std::string(cause->to_string());
    return out;
}

// Logs "Error: " and the message as an ERROR event.
void log_error(std::string_view message);

// Logs the error like `log_error`, then ends the process with status 1 at
// once, without unwinding the callers. Only for a path that cannot return its
// error to the command dispatch.
[[noreturn]] void exit_with_error(std::string_view message);

[[noreturn]] void exit_with_error_chain(const ErrorChain& error);

template <ChainedError E> [[noreturn]] void exit_with_error_chain(const E& error) {
    exit_with_error(format_error_chain(error));
}

// For callers that own the error.
template <ChainedError E> [[noreturn]] void exit_with_boxed_error(E error) {
    exit_with_error_chain(error);
}

} // namespace cli::failure_helpers
