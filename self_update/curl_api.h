// The few libcurl functions the updater calls, loaded from the system's libcurl at the first
// transfer: a start of the app that never checks for an update maps none of libcurl's chain
// (TLS, LDAP, SSH, ...), which costs every start about 15 ms.
#pragma once

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <expected>
#include <string>

namespace self_update {

struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
};

// The system's libcurl (libcurl.so.4; libcurl.4.dylib on macOS).
extern const char* const kCurlLibrary;

// Opens `library` and looks up every function of the table; the library stays loaded. Fails with
// a Chinese text that names what is missing.
[[nodiscard]] std::expected<CurlApi, std::string> load_curl(const char* library);

// The table of kCurlLibrary, loaded and globally initialized once per process; later calls
// return the same table or the same failure.
[[nodiscard]] std::expected<const CurlApi*, std::string> curl_api();

}  // namespace self_update
