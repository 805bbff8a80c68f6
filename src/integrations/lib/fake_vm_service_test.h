// A Dart VM service of our own on 127.0.0.1 for the Flutter tests: an
// HTTP endpoint that redirects to its development service, as `flutter
// run` sets them up, and the development service itself, speaking
// JSON-RPC 2.0 over a WebSocket with recorded answers. There is no Dart
// here: `evaluate` answers whatever the test says for the expression it
// was sent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "js/json.h"
#include "js/value.h"
#include "task/mutex.h"
#include "testkit/http_server.h"
#include "testkit/ws_server.h"

namespace kst::integrations::lib {

class FakeVmService {
 public:
  // The result of one `evaluate`, made by the test from the expression.
  using Evaluate = std::function<js::Value(const std::string& expression)>;

  static constexpr std::string_view kInspector =
      "package:flutter/src/widgets/widget_inspector.dart";

  FakeVmService()
      : ws_(false, [this](testkit::WsPeer& peer,
                          const testkit::WsServer::Request& req) {
          {
            task::MutexLock lock(&mu_);
            paths_.push_back(req.path);
          }
          peer.Upgrade(req.head);
          Serve(peer);
        }) {
    // The VM service sends its callers on to the development service,
    // whose WebSocket address rides in the query, escaped.
    http_.RoutePrefix("GET", "/", [this](const testkit::HttpRequest&) {
      return testkit::HttpReply::Redirect(
          302, "/devtools/?uri=ws%3A%2F%2F127.0.0.1%3A" +
                   std::to_string(ws_.port()) + "%2FdDs%3D%2Fws");
    });
  }

  // The VM-service address as a development service's command line
  // names it.
  std::string VmServiceUrl() const { return http_.url() + "/vMs=/"; }
  // The development service's address, as the redirect gives it.
  std::string DdsUrl() const {
    return "http://127.0.0.1:" + std::to_string(ws_.port()) + "/dDs=/";
  }

  // A String instance as `evaluate` answers one.
  static js::Value StringResult(std::string_view text) {
    return js::NewObject("type", "@Instance", "kind", "String", "valueAsString",
                         text);
  }

  void SetEvaluate(Evaluate e) {
    task::MutexLock lock(&mu_);
    evaluate_ = std::move(e);
  }
  // What getObject answers for `id`: a String with `text`.
  void SetObject(std::string id, std::string text) {
    task::MutexLock lock(&mu_);
    objects_.emplace_back(std::move(id), std::move(text));
  }
  // Whether the Flutter isolate lists the widget inspector's library.
  void SetInspectorLoaded(bool loaded) {
    task::MutexLock lock(&mu_);
    inspector_ = loaded;
  }

  std::vector<std::string> Methods() {
    task::MutexLock lock(&mu_);
    return methods_;
  }
  std::vector<std::string> Expressions() {
    task::MutexLock lock(&mu_);
    return expressions_;
  }
  // The request paths of the WebSocket connections made so far.
  std::vector<std::string> Sessions() {
    task::MutexLock lock(&mu_);
    return paths_;
  }
  std::vector<testkit::HttpRequest> Probes() { return http_.Requests(); }

 private:
  js::Value Answer(const std::string& method, const js::Value& params,
                   js::Value& error) {
    task::MutexLock lock(&mu_);
    methods_.push_back(method);
    if (method == "getVM") {
      return js::NewObject(
          "type", "VM", "isolates",
          js::Array{js::NewObject("type", "@Isolate", "id", "isolates/1"),
                    js::NewObject("type", "@Isolate", "id", "isolates/2")});
    }
    const std::string isolate = js::Str(js::Get(params, "isolateId"));
    if (method == "getIsolate" && isolate == "isolates/1") {
      // The service isolate of a Dart program: no Flutter in it.
      return js::NewObject("id", isolate, "extensionRPCs",
                           js::Array{"ext.dart.io.getVersion"}, "libraries",
                           js::Array{});
    }
    if (method == "getIsolate" && isolate == "isolates/2") {
      js::Array libraries{js::NewObject("id", "libraries/1", "uri",
                                        "package:counter/main.dart")};
      if (inspector_) {
        libraries.push_back(
            js::NewObject("id", "libraries/77", "uri", kInspector));
      }
      return js::NewObject(
          "id", isolate, "extensionRPCs",
          js::Array{"ext.dart.io.getVersion", "ext.flutter.inspector.show"},
          "libraries", std::move(libraries));
    }
    if (method == "evaluate" && evaluate_) {
      const std::string expression = js::Str(js::Get(params, "expression"));
      expressions_.push_back(expression);
      if (js::Str(js::Get(params, "targetId")) != "libraries/77" ||
          !js::Get(params, "disableBreakpoints").IsBool()) {
        error = js::NewObject("code", 113, "message", "bad target");
        return js::Value();
      }
      return evaluate_(expression);
    }
    if (method == "getObject") {
      const std::string id = js::Str(js::Get(params, "objectId"));
      for (const auto& [object, text] : objects_) {
        if (object == id) return StringResult(text);
      }
    }
    error = js::NewObject("code", -32601, "message", "Method not found");
    return js::Value();
  }

  void Serve(testkit::WsPeer& peer) {
    while (std::optional<std::string> m = peer.ReadMessage()) {
      Result<js::Value> req = js::Parse(*m);
      if (!req) return;
      js::Value error;
      js::Value result = Answer(js::Str(js::Get(*req, "method")),
                                js::Get(*req, "params"), error);
      js::Object reply =
          js::NewObject("jsonrpc", "2.0", "id", js::Get(*req, "id"));
      if (error.IsObject()) {
        reply.Set("error", error);
      } else {
        reply.Set("result", result);
      }
      peer.Send(testkit::ServerFrame(1, js::Stringify(reply)));
    }
  }

  task::Mutex mu_;
  Evaluate evaluate_;                                         // guarded
  std::vector<std::pair<std::string, std::string>> objects_;  // guarded
  bool inspector_ = true;                                     // guarded
  std::vector<std::string> methods_;                          // guarded
  std::vector<std::string> expressions_;                      // guarded
  std::vector<std::string> paths_;                            // guarded
  testkit::HttpServer http_;
  testkit::WsServer ws_;
};

}  // namespace kst::integrations::lib
