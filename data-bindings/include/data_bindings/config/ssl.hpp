#pragma once

// The TLS settings of one SQL database, as the configuration gives them. The database connections read
// them: `effective_ssl_mode` says whether a connection must use TLS (`require`) or may fall back to a
// plain connection (`prefer`), `ca_file` names extra trusted roots, `trusts_system_roots` whether the
// operating system's roots count too.

#include <optional>
#include <string>
#include <string_view>

namespace data_bindings::config::sql_common {

enum class SslMode { Require, Prefer };

// "require" or "prefer".
std::string_view to_string(SslMode mode);

struct SslConfig {
    std::optional<std::string> ca_file;   // a PEM file of further trusted roots
    std::optional<bool> use_system_certs; // unset counts as false
    std::optional<SslMode> ssl_mode;

    // The mode as set; otherwise `require` when a CA file is set and `prefer` when none is.
    SslMode effective_ssl_mode() const;
    bool trusts_system_roots() const { return use_system_certs.value_or(false); }

    friend bool operator==(const SslConfig&, const SslConfig&) = default;
};

} // namespace data_bindings::config::sql_common
