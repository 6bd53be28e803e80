/*
 * Binds libcurl at run time: load_curl opens the library and fills a table of function pointers
 * through find, and curl_api keeps one process-wide result behind a once flag. A table is handed
 * out only after each lookup has succeeded, so its users need no null checks. curl_api also runs
 * curl_global_init before anyone receives the pointer.
 */
#include "self_update/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace self_update {

#ifdef __APPLE__
const char* const kCurlLibrary = "libcurl.4.dylib";
#else
const char* const kCurlLibrary = "libcurl.so.4";
#endif

namespace {

std::string dl_error() {
  const char* e = ::dlerror();
  return e != nullptr ? std::string(e) : std::string();
}

// F is deduced from the slot, so the cast gives the symbol exactly the type that curl.h declares
// for it.
template <class F>
bool find(void* library, const char* name, F& slot, std::string& missing) {
  ::dlerror();
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    missing = name + std::string("：") + dl_error();
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

std::expected<CurlApi, std::string> load_curl(const char* library) {
  // RTLD_LOCAL: the chain's symbols stay out of the process's global scope, where GLib's TLS
  // module and WebKit would otherwise see a second OpenSSL or GnuTLS.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected("无法加载更新所需的网络库（" + dl_error() + "）");
  CurlApi api;
  std::string missing;
  // The chain stops at the first failed lookup, so `missing` names that one function.
  const bool ok = find(handle, "curl_global_init", api.global_init, missing) &&
                  find(handle, "curl_easy_init", api.easy_init, missing) &&
                  find(handle, "curl_easy_cleanup", api.easy_cleanup, missing) &&
                  find(handle, "curl_easy_setopt", api.easy_setopt, missing) &&
                  find(handle, "curl_easy_getinfo", api.easy_getinfo, missing) &&
                  find(handle, "curl_easy_perform", api.easy_perform, missing) &&
                  find(handle, "curl_easy_strerror", api.easy_strerror, missing) &&
                  find(handle, "curl_slist_append", api.slist_append, missing) &&
                  find(handle, "curl_slist_free_all", api.slist_free_all, missing) &&
                  find(handle, "curl_url", api.url, missing) &&
                  find(handle, "curl_url_cleanup", api.url_cleanup, missing) &&
                  find(handle, "curl_url_set", api.url_set, missing) &&
                  find(handle, "curl_url_strerror", api.url_strerror, missing);
  if (!ok) {
    ::dlclose(handle);
    return std::unexpected("更新所需的网络库太旧，缺少所需的函数（" + missing + "）");
  }
  // Never closed: libcurl keeps process-wide state (its TLS library's) once initialized.
  return api;
}

std::expected<const CurlApi*, std::string> curl_api() {
  static std::once_flag once;
  // The initial error is only a placeholder that call_once overwrites. Later callers read `loaded`
  // without a lock because it does not change after that.
  static std::expected<CurlApi, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] {
    loaded = load_curl(kCurlLibrary);
    // A failed initialization replaces the loaded table, so the failure is remembered and not
    // retried.
    if (loaded && loaded->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      loaded = std::unexpected(std::string("无法初始化更新所需的网络库"));
  });
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace self_update
