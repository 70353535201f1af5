/*
 * URL text helpers: quote and query_param percent-encode values, requote escapes only bytes that
 * are illegal anywhere in a URL, redacted and shown strip user information, query and fragment and
 * escape controls for messages, and cut splits a URL into views of the caller's text without
 * checking it, so that text must outlive the Pieces. read_base first checks a base URL by hand,
 * then takes libcurl's reading of it as the Origin, which websocket_url turns back into a ws or
 * wss URL.
 */
#include "common/core/url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <new>
#include <stdexcept>

namespace velkor::url {

namespace {

// Callers test c < 0x80 first, so a locale whose isalnum accepts high bytes cannot let them
// through unescaped.
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~'; }

const char kHex[] = "0123456789ABCDEF";

// Upper-case hex, e.g. a blank (0x20) gives "%20" and 0xC3 gives "%C3".
void escape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string quote(std::string_view text, std::string_view safe, bool plus) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The c < 0x80 test keeps non-ASCII bytes escaped even when safe contains them. E.g. "a b/c"
    // with safe "/" gives "a%20b/c", and with plus gives "a+b/c".
    if (c < 0x80 && (unreserved(c) || safe.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (plus && c == ' ') {
      out += '+';
    } else {
      escape(out, c);
    }
  }
  return out;
}

std::string query_param(std::string_view name, std::string_view value) {
  // With nothing safe, "&", "=" and "/" in either part are escaped, e.g. ("q", "a&b c") gives
  // "q=a%26b+c".
  return quote(name, "", true) + "=" + quote(value, "", true);
}

std::string requote(std::string_view text) {
  static constexpr std::string_view kReserved = "!#$&'()*+,/:;=?@[]";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both hex digits must exist: "%2F" is kept, while "%G1" or a trailing "%4" has its "%"
      // written as "%25".
      bool valid = i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]));
      // Only the "%" is written here; the two hex digits are copied on the next iterations as
      // unreserved characters.
      if (valid)
        out += '%';
      else
        escape(out, c);
    } else if (c < 0x80 && (unreserved(c) || kReserved.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      escape(out, c);
    }
  }
  return out;
}

std::string redacted(std::string_view text) {
  // Query and fragment go first; the authority then starts after "://" (or at the start when there
  // is none) and ends at the next "/".
  text = text.substr(0, text.find_first_of("?#"));
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find('/', start);
  size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

Pieces cut(std::string_view text) {
  Pieces p;
  size_t rest = 0;
  size_t colon = text.find(':');
  size_t slashes = text.find("//");
  // A scheme counts only when "//" follows the first colon at once; "host:80/p" or "mailto:x" has
  // no authority, and all pieces stay empty.
  if (colon != std::string_view::npos && slashes == colon + 1) {
    p.scheme = text.substr(0, colon);
    rest = colon + 3;
  } else if (text.substr(0, 2) == "//") {
    rest = 2;
  } else {
    return p;  // no authority: no host, no port
  }
  std::string_view authority = text.substr(rest);
  size_t end = authority.find_first_of("/?#");
  if (end != std::string_view::npos) p.rest = authority.substr(end);
  authority = authority.substr(0, end);
  // The last "@" ends the user part, so an "@" inside the user information stays in user.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    p.ipv6 = true;
    size_t close = authority.find(']');
    p.unclosed = close == std::string_view::npos;
    // close - 1 is the length between the brackets, e.g. "[::1]:8080" gives host "::1" and port
    // "8080", while "[::1]x" gives junk "x"; an unclosed host runs to the end of the authority.
    p.host = authority.substr(1, p.unclosed ? std::string_view::npos : close - 1);
    if (p.unclosed) return p;
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty() && tail.front() == ':')
      p.port = tail.substr(1);
    else
      p.junk = tail;
  } else {
    // The last colon splits off the port: "h:80" gives host "h" and port "80", "h:" gives an empty
    // port, and without a colon the whole authority is the host.
    size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos) p.port = authority.substr(port_colon + 1);
    p.host = authority.substr(0, port_colon);
  }
  return p;
}

std::string request_target(std::string_view rest) {
  std::string out;
  // E.g. "?a=1" becomes "/?a=1", an empty rest becomes "/", and "/a b" becomes "/a%20b"; a
  // fragment is kept verbatim.
  if (rest.empty() || rest.front() != '/') out += '/';
  for (unsigned char c : rest) {
    if (c <= 0x20 || c >= 0x7f)
      escape(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

namespace {

[[noreturn]] void refuse(const char* why) { throw std::invalid_argument(why); }

struct CurlUrl {
  // curl_url returns null when it cannot allocate; read_base checks for this before using the
  // handle.
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  // The part, or nullopt when the URL has none.
  std::optional<std::string> get(CURLUPart part) const {
    char* value = nullptr;
    // Any error code, not only a missing part, is read as absent.
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Origin read_base(std::string_view text) {
  if (text.empty()) refuse("it is empty");
  for (unsigned char c : text) {
    // Controls and DEL are refused before any parsing; a blank is refused only at either end.
    if (c < 0x20 || c == 0x7f) refuse("it contains control characters");
  }
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) refuse("it has blanks around it");
  // Exactly "scheme://" before the host: libcurl would also take "http:/h"
  // and "http:///h", which other readers take apart otherwise.
  size_t colon = text.find(':');
  // The scheme must start with a letter, followed only by letters, digits, "+", "-" or "."; when
  // there is no colon, named is false and the substr below is never reached.
  bool named = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]));
  for (size_t i = 0; named && i < colon; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    named = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (!named || text.substr(colon, 3) != "://") refuse("it must start with http:// or https://");
  std::string scheme = lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") refuse("the scheme must be http or https");
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) refuse("it carries user information");
  if (authority.empty() || authority.front() == ':') refuse("no host");
  if (authority.back() == ':') refuse("invalid port");
  for (unsigned char c : authority) {
    if (c >= 0x80) refuse("the host must be ASCII (its xn-- form for a name that is not)");
  }
  // libcurl would decode escapes in a name, the WebSocket refuses them (a "%"
  // in brackets starts an IPv6 zone, refused below).
  if (authority.front() != '[' && authority.substr(0, authority.rfind(':')).find('%') != std::string_view::npos)
    refuse("the host must not be percent-encoded");
  // Request paths are appended to the text: they would land in these.
  if (size_t end = text.find_first_of("?#"); end != std::string_view::npos)
    refuse(text[end] == '?' ? "it must not have a query (\"?...\")" : "it must not have a fragment (\"#...\")");

  CurlUrl url;
  if (!url.handle) throw std::bad_alloc();
  // Copied into a std::string, since a string_view need not be NUL-terminated.
  CURLUcode rc = curl_url_set(url.handle, CURLUPART_URL, std::string(text).c_str(), 0);
  if (rc == CURLUE_NO_HOST) refuse("no host");
  if (rc == CURLUE_BAD_PORT_NUMBER) refuse("invalid port");
  if (rc != CURLUE_OK) throw std::invalid_argument(std::string("libcurl cannot read it: ") + curl_url_strerror(rc));
  // A second check, against libcurl's own reading: a user, a password or login options each refuse
  // the URL.
  if (url.get(CURLUPART_USER) || url.get(CURLUPART_PASSWORD) || url.get(CURLUPART_OPTIONS))
    refuse("it carries user information");
  if (url.get(CURLUPART_ZONEID)) refuse("it names an IPv6 zone");
  Origin origin;
  // A missing scheme is nullopt, which compares unequal to "https" and leaves tls false.
  origin.tls = url.get(CURLUPART_SCHEME) == "https";
  origin.host = lower(url.get(CURLUPART_HOST).value_or(""));
  if (origin.host.empty()) refuse("no host");
  if (std::optional<std::string> port = url.get(CURLUPART_PORT)) {
    origin.port = std::stoi(*port);  // libcurl checked it: decimal, 0..65535
    // Port 0 passes libcurl's check but is refused here; with no port named, port stays empty and
    // the scheme's default applies.
    if (*origin.port == 0) refuse("invalid port");
  }
  return origin;
}

std::string shown(std::string_view text) {
  std::string out;
  // Redaction comes first, so credentials and the query never reach the output; "\t", "\n" and
  // "\r" keep their short forms, other controls become e.g. "\x1b", and bytes of 0x80 and above
  // pass through unchanged.
  for (unsigned char c : redacted(text)) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string websocket_url(const Origin& origin, std::string_view path_and_query) {
  std::string url = origin.tls ? "wss://" : "ws://";
  url += origin.host;
  if (origin.port) url += ":" + std::to_string(*origin.port);
  return url + std::string(path_and_query);
}

}  // namespace velkor::url
