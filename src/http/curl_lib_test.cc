#include "http/curl_lib.h"

#include <gtest/gtest.h>

namespace kst::http {
namespace {

TEST(CurlLibrary, AMissingOrWrongLibraryIsAnErrorNotACrash) {
  struct Case {
    const char* soname;
    std::string want;  // in the error text; empty: loads
  };
  const Case cases[] = {
      {kCurlLibrary, ""},
      {"libkst-no-such-curl.so.4",
       "can't load the HTTP library (libkst-no-such-curl.so.4: "},
      // A library that loads but is no libcurl.
      {"libz.so.1",
       "can't use the HTTP library (libz.so.1 has no "
       "curl_global_init)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    Result<CurlApi> api = LoadCurl(c.soname);
    if (c.want.empty()) {
      ASSERT_TRUE(api) << api.error().message();
      EXPECT_NE(api->easy_setopt, nullptr);
      EXPECT_NE(api->slist_free_all, nullptr);
    } else {
      ASSERT_FALSE(api);
      EXPECT_TRUE(api.error().message().starts_with(c.want))
          << api.error().message();
    }
  }
  Result<const CurlApi*> process = Curl();
  ASSERT_TRUE(process) << process.error().message();
  EXPECT_EQ(*process, *Curl());
}

}  // namespace
}  // namespace kst::http
