/*
 * Dials a WebSocket server and then moves framed messages over the stream. DialHeader checks the
 * URL and headers before it connects, and hands out a Conn once the handshake is answered.
 * Outgoing frames are built by Frame and written under the write turn of BeginWrite and EndWrite,
 * which WriteText, Close and the replies sent from inside ReadText share. ReadText parses frames
 * in a loop, joining data frames into one message and handling control frames on the way.
 */
#include "ws/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/announced_read.h"

namespace kst::ws {
namespace {

constexpr uint8_t kText = 1;
constexpr uint8_t kClose = 8;
constexpr uint8_t kPing = 9;
constexpr uint8_t kPong = 10;

// How long Close waits for the write lock and then for its close frame.
constexpr auto kCloseWait = std::chrono::seconds(1);

// XORs data[i] with key[i % 4], eight bytes at a time where it can.
void Mask(char* data, size_t n, const unsigned char key[4]) {
  // The key is laid out twice in memory order, and the data is loaded by memcpy too, so the result
  // is the same on either byte order.
  uint64_t wide = 0;
  for (int i = 0; i < 8; ++i) {
    reinterpret_cast<unsigned char*>(&wide)[i] = key[i % 4];
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  // The wide loop stops at a multiple of 8, so key[i % 4] goes on in phase for the up to 7 bytes
  // left.
  for (; i < n; ++i) data[i] ^= static_cast<char>(key[i % 4]);
}

uint64_t BigEndian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// One frame with FIN set, masked with a fresh key from the secure random
// source.
Result<std::string> Frame(uint8_t opcode, std::string_view payload) {
  unsigned char key[4];
  if (RAND_bytes(key, sizeof key) != 1)
    return Fail("secure random source failed");
  std::string frame;
  // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of key.
  frame.reserve(14 + payload.size());
  frame += static_cast<char>(0x80 | opcode);
  uint64_t n = payload.size();
  // The shortest length form that fits is used: 125 sits in the second byte itself, 126 to 65535
  // take two more bytes, and 65536 takes eight.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8)
      frame += static_cast<char>(n >> shift);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>(n >> shift);
  }
  frame.append(reinterpret_cast<const char*>(key), sizeof key);
  size_t start = frame.size();
  frame += payload;
  Mask(frame.data() + start, payload.size(), key);
  return frame;
}

}  // namespace

Conn::~Conn() = default;

// The frame is built before the turn is taken, so a failed key holds up no other writer and sends
// nothing.
Status Conn::Write(uint8_t opcode, std::string_view payload) {
  auto frame = Frame(opcode, payload);
  if (!frame) return std::unexpected(frame.error());
  BeginWrite();
  auto ok = stream_->Write(*frame);
  EndWrite();
  return ok;
}

bool Conn::BeginWrite(Clock::time_point deadline) {
  task::MutexLock lock(&mu_);
  while (writing_) {
    // A wait that times out just as the turn comes free still takes it; only a timeout with the
    // turn still held gives up.
    if (!turn_free_.WaitUntil(&mu_, deadline) && writing_) {
      return false;
    }
  }
  writing_ = true;
  return true;
}

void Conn::EndWrite() {
  {
    task::MutexLock lock(&mu_);
    writing_ = false;
  }
  turn_free_.Signal();
}

Status Conn::WriteText(std::string_view text) { return Write(kText, text); }

Status Conn::ReadRest(std::span<char> out) {
  auto ok = reader_.ReadFull(out);
  // The frame has begun here, so an end of input is a truncation and must not look like the plain
  // "EOF" between frames.
  if (!ok && ok.error().message() == "EOF") return Fail("unexpected EOF");
  return ok;
}

Status Conn::ReadPayload(std::string& into, uint64_t length) {
  // The callback can only return a bool, so the read's error is kept out here for the caller.
  Status read;
  ReadAnnounced(into, length, [&](std::span<char> room) {
    read = ReadRest(room);
    return read.has_value();
  });
  return read;
}

Result<std::string> Conn::ReadText() {
  std::string message;
  for (;;) {
    unsigned char head[14];
    auto bytes = [&](size_t from, size_t n) {
      return std::span<char>(reinterpret_cast<char*>(head) + from, n);
    };
    // This read bypasses ReadRest so that an end of input before a frame keeps its "EOF" text,
    // even between the fragments of a message.
    if (auto ok = reader_.ReadFull(bytes(0, 2)); !ok) {
      return std::unexpected(ok.error());
    }
    bool fin = head[0] & 0x80;
    uint8_t opcode = head[0] & 0x0f;
    bool masked = head[1] & 0x80;
    uint64_t length = head[1] & 0x7f;
    size_t at = 2;
    if (length >= 126) {
      size_t width = length == 126 ? 2 : 8;
      if (auto ok = ReadRest(bytes(at, width)); !ok)
        return std::unexpected(ok.error());
      length = BigEndian(head + at, static_cast<int>(width));
      at += width;
    }
    const unsigned char* key = nullptr;
    if (masked) {
      if (auto ok = ReadRest(bytes(at, 4)); !ok)
        return std::unexpected(ok.error());
      key = head + at;
    }

    bool control = opcode == kClose || opcode == kPing || opcode == kPong;
    // A message is bounded as a whole, not only frame by frame: a peer
    // must not grow one without end through continuation frames.
    if (length > max_message_ ||
        (!control && message.size() + length > max_message_)) {
      return std::unexpected(Error("websocket message too large",
                                   std::make_shared<TooLargeDetail>()));
    }

    if (!control) {
      // Each frame's key starts over at its own first byte, so unmasking begins where this frame
      // was appended, not at the start of the message.
      size_t start = message.size();
      if (auto ok = ReadPayload(message, length); !ok) {
        return std::unexpected(ok.error());
      }
      if (key != nullptr) Mask(message.data() + start, length, key);
      if (fin) return message;
      continue;
    }

    std::string payload;
    if (auto ok = ReadPayload(payload, length); !ok) {
      return std::unexpected(ok.error());
    }
    if (key != nullptr) Mask(payload.data(), payload.size(), key);
    if (opcode == kPing) {
      (void)Write(kPong, payload);
    } else if (opcode == kClose) {
      int code = 1005;
      std::string reason;
      // The code is the first two bytes, high one first: 03 e8 gives 1000. A payload of 0 or 1
      // bytes leaves 1005 and an empty reason.
      if (payload.size() >= 2) {
        code = static_cast<int>(BigEndian(
            reinterpret_cast<const unsigned char*>(payload.data()), 2));
        reason = payload.substr(2);
      }
      (void)Write(kClose, std::string_view(payload).substr(0, 2));
      return std::unexpected(MakeCloseError(code, std::move(reason)));
    }
  }
}

Status Conn::Close() {
  auto frame = Frame(kClose, {});
  // Without the turn the frame is skipped but the stream is still closed, and EndWrite must not
  // run, as the turn belongs to another writer.
  bool turn = BeginWrite(Clock::now() + kCloseWait);
  bool sent = turn && frame &&
              stream_->Write(*frame, Clock::now() + kCloseWait).has_value();
  // The TLS close alert may only go out while no frame is half written.
  auto closed = stream_->Close(/*notify=*/sent);
  if (turn) EndWrite();
  return closed;
}

Result<std::unique_ptr<Conn>> Dial(std::string_view url,
                                   std::string_view origin,
                                   std::chrono::milliseconds limit,
                                   const DialOptions& options) {
  Headers headers;
  if (!origin.empty()) headers["Origin"] = {std::string(origin)};
  return DialHeader(url, headers, limit, options);
}

Result<std::unique_ptr<Conn>> DialHeader(std::string_view url,
                                         const Headers& headers,
                                         std::chrono::milliseconds limit,
                                         const DialOptions& options) {
  auto ep = ParseUrl(url);
  if (!ep) return std::unexpected(ep.error());
  auto key = NewKey();
  if (!key) return std::unexpected(key.error());
  auto request = HandshakeRequest(*ep, *key, headers);
  if (!request) return std::unexpected(request.error());

  // One deadline is shared by the connect, the request and the response, so time spent in one step
  // is taken from the next.
  Clock::time_point deadline = Clock::now() + limit;
  auto stream = Stream::Open(*ep, deadline, options.extra_roots_pem);
  if (!stream) return std::unexpected(stream.error());
  std::unique_ptr<Conn> conn(new Conn(std::move(*stream)));
  // A caller can lower the bound but not raise it above kMaxMessage.
  conn->max_message_ = std::min(options.max_message, kMaxMessage);
  if (auto ok = conn->stream_->Write(*request, deadline); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = ReadHandshakeResponse(conn->reader_, *key, deadline); !ok) {
    return std::unexpected(ok.error());
  }
  return conn;
}

}  // namespace kst::ws
