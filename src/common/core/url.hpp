// URL text helpers: percent-encoding of query values and path segments, and
// the escaping of characters that may not appear in a URL at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::url {

// Percent-encodes every byte except ASCII letters, digits, "_.-~" and the
// characters in `safe`; with `plus`, a blank becomes "+". Matches
// urllib.parse.quote / quote_plus on UTF-8 text.
std::string quote(std::string_view text, std::string_view safe = "", bool plus = false);

// A form-encoded query parameter "name=value".
std::string query_param(std::string_view name, std::string_view value);

// Escapes what is illegal anywhere in a URL (blanks, controls, non-ASCII,
// quotes, angle brackets, ...) and keeps every reserved character, so the
// URL keeps its meaning. A "%" that starts a valid escape is kept.
std::string requote(std::string_view url);

struct Parts {
  std::string scheme;  // lower case; empty when the URL has none
  std::string host;
  std::optional<int> port;
};

// Scheme, host and port of "scheme://host[:port]/..." (IPv6 hosts in
// brackets are returned without them). Throws std::invalid_argument for a
// port that is not a number in 0..65535.
Parts split(std::string_view url);

// The gateway's WebSocket URL for a base URL: "wss" for an "https" base, else
// "ws"; the base's host (lower case, IPv6 in brackets) and port; then
// path_and_query as given. The base's own path and query are dropped. Throws
// what split() throws.
std::string websocket_url(std::string_view base_url, std::string_view path_and_query);

}  // namespace velkor::url
