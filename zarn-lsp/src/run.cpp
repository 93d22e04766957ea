// The read loop: one message at a time, each handled completely before the next is read.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>

#include "zarn_lsp/framing.hpp"
#include "zarn_lsp/server.hpp"

namespace zarn_lsp {

namespace {

// Writes each message as one frame on standard output and flushes it. A write that fails is kept: the
// client can no longer be reached, and the loop stops.
class StdoutSender final : public LspSender {
public:
    void send(LspMessage message) override {
        if (failure_)
            return;
        const std::string frame = framing::frame(to_json(message));
        std::string_view rest = frame;
        while (!rest.empty()) {
            const auto n = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failure_ = std::strerror(errno);
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    const std::optional<std::string>& failure() const { return failure_; }

private:
    std::optional<std::string> failure_;
};

} // namespace

LoopEnd run_language_server(framing::ByteSource& input, LspSender& sender, std::optional<std::string> uuid,
                            const std::function<bool()>& stop) {
    LspServer server(sender, std::move(uuid));
    framing::FrameReader reader(input);
    for (;;) {
        if (stop && stop())
            return LoopEnd::OutputError;
        framing::Frame frame = reader.next();
        switch (frame.kind) {
        case framing::Frame::Kind::End:
            return LoopEnd::EndOfInput;
        case framing::Frame::Kind::ReadError:
            return LoopEnd::ReadError;
        case framing::Frame::Kind::Malformed:
            server.handle_malformed(frame.id, frame.problem);
            continue;
        case framing::Frame::Kind::Message:
            break;
        }
        const std::optional<Json> id = frame.message.id;
        try {
            if (server.handle_message(std::move(frame.message)) == LspServer::Flow::Exit)
                return LoopEnd::Exit;
        } catch (const std::exception& e) {
            // A fault in one request must not end the editor's session.
            if (id)
                sender.send(
                    LspMessage::error_reply(id, kErrorCode, fmt::format("Internal error: {}", e.what())));
            else
                server.handle_malformed(std::nullopt, e.what());
        }
    }
}

std::expected<void, std::string> run_language_server_stdio() {
    framing::FdSource input(STDIN_FILENO);
    StdoutSender sender;
    run_language_server(input, sender, std::nullopt, [&] { return sender.failure().has_value(); });
    if (sender.failure())
        return std::unexpected(
            fmt::format("The language server could not write to standard output: {}", *sender.failure()));
    return {};
}

} // namespace zarn_lsp
