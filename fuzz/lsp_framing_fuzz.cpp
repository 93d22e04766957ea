// Fuzz target: the language server's framing and message decoding. Any byte stream must come out as
// decoded messages, malformed frames, end of input or a read error; never a crash, a hang or memory
// beyond what the input itself needs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zarn_lsp/framing.hpp"
#include "zarn_lsp/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Small pieces, so that lines and bodies are split across reads as they are on a pipe.
    zarn_lsp::framing::StringSource source(input, 7);
    zarn_lsp::framing::FrameReader reader(source);
    for (;;) {
        auto frame = reader.next();
        if (frame.kind == zarn_lsp::framing::Frame::Kind::End ||
            frame.kind == zarn_lsp::framing::Frame::Kind::ReadError)
            break;
        if (frame.kind == zarn_lsp::framing::Frame::Kind::Message) {
            // Written back, a decoded message decodes to the same message.
            const std::string text = zarn_lsp::to_json(frame.message);
            auto again = zarn_lsp::decode_message(text);
            if (!again || zarn_lsp::to_json(*again) != text)
                __builtin_trap();
        }
    }
    // The id search on its own, over the raw bytes.
    (void)zarn_lsp::framing::salvage_id(input);
    return 0;
}
