// Fuzz target for what the relay server and peer devices send: a frame
// (JSON), the envelope a "from" frame carries, a device's public key, and
// the sealed text of a channel's data, opened with fixed keys so that the
// fuzzer reaches past the seal: whatever text an envelope carries is also
// sealed under the channel's key and received, and the channel must give
// back exactly those bytes, then JSON lines as a hub connection reads
// them. Sealing and opening are each other's inverse, and nothing opens
// under another counter or channel id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hubclient/lines.h"
#include "js/json.h"
#include "js/value.h"
#include "relay/channel.h"
#include "relay/device.h"
#include "relay/relay.h"
#include "testkit/fuzz_check.h"

namespace {

namespace relay = kst::relay;
namespace js = kst::js;

using kst::testkit::Check;

constexpr std::string_view kSid = "c2lkLWZvci10aGUtZnV6eg";

relay::Keys FixedKeys() {
  relay::Keys keys;
  for (size_t i = 0; i < keys.rx.size(); ++i) {
    keys.rx[i] = static_cast<uint8_t>(i * 7 + 1);
    keys.tx[i] = static_cast<uint8_t>(i * 11 + 3);
  }
  return keys;
}

struct World {
  std::string home;
  std::unique_ptr<relay::Relay> relay;
  std::optional<relay::Device> device;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World();
    char name[] = "/tmp/relay_fuzz.XXXXXX";
    Check(mkdtemp(name) != nullptr);
    w->home = name;
    relay::Callbacks c;
    c.log = [](std::string_view) {};
    c.run = [](std::function<void()> fn) { fn(); };
    c.spawn = [](std::function<void()> fn) { fn(); };
    c.after = [](std::chrono::milliseconds, std::function<void()>) {
      return std::function<bool()>([] { return true; });
    };
    w->relay = std::make_unique<relay::Relay>(std::move(c), w->home);
    kst::Result<relay::Device> device = relay::LoadDevice(w->home);
    Check(device.has_value());
    w->device = std::move(*device);
    return w;
  }();
  return *world;
}

// `plain` sealed as the data envelope with counter 0 of a fresh channel,
// received, and read back.
void ThroughChannel(std::string_view plain) {
  World& w = TheWorld();
  const relay::Keys keys = FixedKeys();
  kst::Result<std::string> sealed = relay::Seal(keys.rx, 0, kSid, plain);
  Check(sealed.has_value());
  Check(relay::Unseal(keys.rx, 0, kSid, *sealed) == plain);
  Check(relay::Unseal(keys.rx, 0, kSid, *sealed + "=") == plain);
  Check(!relay::Unseal(keys.rx, 1, kSid, *sealed));
  Check(!relay::Unseal(keys.tx, 0, kSid, *sealed));
  Check(!relay::Unseal(keys.rx, 0, "other", *sealed));

  auto ch = std::make_shared<relay::Channel>(
      *w.relay, relay::DeviceInfo{"peer", "peer-host", "", true},
      std::string(kSid), keys);
  // One wrong counter first: it must be refused and end the channel.
  auto wrong = std::make_shared<relay::Channel>(
      *w.relay, relay::DeviceInfo{"peer", "peer-host", "", true},
      std::string(kSid), keys);
  wrong->Receive(js::Value(1.0), js::Value(*sealed));
  char byte;
  Check(wrong->Read(std::span<char>(&byte, 1)) == size_t{0});

  ch->Receive(js::Value(0.0), js::Value(*sealed));
  ch->Shut();
  std::string got;
  char buf[64];
  for (;;) {
    kst::Result<size_t> n = ch->Read(buf);
    Check(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  Check(got == plain);

  // What a hub connection over the channel reads of it.
  auto lines = std::make_shared<relay::Channel>(
      *w.relay, relay::DeviceInfo{"peer", "peer-host", "", true},
      std::string(kSid), keys);
  lines->Receive(js::Value(0.0), js::Value(*sealed));
  lines->Shut();
  kst::hubclient::LineReader reader(*lines, 64, 4096);
  for (int i = 0; i < 1000; ++i) {
    kst::Result<std::optional<kst::hubclient::Line>> line = reader.Next();
    if (!line || !*line) break;
  }
}

void TakeEnvelope(const js::Value& env) {
  const js::Value& kind = js::Get(env, "k");
  if (!kind.IsString()) return;
  const js::Value& c = js::Get(env, "c");
  const relay::Keys keys = FixedKeys();
  // Arbitrary text opened as it stands: the decoding and the length checks.
  const double n = js::Number(js::Get(env, "n"));
  const uint64_t counter = n >= 0 && n < 1e18 ? static_cast<uint64_t>(n) : 0;
  (void)relay::Unseal(keys.rx, counter, js::Str(js::Get(env, "sid")),
                      js::Str(c));
  ThroughChannel(js::Str(c));
}

void TakeDevice(const js::Value& d) {
  const std::string pub = js::Str(js::Get(d, "pub"));
  (void)relay::Fingerprint(pub);
  kst::Result<relay::Keys> keys = TheWorld().device->StreamKeys(
      js::Str(js::Get(d, "id")), pub, js::Str(js::Get(d, "sid")));
  if (keys) Check(keys->rx != keys->tx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TheWorld();
  const relay::Keys keys = FixedKeys();
  (void)relay::Unseal(keys.rx, 0, kSid, text);

  kst::Result<js::Value> frame = js::Parse(text);
  if (!frame) {
    ThroughChannel(text);
    return 0;
  }
  const js::Value& t = js::Get(*frame, "t");
  if (!t.IsString()) return 0;
  if (t.AsString() == "here") {
    for (const js::Value& d : js::Arr(js::Get(*frame, "devices"))) {
      TakeDevice(d);
    }
  } else if (t.AsString() == "hi") {
    TakeDevice(js::Get(*frame, "device"));
  } else if (t.AsString() == "from") {
    const js::Value& d = js::Get(*frame, "d");
    if (!d.IsString()) return 0;
    kst::Result<js::Value> env = js::Parse(d.AsString());
    if (env) TakeEnvelope(*env);
  }
  return 0;
}
