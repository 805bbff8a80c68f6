// The smallest C++ program the start-up benchmark holds kst against: it
// links the C++ standard library and nothing else. Without arguments it
// prints a line, as `kst --version` does; given a hub socket it first makes
// one request there and reads the reply, as a command with one round trip
// to the hub does.
//
//   startup_min [<hub socket>]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

namespace {

// Sends one request to the hub at `socket_path` and reads its reply line;
// false when anything fails.
bool RoundTrip(const char* socket_path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0) {
    close(fd);
    return false;
  }
  std::string_view request = "{\"id\":1,\"op\":\"status\"}\n";
  while (!request.empty()) {
    const ssize_t n = write(fd, request.data(), request.size());
    if (n <= 0) {
      close(fd);
      return false;
    }
    request.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buffer[4096];
  while (reply.find('\n') == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply.find("\"replyTo\":1") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !RoundTrip(argv[1])) {
    std::cerr << "startup_min: no reply from the hub at " << argv[1] << '\n';
    return 1;
  }
  std::cout << "0.0.0\n";
  return 0;
}
