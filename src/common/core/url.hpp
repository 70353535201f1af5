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

// The URL as error texts and logs may show it: without user information,
// query and fragment, where tokens and passwords travel.
std::string redacted(std::string_view url);

// "scheme://user@host:port/path?query#fragment" cut into its pieces as
// written, nothing checked but where each ends: the WebSocket client's reading
// of the URLs it is given, under its stricter check. The
// scheme is the text before a first ":" that "//" follows; a URL starting
// with "//" has an authority but no scheme; the authority ends at the first
// "/", "?" or "#".
struct Pieces {
  std::string_view scheme;
  std::optional<std::string_view> user;  // before the authority's last "@"
  std::string_view host;                 // an IPv6 address without its brackets
  bool ipv6 = false;                     // the host starts with "["
  bool unclosed = false;                 // ... and no "]" follows
  std::string_view junk;                 // after the "]", when no ":" starts it
  std::optional<std::string_view> port;  // after the ":" (the last one, unless in brackets)
  std::string_view rest;                 // path, query and fragment
};
Pieces cut(std::string_view url);

// The request target of a URL's rest (path, query, fragment): kept verbatim,
// with "/" in front when it does not start with one, but spaces, other
// control characters and non-ASCII bytes percent-encoded, so that it cannot
// break the request line.
std::string request_target(std::string_view rest);

// A service's base URL as libcurl reads it: the one reading that its REST
// requests (sent by libcurl, to the base URL followed by a path) and the
// gateway's WebSocket URL both follow.
struct Origin {
  bool tls = false;         // https
  std::string host;         // lower case; an IPv6 address in brackets
  std::optional<int> port;  // when the URL names one
};

// Reads "http[s]://host[:port][/path]". Throws std::invalid_argument with the
// reason for anything else: control characters or blanks around it, another
// scheme, user information, no host, an invalid port, an IPv6 zone or a host
// that is not ASCII or is percent-encoded (the WebSocket's resolver would read
// those otherwise), a query or a fragment (request paths are appended to the
// text), and whatever libcurl refuses.
Origin read_base(std::string_view text);

// The URL as an error text may show it: redacted(), control characters
// escaped as Python writes them.
std::string shown(std::string_view text);

// The gateway's WebSocket URL: "wss" for https, else "ws"; the host and the
// port the base URL names; then path_and_query as given.
std::string websocket_url(const Origin& origin, std::string_view path_and_query);

}  // namespace velkor::url
