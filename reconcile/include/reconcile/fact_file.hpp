#pragma once

// The file a fact type's rows are sent from: one compact JSON array of strings per row, each followed
// by "\n", compressed with zstd (level 3) as it is written, into a new file of the temporary
// directory (created exclusively, readable by the owner only, named "atmp_..."). The file is
// removed with the object.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

struct ZSTD_CCtx_s;

namespace reconcile {

class FactFile {
public:
    // Fails with the operating system's error text.
    static std::expected<FactFile, std::string> create();
    FactFile(FactFile&& other) noexcept;
    FactFile& operator=(FactFile&&) = delete;
    ~FactFile();

    std::expected<void, std::string> append(const std::vector<std::string>& row);
    // Ends the compressed frame and closes the file.
    std::expected<void, std::string> finish();

    const std::string& path() const { return path_; }
    std::uint64_t rows() const { return rows_; }
    // The compressed size, read back from the file system.
    std::expected<std::uint64_t, std::string> size() const;

private:
    FactFile(int fd, std::string path);
    std::expected<void, std::string> compress(bool end);
    std::expected<void, std::string> write_out(const char* data, std::size_t n);

    int fd_ = -1;
    std::string path_;
    ZSTD_CCtx_s* cctx_ = nullptr;
    std::string in_; // JSON lines waiting to be compressed
    std::vector<char> out_;
    std::uint64_t rows_ = 0;
};

// The JSON string of `text` appended to `out` (quotes, the usual escapes).
void append_json_string(std::string& out, std::string_view text);

// "<message> (os error <n>)".
std::string os_error_text(int error);

} // namespace reconcile
