#include "share/client.h"

#include <algorithm>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include "account/client.h"
#include "http/client.h"
#include "js/json.h"
#include "share/error.h"
#include "task/mutex.h"

namespace kst::share {
namespace {

// At most this many assets go up at once.
constexpr size_t kUploaders = 4;
// How many redirects a request follows.
constexpr int kMaxRedirects = 20;
// The server answers with short JSON (claims, the missing assets, the
// published link), whatever was sent.
constexpr size_t kMaxAnswer = size_t{1} << 20;

}  // namespace

Result<js::Value> Client::Call(std::string_view method, std::string_view path,
                               const Body& body) const {
  http::Request request;
  request.method = std::string(method);
  request.url = server + std::string(path);
  request.timeout = timeout;
  request.max_redirects = kMaxRedirects;
  request.max_body = kMaxAnswer;
  // Sent even when empty: the server tells an anonymous caller by it.
  request.headers.emplace_back("Authorization", "Bearer " + key);
  if (const auto* value = std::get_if<js::Value>(&body)) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = js::Stringify(*value);
  } else if (const auto* raw = std::get_if<RawBody>(&body)) {
    if (!raw->type.empty()) {
      request.headers.emplace_back("Content-Type", raw->type);
    }
    request.body = raw->bytes;
  }
  Result<http::Response> response = http::Send(request);
  if (!response) {
    if (http::IsTooLarge(response.error())) {
      return Fail(std::move(response).error().message());
    }
    std::string cause = account::Cause(response.error());
    if (cause.empty()) cause = "fetch failed";
    return Failf("can't reach the share server at {} ({})", server, cause);
  }
  js::Value value = js::Parse(response->body).value_or(js::Value());
  if (response->status >= 200 && response->status < 300) return value;
  return Fail(NewError(response->status, value));
}

Uploaded Client::UploadAll(
    const std::vector<Asset>& assets, const js::Value& wanted,
    const std::function<void(int, int)>& progress) const {
  std::deque<const Asset*> work;
  std::set<std::string, std::less<>> listed;
  for (const js::Value& entry : js::Arr(wanted)) {
    const std::string hash = js::Str(entry);
    if (listed.contains(hash)) continue;
    auto it = std::find_if(assets.begin(), assets.end(),
                           [&](const Asset& a) { return a.hash == hash; });
    if (it == assets.end()) continue;
    listed.insert(hash);
    work.push_back(&*it);
  }
  const int total = static_cast<int>(work.size());

  task::Mutex mu;
  Uploaded out;
  auto worker = [&] {
    while (true) {
      const Asset* asset = nullptr;
      {
        task::MutexLock lock(&mu);
        if (work.empty() || out.error) return;
        asset = work.front();
        work.pop_front();
      }
      Result<js::Value> put = Call("PUT", "/v1/assets/" + asset->hash,
                                   RawBody{asset->data, asset->type});
      task::MutexLock lock(&mu);
      if (put) {
        ++out.count;
        if (progress) progress(out.count, total);
      } else if (!out.error) {
        out.error = std::move(put.error());
      }
    }
  };
  // Counted before the first uploader starts popping the list.
  const size_t uploaders = std::min(kUploaders, work.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < uploaders; ++i) {
    threads.emplace_back(worker);
  }
  for (std::thread& t : threads) t.join();
  return out;
}

}  // namespace kst::share
