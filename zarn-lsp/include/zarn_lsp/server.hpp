// The language server: its state and the one entry every decoded message goes through, and the read
// loop that the `lsp` command runs over standard input and output.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarn_lsp/message.hpp"

namespace zarn_lsp {

struct ServerState;

namespace framing {
class ByteSource;
}

class LspServer {
public:
    // `uuid` names the server's commands; a fresh random one when absent.
    explicit LspServer(LspSender& sender, std::optional<std::string> uuid = std::nullopt);
    ~LspServer();
    LspServer(const LspServer&) = delete;
    LspServer& operator=(const LspServer&) = delete;

    enum class Flow { Continue, Exit };
    // Handles one message completely: its notifications first, then the reply of a request. "exit" asks
    // the caller to end the process.
    Flow handle_message(LspMessage message);

    // A message that could not be decoded: a request (when its id could be read) gets an error reply,
    // anything else is skipped with a log line.
    void handle_malformed(const std::optional<Json>& id, std::string_view problem);

    std::string command_id(std::string_view name) const;

private:
    std::unique_ptr<ServerState> state_;
    LspSender* sender_;
};

enum class LoopEnd { EndOfInput, Exit, ReadError, OutputError };

// Reads framed messages from `input` until end of input, "exit" or a read error, handing each to one
// server that writes through `sender`; `stop`, checked before each message, ends the loop early.
LoopEnd run_language_server(framing::ByteSource& input, LspSender& sender,
                            std::optional<std::string> uuid = std::nullopt,
                            const std::function<bool()>& stop = {});

// The `lsp` command: the loop over standard input and output. Fails only when standard output can no
// longer be written.
std::expected<void, std::string> run_language_server_stdio();

} // namespace zarn_lsp
