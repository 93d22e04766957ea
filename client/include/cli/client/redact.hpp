#pragma once

// Hiding database credentials in texts meant for people: the data-binding
// configuration travels to the service unchanged, but its connection strings
// may carry passwords that no log line or error message may show.

#include <string>
#include <string_view>

namespace cli::client {

inline constexpr std::string_view kRedacted = "***";

// `text` with every secret replaced by "***":
// - the user-information part of a URL ("postgres://alice:s3cret@db/app" becomes "postgres://***@db/app");
// - the value of a key whose name ends in "password" (any letter case) followed by "=" or ":"
//   ("host=db password=s3cret" becomes "host=db password=***"); a quoted value is hidden to the end of
//   its line.
// Anything else is left as it is. A text without secrets comes back unchanged.
std::string redact_connection_secrets(std::string_view text);

// Only the first rule: the user information of every URL. For texts where a URL may carry credentials
// (the service's address in request logs and error texts) but "password" words are ordinary data.
std::string redact_url_user_info(std::string_view text);

} // namespace cli::client
