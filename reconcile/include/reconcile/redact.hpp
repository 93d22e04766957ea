#pragma once

// Connection strings carry passwords: texts that a client library made from one (its errors
// may quote the string, a host part or a value) are cleaned before they reach a log or an error.

#include <string>
#include <string_view>
#include <vector>

namespace reconcile {

// The secrets of a connection string: a URL's `user:password@` part and password, a keyword
// form's `password=` value, and the whole string itself.
std::vector<std::string> connection_secrets(std::string_view connection_string);

// `text` with every occurrence of each secret replaced by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets);

} // namespace reconcile
