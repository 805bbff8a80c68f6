/*
 * Talks to a Dart VM service over a websocket session: it builds the address, finds the isolate
 * that runs Flutter and evaluates expressions in one of its libraries. The calls build on each
 * other: VMSession gives the session, FlutterIsolate uses it to find the isolate, and EvaluateIn
 * needs both. Failed calls come back as errors, and each call gets the full timeout, so a function
 * making several can take longer than that in total.
 */
#include "integrations/lib/vmservice.h"

#include <algorithm>

#include "js/json.h"
#include "js/strings.h"
#include "js/value.h"

namespace kst::integrations::lib {
namespace {

struct IsolateRef {
  std::string id;
  static auto Fields() {
    return std::tuple{bridge::Field("id", &IsolateRef::id)};
  }
};

struct VM {
  std::vector<IsolateRef> isolates;
  static auto Fields() {
    return std::tuple{bridge::Field("isolates", &VM::isolates)};
  }
};

// Holds either a value or an error, which EvaluateIn tells apart by type and kind.
struct Evaluated {
  std::string id;
  std::string type;
  std::string kind;
  std::string message;
  std::optional<std::string> value_as_string;
  bool value_as_string_is_truncated = false;
  static auto Fields() {
    return std::tuple{
        bridge::Field("id", &Evaluated::id),
        bridge::Field("type", &Evaluated::type),
        bridge::Field("kind", &Evaluated::kind),
        bridge::Field("message", &Evaluated::message),
        bridge::Field("valueAsString", &Evaluated::value_as_string),
        bridge::Field("valueAsStringIsTruncated",
                      &Evaluated::value_as_string_is_truncated)};
  }
};

// `v` (a call's result) read into `out`; false when it does not
// read.
template <class T>
bool ReadResult(const js::Value& v, T& out) {
  return bridge::Decode(v, out).empty();
}

}  // namespace

// Only the first four letters are replaced, so https turns into wss. The slash is added first so
// that one test covers both spellings: a path /abc becomes /abc/ and then /abc/ws, while /abc/ws
// becomes /abc/ws/ and then /abc/ws again.
std::string WSURL(std::string_view address) {
  std::string url = js::Trim(address);
  if (url.starts_with("http")) url = "ws" + url.substr(4);
  if (!url.ends_with("/")) url += "/";
  if (url.ends_with("/ws/")) {
    url.pop_back();
  } else {
    url += "ws";
  }
  return url;
}

Result<std::unique_ptr<Session>> VMSession(std::string_view address,
                                           std::chrono::milliseconds timeout) {
  return Session::Dial(WSURL(address), "", timeout, true, "vm service");
}

// Returns the first isolate with an extension whose name starts with "ext.flutter.". Finding none
// is a success with an empty optional, not an error.
Result<std::optional<Isolate>> FlutterIsolate(
    Session& session, std::chrono::milliseconds timeout) {
  Result<js::Value> vm = session.Call("getVM", js::Value(), timeout);
  if (!vm) return Fail(std::move(vm).error());
  VM parsed;
  // An answer that does not read lists no isolates.
  if (!ReadResult(*vm, parsed)) parsed.isolates.clear();
  for (const IsolateRef& ref : parsed.isolates) {
    Result<js::Value> got =
        session.Call("getIsolate", js::NewObject("isolateId", ref.id), timeout);
    // A failed call ends the whole search, whereas an answer that does not read only skips that
    // isolate.
    if (!got) return Fail(std::move(got).error());
    Isolate isolate;
    if (!ReadResult(*got, isolate)) continue;
    if (std::ranges::any_of(isolate.extension_rpcs, [](const std::string& e) {
          return e.starts_with("ext.flutter.");
        })) {
      return std::optional<Isolate>(std::move(isolate));
    }
  }
  return std::optional<Isolate>();
}

// Gives the value as text. Null and values without a text form both come back as an empty string,
// so the caller cannot tell them from an evaluated "".
Result<std::string> EvaluateIn(Session& session, const Isolate& isolate,
                               std::string_view library_uri,
                               std::string_view expression,
                               std::chrono::milliseconds timeout) {
  auto library = std::ranges::find_if(
      isolate.libraries,
      [&](const DartLibrary& l) { return l.uri == library_uri; });
  if (library == isolate.libraries.end()) {
    return Fail("no library " + std::string(library_uri));
  }
  Result<js::Value> answer = session.Call(
      "evaluate",
      js::NewObject("isolateId", isolate.id, "targetId", library->id,
                    "expression", expression, "disableBreakpoints", true),
      timeout);
  if (!answer) return Fail(std::move(answer).error());
  Evaluated e;
  if (!ReadResult(*answer, e)) return Fail("evaluate gave no value");
  // A failed evaluation arrives as the result of a successful call, so it has to be recognised by
  // its type or kind.
  if (e.type == "@Error" || e.type == "ErrorRef" ||
      e.kind == "CompilationError") {
    return Fail(e.message.empty() ? std::string("evaluate failed") : e.message);
  }
  // The answer holds only the start of a long string, so the object is fetched by its id with an
  // explicit count.
  if (e.kind == "String" && e.value_as_string_is_truncated) {
    Result<js::Value> whole =
        session.Call("getObject",
                     js::NewObject("isolateId", isolate.id, "objectId", e.id,
                                   "count", 1048576),
                     timeout);
    if (!whole) return Fail(std::move(whole).error());
    Evaluated full;
    ReadResult(*whole, full);
    return full.value_as_string.value_or("");
  }
  if (e.kind != "Null" && e.value_as_string) return *e.value_as_string;
  return std::string();
}

}  // namespace kst::integrations::lib
