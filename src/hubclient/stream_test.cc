#include "hubclient/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit/line_server.h"
#include "testkit/testkit.h"

namespace kst::hubclient {
namespace {

// Who is at the other end of a socket is read in one place, and the
// stream's process is what it reads: the uid and pid of the listener
// that was dialled (here this process); a descriptor that is no socket
// tells nothing, as an error and as no process.
TEST(PeerCredTest, TheListenersUidAndPidAreReadInOnePlace) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("peer.sock");
  testkit::LineServer server(path);
  Result<std::unique_ptr<UnixStream>> stream = Dial(path);
  ASSERT_TRUE(stream) << stream.error().message();
  const Result<PeerCred> peer = PeerCredOf((*stream)->fd());
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->uid, geteuid());
  EXPECT_EQ(peer->pid, getpid());
  EXPECT_EQ((*stream)->PeerPid(), getpid());

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[1]);
  const Result<PeerCred> none = PeerCredOf(ends[0]);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "peer credentials: Socket operation on non-socket");
  ASSERT_NE(none.error().Find<SystemError>(), nullptr);
  EXPECT_EQ(none.error().Find<SystemError>()->err, ENOTSOCK);
  const UnixStream piped(ends[0]);  // closes it
  EXPECT_EQ(piped.PeerPid(), -1);
}

}  // namespace
}  // namespace kst::hubclient
