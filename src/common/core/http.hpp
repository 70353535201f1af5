// HTTP(S) transport over libcurl. Holds no Python objects; callers release
// the GIL around perform().
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/core/interrupt.hpp"

namespace velkor {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  HeaderList headers;  // sent in this order, nothing added but Host and Content-Length
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  HeaderList headers;
};

// A request that did not produce an HTTP reply (connection, resolution, TLS).
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// perform() gave up because its caller asked it to; the connection is gone.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("HTTP request interrupted") {}
};

// Process-wide pool of curl handles: each handle keeps its connections alive,
// so repeated calls to one server reuse a connection instead of a new TLS
// handshake. Certificates are always verified; there is no time-out and no
// retry. Every request is HTTP/1.1, also over TLS (ALPN offers only
// "http/1.1"): the platform's services speak nothing else.
class HttpClient {
 public:
  static HttpClient& instance();
  // interrupted, when set, is called at least every kInterruptCheck while the
  // request waits (never for a request that completes sooner); when it
  // answers true the request is abandoned, its connection closed, and
  // Interrupted thrown.
  HttpResponse perform(const HttpRequest& request, const std::function<bool()>& interrupted = {});

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  HttpClient();
  ~HttpClient();
  struct Handle;
  Handle* acquire();
  void release(Handle* handle);
  struct Impl;
  Impl* impl_;
};

// Rejects header names and values that would break the request framing.
void check_header(const std::string& name, const std::string& value);

}  // namespace velkor
