// libcurl, loaded the first time a request needs it rather than when the
// program starts. Most runs of kst (the agent hook, the browser's native
// host, watch, status) never make an HTTP request, and linking libcurl
// would make every one of them map and relocate it and its twenty-odd
// libraries (TLS, Kerberos, LDAP, IDN...) first. Only the functions the
// client calls are looked up. The address parser (url.h) is libcurl's too.
//
// The loaded library is never unloaded. Thread-safe.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace kst::http {

// The soname of the libcurl the headers belong to (Debian's libcurl4).
inline constexpr const char kCurlLibrary[] = "libcurl.so.4";

// The functions of libcurl the client calls.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  // Addresses (url.h).
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_free) free = nullptr;
};

// Loads the library named `soname` and looks its functions up, without
// setting it up (no curl_global_init). An error says which library could
// not be loaded and why, or which function it lacks.
Result<CurlApi> LoadCurl(const char* soname);

// The process's libcurl: loaded and set up (curl_global_init) by the first
// call, the same answer for every later one, failure included.
Result<const CurlApi*> Curl();

}  // namespace kst::http
