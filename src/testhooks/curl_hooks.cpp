// The floor of the HTTP benchmarks: one kept-alive libcurl easy handle,
// curl_easy_perform with the GIL released, nothing else.
#include <curl/curl.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdlib>
#include <string>

namespace nb = nanobind;

namespace {

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA.
// Returning size * count tells libcurl that every byte was taken; any other count would make it
// abort the transfer.
size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

void add_curl_hooks(nb::module_& m) {
  m.def("bare_curl_post", [](const std::string& url, nb::dict headers, const std::string& body) {
    // Created on the first call and kept for the process, so later calls reuse the handle and the
    // connection it holds open. Options set by an earlier call stay on the handle until a later
    // call overwrites them.
    static CURL* curl = [] {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      return curl_easy_init();
    }();
    curl_slist* list = nullptr;
    for (auto [name, value] : headers)
      list = curl_slist_append(list, (nb::cast<std::string>(name) + ": " + nb::cast<std::string>(value)).c_str());
    std::string reply;
    long status = 0;
    CURLcode rc;
    {
      // The header list and the reply are built and read with the GIL held; only the libcurl calls
      // run without it.
      nb::gil_scoped_release release;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
      // An unset or empty SSL_CERT_FILE leaves the CA setting as it is on the handle.
      if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
      rc = curl_easy_perform(curl);
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_slist_free_all(list);
    // Only transport failures raise RuntimeError, with libcurl's text. An HTTP error status is
    // returned as (status, body) like any other reply.
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
    return nb::make_tuple(status, nb::bytes(reply.data(), reply.size()));
  });
}
