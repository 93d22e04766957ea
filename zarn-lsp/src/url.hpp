// Document URIs: the part of URL parsing the server needs to name documents the way editors do. A
// text parses only as an absolute URL (a scheme, then whatever that scheme allows); the result is the
// URL's normalised text, which keys the open documents and names the policy sources.
//
// What is covered: the scheme (lower-cased), the special schemes (http, https, ws, wss, ftp, file) with
// their authority, lower-cased host, default ports dropped and backslashes read as slashes; user
// information; paths with dot segments resolved; opaque paths such as "untitled:x"; query and fragment;
// and the percent-encoding sets of each part. Hosts are not converted from Unicode (IDNA) and IP
// addresses are not rewritten into their canonical form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn_lsp::url {

// The normalised text of `input` as an absolute URL, or nothing when it is not one (a bare file name
// such as "combined.zarn" has no scheme).
std::optional<std::string> parse(std::string_view input);

} // namespace zarn_lsp::url
