#include "common/core/url.hpp"

#include <cctype>
#include <stdexcept>

namespace velkor::url {

namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~'; }

const char kHex[] = "0123456789ABCDEF";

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
  return quote(name, "", true) + "=" + quote(value, "", true);
}

std::string requote(std::string_view text) {
  static constexpr std::string_view kReserved = "!#$&'()*+,/:;=?@[]";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      bool valid = i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]));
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
  if (colon != std::string_view::npos && slashes == colon + 1) {
    p.scheme = text.substr(0, colon);
    rest = colon + 3;
  } else if (text.substr(0, 2) == "//") {
    rest = 2;
  } else {
    return p;  // no authority: no host, no port
  }
  p.authority = true;
  std::string_view authority = text.substr(rest);
  size_t end = authority.find_first_of("/?#");
  if (end != std::string_view::npos) p.rest = authority.substr(end);
  authority = authority.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    p.ipv6 = true;
    size_t close = authority.find(']');
    p.unclosed = close == std::string_view::npos;
    p.host = authority.substr(1, p.unclosed ? std::string_view::npos : close - 1);
    if (p.unclosed) return p;
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty() && tail.front() == ':')
      p.port = tail.substr(1);
    else
      p.junk = tail;
  } else {
    size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos) p.port = authority.substr(port_colon + 1);
    p.host = authority.substr(0, port_colon);
  }
  return p;
}

Parts split(std::string_view text) {
  Pieces pieces = cut(text);
  Parts parts;
  if (!pieces.authority) return parts;
  for (char c : pieces.scheme) parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (pieces.unclosed) throw std::invalid_argument("Invalid IPv6 URL");
  parts.host = std::string(pieces.host);
  if (pieces.port && !pieces.port->empty()) {
    std::string_view port_text = *pieces.port;
    int port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535)
        throw std::invalid_argument("Port could not be cast to integer value as '" + std::string(port_text) + "'");
      port = port * 10 + (c - '0');
    }
    if (port > 65535) throw std::invalid_argument("Port out of range 0-65535");
    parts.port = port;
  }
  return parts;
}

std::string request_target(std::string_view rest) {
  std::string out;
  if (rest.empty() || rest.front() != '/') out += '/';
  for (unsigned char c : rest) {
    if (c <= 0x20 || c >= 0x7f)
      escape(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string websocket_url(std::string_view base_url, std::string_view path_and_query) {
  Parts parts = split(base_url);
  std::string host;
  for (char c : parts.host) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (parts.port) host += ":" + std::to_string(*parts.port);
  std::string scheme = parts.scheme == "https" ? "wss" : "ws";
  return scheme + "://" + host + std::string(path_and_query);
}

}  // namespace velkor::url
