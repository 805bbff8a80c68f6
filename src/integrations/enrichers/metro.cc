#include "integrations/enrichers/metro.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <future>

#include "integrations/lib/http.h"
#include "integrations/lib/text.h"
#include "js/json.h"
#include "js/regex.h"

namespace kst::integrations {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kStatusTimeout{350};
constexpr milliseconds kListTimeout{900};
constexpr milliseconds kSymbolicateTimeout{1500};

}  // namespace

const std::vector<int>& MetroPorts() {
  static const auto* ports = new std::vector<int>{8081, 8082, 19000, 19001};
  return *ports;
}

std::optional<Metro> ParseStatus(const http::Response& response) {
  if (response.status != 200 ||
      response.body.find("packager-status:running") == std::string::npos) {
    return std::nullopt;
  }
  Metro m;
  m.root = lib::NonEmpty(response.Header("x-react-native-project-root"));
  return m;
}

std::vector<Metro> FindMetros(std::span<const int> ports) {
  // Each task fills its own slot; the slots keep the ports' order.
  std::vector<std::future<std::optional<Metro>>> asked;
  asked.reserve(ports.size());
  for (int port : ports) {
    asked.push_back(std::async(std::launch::async, [port] {
      std::optional<http::Response> r = lib::GetText(
          fmt::format("http://127.0.0.1:{}/status", port), kStatusTimeout);
      if (!r) return std::optional<Metro>();
      std::optional<Metro> m = ParseStatus(*r);
      if (m) m->port = port;
      return m;
    }));
  }
  std::vector<Metro> found;
  for (auto& a : asked) {
    if (std::optional<Metro> m = a.get()) found.push_back(std::move(*m));
  }
  return found;
}

std::vector<RNTarget> ParseTargets(const std::vector<lib::DebugTarget>& list) {
  static const auto leading_id = js::MustCompile(R"(^([\w.]+))");
  std::vector<RNTarget> out;
  out.reserve(list.size());
  for (const lib::DebugTarget& d : list) {
    RNTarget t;
    t.title = d.title;
    std::string app = d.app_id;
    if (app.empty()) RE2::PartialMatch(d.description, *leading_id, &app);
    t.app = lib::NonEmpty(std::move(app));
    t.device = lib::NonEmpty(d.device_name);
    t.vm = lib::NonEmpty(d.vm);
    t.ws = d.web_socket_debugger_url;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<RNTarget> AllTargets(const std::vector<Metro>& metros) {
  std::vector<std::future<std::vector<RNTarget>>> asked;
  asked.reserve(metros.size());
  for (const Metro& m : metros) {
    asked.push_back(std::async(std::launch::async, [m] {
      std::vector<RNTarget> targets =
          ParseTargets(lib::ListTargets(m.port, kListTimeout));
      for (RNTarget& t : targets) {
        t.port = m.port;
        t.root = m.root;
      }
      return targets;
    }));
  }
  std::vector<RNTarget> all;
  for (auto& a : asked) {
    std::vector<RNTarget> targets = a.get();
    std::move(targets.begin(), targets.end(), std::back_inserter(all));
  }
  return all;
}

Result<std::vector<std::optional<lib::Place>>> Symbolicate(
    int port, const std::vector<lib::Frame>& frames) {
  js::Array stack;
  for (const lib::Frame& f : frames) {
    stack.emplace_back(js::NewObject(
        "file", f.url, "lineNumber", static_cast<double>(f.line), "column",
        static_cast<double>(f.column), "methodName", f.fn.value_or("")));
  }
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/symbolicate", port);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = js::Stringify(js::NewObject("stack", std::move(stack)));
  request.timeout = kSymbolicateTimeout;
  // The frames given, each with its place.
  request.max_body = size_t{4} << 20;
  Result<http::Response> r = http::Send(request);
  if (!r) return Fail(std::move(r).error());
  Result<js::Value> reply = js::Parse(r->body);
  if (!reply) {
    return Fail(Error(fmt::format("symbolicate: {}", reply.error().message())));
  }
  const js::Value& entries = js::Get(*reply, "stack");
  if (!entries.IsArray()) return Fail("symbolicate: the answer has no stack");
  std::vector<std::optional<lib::Place>> places;
  for (const js::Value& e : entries.AsArray()) {
    const js::Value& file = js::Get(e, "file");
    if (!e.IsObject() || !file.IsString() || file.AsString().empty()) {
      places.emplace_back();
      continue;
    }
    lib::Place p;
    p.file = file.AsString();
    if (const js::Value& l = js::Get(e, "lineNumber"); l.IsNumber()) {
      p.line = l.AsNumber();
    }
    if (const js::Value& c = js::Get(e, "column"); c.IsNumber()) {
      p.column = c.AsNumber();
    }
    places.push_back(std::move(p));
  }
  return places;
}

}  // namespace kst::integrations
