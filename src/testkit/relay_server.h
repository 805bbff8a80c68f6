// A relay server of our own on 127.0.0.1 for tests: devices of one account
// meet there and exchange envelopes, as the client expects of the real
// server. A test can also watch every envelope, hold some back, deliver
// any it likes (tampered, reordered, replayed), and close a device's
// connection with a code of its choice.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/ws_server.h"

namespace kst::testkit {

class RelayServer {
 public:
  // One envelope a device sent: its sender, recipient and JSON text.
  struct Envelope {
    std::string from;
    std::string to;
    std::string d;
  };
  // A device as it said hello.
  struct Device {
    std::string id;
    std::string host;
    std::string pub;
    bool browser = false;
  };

  RelayServer();
  // Ends every connection, then stops listening.
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // ws://127.0.0.1:<port>/v1/connect, for KESTRINE_RELAY_URL.
  std::string Url() const;

  // Lets `key` in as a device of `account`. Any other key, and any other
  // path, is refused with 401 before the upgrade.
  void AddKey(const std::string& key, const std::string& account);

  // The Authorization header of every upgrade asked for so far, refused
  // ones included, in order.
  std::vector<std::string> Attempts();
  // Every envelope sent so far (held back ones included), in order.
  std::vector<Envelope> Envelopes();
  // The devices connected now.
  std::vector<Device> Devices();

  // Polls until `condition` holds, true, or `limit` passes, false.
  bool WaitFor(const std::function<bool(RelayServer&)>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Envelopes for which `hold` is true are recorded but not delivered;
  // null delivers all again.
  void Hold(std::function<bool(const Envelope&)> hold);
  // Delivers `d` to the device `to` as an envelope from `from`, whoever
  // and wherever they are. False when `to` is not connected.
  bool Deliver(const std::string& from, const std::string& to,
               const std::string& d);
  // Sends the text `frame` to the device `to` as it is.
  bool SendRaw(const std::string& to, const std::string& frame);
  // Closes the connection of the device `id` with a close frame of `code`
  // and `reason`.
  bool Close(const std::string& id, int code, const std::string& reason);

 private:
  struct Conn;
  void Serve(WsPeer& peer, const WsServer::Request& req);
  void OnFrame(const std::shared_ptr<Conn>& c, const std::string& text);
  // Under the lock: a connection's peer is valid while it is listed.
  void SendLocked(Conn& c, const std::string& frame) REQUIRES(mu_);

  task::Mutex mu_;
  // key -> account
  std::map<std::string, std::string> accounts_ GUARDED_BY(mu_);
  std::vector<std::string> attempts_ GUARDED_BY(mu_);
  std::vector<Envelope> envelopes_ GUARDED_BY(mu_);
  std::function<bool(const Envelope&)> hold_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  // Last, so that it stops (and joins its handlers) first.
  std::unique_ptr<WsServer> server_;
};

}  // namespace kst::testkit
