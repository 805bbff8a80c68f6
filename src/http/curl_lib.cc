#include "http/curl_lib.h"

#include <dlfcn.h>

#include <string>

namespace kst::http {
namespace {

// Looks `name` up in `lib` into `fn`; false when the library lacks it.
template <class Fn>
bool Find(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

Result<const CurlApi*> LoadOnce() {
  static const Result<CurlApi> loaded = [] -> Result<CurlApi> {
    Result<CurlApi> api = LoadCurl(kCurlLibrary);
    if (!api) return api;
    const CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      return Failf("can't set up the HTTP library ({}: {})", kCurlLibrary,
                   api->easy_strerror(code));
    }
    return api;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace

Result<CurlApi> LoadCurl(const char* soname) {
  // Local: the library's symbols stay out of the way of everything loaded
  // later. Now: a function missing from it fails here, not in a request.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Failf("can't load the HTTP library ({})",
                 why != nullptr ? why : soname);
  }
  CurlApi api;
  const char* missing = nullptr;
  const auto find = [&](const char* name, auto& fn) {
    if (missing == nullptr && !Find(lib, name, fn)) missing = name;
  };
  find("curl_global_init", api.global_init);
  find("curl_easy_init", api.easy_init);
  find("curl_easy_cleanup", api.easy_cleanup);
  find("curl_easy_reset", api.easy_reset);
  find("curl_easy_setopt", api.easy_setopt);
  find("curl_easy_perform", api.easy_perform);
  find("curl_easy_getinfo", api.easy_getinfo);
  find("curl_easy_strerror", api.easy_strerror);
  find("curl_slist_append", api.slist_append);
  find("curl_slist_free_all", api.slist_free_all);
  find("curl_url", api.url);
  find("curl_url_set", api.url_set);
  find("curl_url_get", api.url_get);
  find("curl_url_cleanup", api.url_cleanup);
  find("curl_free", api.free);
  if (missing != nullptr) {
    dlclose(lib);
    return Failf("can't use the HTTP library ({} has no {})", soname, missing);
  }
  return api;
}

Result<const CurlApi*> Curl() { return LoadOnce(); }

}  // namespace kst::http
