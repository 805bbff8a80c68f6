#include "http/multipart.h"

#include <gtest/gtest.h>

#include "http/client.h"
#include "testkit/http_server.h"
#include "testkit/multipart.h"

namespace kst::http {
namespace {

TEST(HttpForm, WritesPartsInOrder) {
  Form form("b0und");
  form.Field("model", "m-1");
  form.Field("empty", "");
  form.File("file", "narration.wav", "audio/wav", std::string("RI\0FF", 5));
  EXPECT_EQ(form.ContentType(), "multipart/form-data; boundary=b0und");
  using namespace std::string_literals;
  EXPECT_EQ(std::move(form).Finish(),
            ("--b0und\r\n"
             "Content-Disposition: form-data; name=\"model\"\r\n"
             "\r\n"
             "m-1\r\n"
             "--b0und\r\n"
             "Content-Disposition: form-data; name=\"empty\"\r\n"
             "\r\n"
             "\r\n"
             "--b0und\r\n"
             "Content-Disposition: form-data; name=\"file\"; "
             "filename=\"narration.wav\"\r\n"
             "Content-Type: audio/wav\r\n"
             "\r\n"
             "RI\0FF\r\n"
             "--b0und--\r\n"s));
}

TEST(HttpForm, AServerReadsBackWhatWasSent) {
  testkit::HttpServer server;
  server.Route("POST", "/up", testkit::HttpReply{});
  Form form;
  Form other;
  EXPECT_NE(form.boundary(), other.boundary());
  EXPECT_LE(form.boundary().size(), 70u);
  // Content that looks like the form's own lines, and names that try to
  // break out of their quotes or add a header.
  const std::string tricky = "\r\n--kestrine-\r\n\r\n--\r\n";
  form.Field("a\"b", tricky);
  form.File("file", "n\r\nX-Evil: 1.wav", "audio/wav\r\nX-Evil: 1", "data");
  const std::string type = form.ContentType();
  Result<Response> r = Send({.method = "POST",
                             .url = server.url() + "/up",
                             .headers = {{"Content-Type", type}},
                             .body = std::move(form).Finish()});
  ASSERT_TRUE(r) << r.error().message();
  auto parts = testkit::ParseForm(server.Requests().at(0));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "a%22b");
  EXPECT_EQ((*parts)[0].data, tricky);
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "n%0D%0AX-Evil: 1.wav");
  EXPECT_EQ((*parts)[1].Header("Content-Type"), "audio/wavX-Evil: 1");
  EXPECT_EQ((*parts)[1].headers.size(), 2u);
  EXPECT_EQ((*parts)[1].data, "data");
}

}  // namespace
}  // namespace kst::http
