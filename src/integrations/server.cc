#include "integrations/server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "base/env.h"
#include "base/limits.h"
#include "hubclient/lines.h"
#include "integrations/bridge_args.h"
#include "integrations/builtins.h"
#include "integrations/func_registry.h"
#include "integrations/methods.h"
#include "integrations/request.h"
#include "integrations/surfaces/servers.h"
#include "js/json.h"
#include "js/number.h"

namespace kst::integrations {
namespace {

// A request line and its line end must fit in 64 MiB.
constexpr size_t kLongestLine = kMaxLine - 1;
constexpr size_t kReadChunk = size_t{64} << 10;

// Why reading `in` stopped, as the run reports it.
Error ReadFailure(Error error) {
  if (error.Find<MessageTooLong>()) {
    return Error("request line longer than 64 MiB");
  }
  return error;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("write: {}", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The first number in `v` that JSON cannot hold (NaN or an infinity).
std::optional<double> Unwritable(const js::Value& v) {
  std::vector<const js::Value*> todo = {&v};
  while (!todo.empty()) {
    const js::Value* x = todo.back();
    todo.pop_back();
    if (x->IsNumber() && !std::isfinite(x->AsNumber())) return x->AsNumber();
    if (x->IsArray()) {
      for (const js::Value& e : x->AsArray()) todo.push_back(&e);
    } else if (x->IsObject()) {
      for (const auto& [key, e] : x->AsObject().Entries()) todo.push_back(&e);
    }
  }
  return std::nullopt;
}

// Stops what the calls of one run left running, however the run ends.
class RunScope {
 public:
  RunScope() { InstallFuncRegistry(std::make_shared<FuncRegistry>()); }
  ~RunScope() {
    StopServers();
    InstallFuncRegistry(nullptr);
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
};

}  // namespace

BridgeServer::BridgeServer(std::span<const Surface> surfaces,
                           std::span<const Enricher> enrichers)
    : surfaces_(surfaces),
      enrichers_(enrichers),
      modules_(Modules(surfaces, enrichers)) {
  for (const auto& [name, module] : bridge::Modules()) modules_[name] = module;
}

Status BridgeServer::Serve(int in, int out) {
  RunScope scope;
  hubclient::FdReader input(in);
  hubclient::LineReader reader(input, kReadChunk, kLongestLine);
  for (bool last = false; !last;) {
    // "\n" ends a line, a "\r" before it is dropped, and a last line
    // without "\n" still counts.
    Result<std::optional<std::string_view>> next = reader.NextText();
    if (!next) return std::unexpected(ReadFailure(std::move(next).error()));
    std::string_view line;
    if (*next) {
      line = **next;
    } else {
      last = true;
      line = reader.LastPiece();
      if (line.empty()) return {};
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    Result<Request> request = ParseRequest(line);
    if (!request) return Fail(std::move(request).error());
    SetEnv(request->env);
    Result<js::Value> result;
    try {
      result = Dispatch(request->call, request->args);
    } catch (const std::exception& e) {
      result = Failf("{} failed: {}", request->call, e.what());
    }
    if (Status st = WriteAll(out, ReplyLine(request->id, result) + "\n"); !st) {
      return st;
    }
  }
  return {};
}

Result<js::Value> BridgeServer::Dispatch(std::string_view call,
                                         bridge::Args args) const {
  if (call == "$module") return ModuleOf(args);
  if (call == "$fn") return CallFunction(args);
  for (std::string_view prefix : {"surface:", "enricher:"}) {
    if (!call.starts_with(prefix)) continue;
    std::string_view rest = call.substr(prefix.size());
    const size_t dot = rest.find('.');
    const std::string_view id = rest.substr(0, dot);
    const std::string_view method = dot == std::string_view::npos
                                        ? std::string_view()
                                        : rest.substr(dot + 1);
    if (prefix == "surface:") {
      auto s = std::ranges::find_if(
          surfaces_, [&](const Surface& x) { return x.id == id; });
      if (s == surfaces_.end()) return Failf("no surface {}", id);
      return SurfaceMethod(*s, method, args);
    }
    auto e = std::ranges::find_if(
        enrichers_, [&](const Enricher& x) { return x.id == id; });
    if (e == enrichers_.end()) return Failf("no enricher {}", id);
    return EnricherMethod(*e, method, args);
  }
  const size_t dot = call.rfind('.');
  if (dot == std::string_view::npos) return Failf("bad call {}", call);
  auto module = modules_.find(call.substr(0, dot));
  if (module != modules_.end()) {
    auto e = module->second.find(call.substr(dot + 1));
    if (e != module->second.end() && e->second.kind == "fn" && e->second.fn) {
      return e->second.fn(args);
    }
  }
  return Failf("{} is not served", call);
}

Result<js::Value> BridgeServer::ModuleOf(bridge::Args args) const {
  const std::string name = ReadArg<std::string>(args, 0);
  auto module = modules_.find(name);
  if (module == modules_.end()) {
    return Failf("no module named \"{}\" is served", name);
  }
  // One member per export, in ascending order of name (the module's own
  // order).
  js::Object described = js::NewObject();
  for (const auto& [export_name, e] : module->second) {
    if (e.kind == "fn") {
      described.Set(export_name, js::NewObject("async", e.async, "kind", "fn"));
    } else if (e.kind == "object") {
      described.Set(export_name, e.value);
    } else {
      described.Set(export_name,
                    js::NewObject("kind", e.kind, "value", e.value));
    }
  }
  return js::Value(described);
}

Result<js::Value> BridgeServer::CallFunction(bridge::Args args) const {
  const long long n = ReadArg<long long>(args, 0);
  std::shared_ptr<FuncRegistry> registry = CurrentFuncRegistry();
  std::optional<ScreenMap> f;
  if (registry) f = registry->Get(n);
  if (!f) return Failf("no function {}", n);
  lib::Box box;
  const js::Value raw = ArgValue(args, 1);
  if (!raw.IsUndefined()) {
    if (std::string err = bridge::Decode(raw, box); !err.empty()) {
      return Fail(std::move(err));
    }
  }
  return bridge::Encode((*f)(box));
}

void SetEnv(const std::optional<std::map<std::string, std::string>>& env) {
  std::vector<EnvChange> changes;
  for (const std::string& entry : CurrentEnvironment()) {
    std::string name = entry.substr(0, entry.find('='));
    if (name.starts_with("KESTRINE_") && !(env && env->contains(name))) {
      changes.emplace_back(std::move(name), std::nullopt);
    }
  }
  if (env) {
    for (const auto& [name, value] : *env) {
      // A name no environment can hold is left out, as setenv would.
      if (name.empty() || name.find_first_of("=") != std::string::npos ||
          name.find('\0') != std::string::npos ||
          value.find('\0') != std::string::npos) {
        continue;
      }
      changes.emplace_back(name, value);
    }
  }
  OverrideEnv(changes);
}

std::string ReplyLine(long long id, const Result<js::Value>& result) {
  std::string message;
  if (result) {
    if (std::optional<double> bad = Unwritable(*result)) {
      message =
          fmt::format("json: unsupported value: {}", js::NumberString(*bad));
    } else {
      // A result that is absent is written as null: value is always there.
      return fmt::format("{{\"id\":{},\"value\":{}}}", id,
                         js::Stringify(*result));
    }
  } else {
    message = result.error().message();
  }
  return fmt::format("{{\"error\":{},\"id\":{}}}", js::QuoteString(message),
                     id);
}

Status Serve(int in, int out) {
  return BridgeServer(Surfaces(), Enrichers()).Serve(in, out);
}

}  // namespace kst::integrations
