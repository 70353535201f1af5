#include "common/core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/core/url.hpp"

namespace velkor {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

bool iequals(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The reply buffer is sized from Content-Length up to this; a larger reply
// grows as it arrives, so a declared length alone cannot claim much memory.
constexpr unsigned long long kReserveUpTo = 64ULL << 20;

// curl calls these from C: no exception may pass. Out of memory, a callback
// answers 0, and the request fails with a write error.
size_t write_body(char* data, size_t size, size_t count, void* user) try {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
} catch (const std::exception&) {
  return 0;
}

size_t write_header(char* data, size_t size, size_t count, void* user) try {
  auto* response = static_cast<HttpResponse*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    response->headers.clear();  // a new status line (e.g. after 100 Continue)
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? std::string() : value.substr(start);
    std::string name = line.substr(0, colon);
    // Large replies (positions, files) arrive in one buffer without regrowing.
    if (iequals(name, "Content-Length")) {
      char* end = nullptr;
      unsigned long long length = std::strtoull(value.c_str(), &end, 10);
      if (end != value.c_str()) response->body.reserve(std::min(length, kReserveUpTo));
    }
    response->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
} catch (const std::exception&) {
  return 0;
}

struct SList {
  curl_slist* list = nullptr;
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
  ~SList() { curl_slist_free_all(list); }
};

// Runs the transfer in its multi handle, as curl_easy_perform does, but
// wakes up every kInterruptCheck to ask `interrupted` when one is given.
CURLcode run(CURLM* multi, CURL* curl, const std::function<bool()>& interrupted) {
  using Clock = std::chrono::steady_clock;
  CURLMcode added = curl_multi_add_handle(multi, curl);
  if (added != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  struct Remove {
    CURLM* multi;
    CURL* curl;
    ~Remove() { curl_multi_remove_handle(multi, curl); }
  } remove{multi, curl};
  auto next_check = Clock::now() + kInterruptCheck;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return CURLE_RECV_ERROR;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) return message->data.result;
    }
    int wait_ms = 1000;  // curl shortens it to its own timers
    if (interrupted) {
      auto now = Clock::now();
      if (now >= next_check) {
        if (interrupted()) return CURLE_ABORTED_BY_CALLBACK;
        next_check = now + kInterruptCheck;
      }
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_check - now).count());
    }
    mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return CURLE_RECV_ERROR;
  }
}

}  // namespace

// An easy handle with the multi handle it runs in. The connections stay in
// the multi handle's cache between requests, so the pair is kept together.
struct HttpClient::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct HttpClient::Impl {
  std::mutex mutex;
  std::vector<Handle*> idle;
};

HttpClient& HttpClient::instance() {
  static CurlGlobal global;
  // Never destroyed: daemon threads may still be inside a request at exit.
  static HttpClient* client = new HttpClient();
  return *client;
}

HttpClient::HttpClient() : impl_(new Impl) {}

HttpClient::~HttpClient() {
  for (Handle* handle : impl_->idle) delete handle;
  delete impl_;
}

HttpClient::Handle* HttpClient::acquire() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->idle.empty()) {
      Handle* handle = impl_->idle.back();
      impl_->idle.pop_back();
      return handle;
    }
  }
  auto handle = std::make_unique<Handle>();
  handle->easy = curl_easy_init();
  handle->multi = curl_multi_init();
  if (!handle->easy || !handle->multi) throw TransportError("cannot create an HTTP handle");
  return handle.release();
}

void HttpClient::release(Handle* handle) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->idle.push_back(handle);
}

void check_header(const std::string& name, const std::string& value) {
  if (name.empty()) throw std::invalid_argument("empty HTTP header name");
  for (unsigned char c : name) {
    if (c <= ' ' || c == ':' || c >= 0x7f) throw std::invalid_argument("invalid HTTP header name: " + name);
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0')
      throw std::invalid_argument("invalid character in the value of HTTP header " + name);
  }
}

HttpResponse HttpClient::perform(const HttpRequest& request, const std::function<bool()>& interrupted) {
  HttpResponse response;
  SList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    check_header(name, value);
    if (iequals(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way to send a header whose value is empty.
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Keep the wire to what the caller asked for: no default Accept, no
  // Expect: 100-continue round trip, no form content type on bodies.
  headers.add("Accept:");
  headers.add("Expect:");
  if (!has_content_type && request.body) headers.add("Content-Type:");

  Handle* handle = acquire();
  // Back to the pool after the request, unless it was abandoned midway: then
  // its connection is in an unknown state and goes with it.
  struct Return {
    HttpClient* self;
    Handle* handle;
    bool keep = true;
    ~Return() {
      if (keep)
        self->release(handle);
      else
        delete handle;
    }
  } give_back{this, handle};
  CURL* curl = handle->easy;

  curl_easy_reset(curl);
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // The platform's trust setting; otherwise the system bundle.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);

  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = run(handle->multi, curl, interrupted);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    give_back.keep = false;
    throw Interrupted();
  }
  if (rc != CURLE_OK) {
    std::string detail = error[0] ? error : curl_easy_strerror(rc);
    // The query may carry a token, the user information a password.
    throw TransportError(request.method + " " + url::redacted(request.url) + " failed: " + detail);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace velkor
