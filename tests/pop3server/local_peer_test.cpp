// The Unix user of a loopback client, found by its socket: rows read alone, and real
// connections from this process and from a child running as another user.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/text.h"
#include "pop3server/local_peer.h"

namespace korvant {
namespace {

TcpEnd V4(const char* dotted, uint16_t port) {
  TcpEnd end;
  in_addr address{};
  ::inet_pton(AF_INET, dotted, &address);
  end.words[0] = address.s_addr;
  end.port = port;
  return end;
}

// Each case passes the client as the local end and the server as the remote end. Only a row that
// is in state 01, names both ends in that order, and has a number in the uid field yields that
// uid.
TEST(SocketOwnerInRow, OnlyTheEstablishedRowWithBothEndsGivesItsUser) {
  const TcpEnd client = V4("127.0.0.1", 0xA1B2);
  const TcpEnd server = V4("127.0.0.1", 1110);
  const std::string clientText = client.ProcText(), serverText = server.ProcText();
  // Holds the columns after the state, with 1000 in the uid field; the matching rows expect 1000.
  const std::string tail = " 00000000:00000000 00:00000000 00000000  1000        0 51234 1 0000000000000000 20 4 30 10 -1";
  const struct {
    const char* name;
    std::string row;
    std::optional<uint32_t> uid;
  } rows[] = {
      {"the client's row", "   3: " + clientText + " " + serverText + " 01" + tail, 1000u},
      {"lower-case hex", "   3: " + LowerCase(clientText) + " " + LowerCase(serverText) + " 01" + tail, 1000u},
      {"the server's own row", "   4: " + serverText + " " + clientText + " 01" + tail, std::nullopt},
      {"closed (TIME_WAIT)", "   3: " + clientText + " " + serverText + " 06" + tail, std::nullopt},
      {"another client port", "   3: " + V4("127.0.0.1", 0xA1B3).ProcText() + " " + serverText + " 01" + tail,
       std::nullopt},
      {"the heading", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       std::nullopt},
      {"cut short", "   3: " + clientText + " " + serverText + " 01 00000000:00000000", std::nullopt},
      {"no number as uid", "   3: " + clientText + " " + serverText + " 01 00000000:00000000 00:00000000 00000000 x 0 1",
       std::nullopt},
  };
  // The streamed name says which case failed.
  for (const auto& row : rows) EXPECT_EQ(SocketOwnerInRow(row.row, client, server), row.uid) << row.name;
  EXPECT_EQ(V4("127.0.0.1", 3333).ProcText(), "0100007F:0D05");
}

// A listening socket on loopback and the connection it accepts.
class Listener {
 public:
  // Binds to port 0 so the kernel chooses a free port, and getsockname reads that port back.
  // Because && stops at the first failing step, ok_ is false if any step fails, and port_ then
  // stays 0 from the zeroed address.
  explicit Listener(int family) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_any;  // both kinds: an IPv4 client arrives as ::ffff:127.0.0.1
      length = sizeof *in6;
    }
    // The backlog of 4 is enough here, since each test connects only one client before accepting
    // it.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Listener() {
    if (accepted_ >= 0) ::close(accepted_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }
  // The accepted descriptor is kept so that the destructor closes it along with the listening one.
  int Accept() { return accepted_ = ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  int accepted_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// Returns -1 and closes the socket when connect fails, so callers only need to check for a
// negative result.
int ConnectTo127(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ClientSocketOwner, AClientOfThisProcessIsItsUserAndOneThatLeftIsNobodys) {
  // The IPv6 pass checks that an IPv4 client is still found when its address arrives mapped into
  // IPv6.
  for (const int family : {AF_INET, AF_INET6}) {
    Listener listener(family);
    if (!listener.Ok()) {
      EXPECT_EQ(family, AF_INET6) << "no IPv4 listener on loopback";
      continue;  // a machine without IPv6
    }
    const int client = ConnectTo127(listener.Port());
    ASSERT_GE(client, 0);
    const int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(ClientSocketOwner(accepted), OwnUser()) << (family == AF_INET ? "IPv4" : "IPv4 through IPv6");
    ::close(client);  // its row lingers, no longer established
    char byte = 0;
    // Waiting for end-of-stream makes sure the client's close has reached this side before the
    // lookup. After that the row is no longer established, so no owner is found.
    EXPECT_EQ(::read(accepted, &byte, 1), 0);
    EXPECT_EQ(ClientSocketOwner(accepted), std::nullopt);
  }
}

// Another user connects from a child process: its uid is the one found.
TEST(ClientSocketOwner, AClientOfAnotherUserIsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  constexpr uid_t kOther = 65534;
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.Ok());
  // The pipe holds the child's connection open: the child blocks reading done[0] until the parent
  // closes done[1].
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[1]);
    // setgid must come before setuid, because once the uid is dropped the group can no longer be
    // changed. Exit codes 2 and 3 tell these failures apart from a clean 0.
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
    const int fd = ConnectTo127(listener.Port());
    char byte = 0;
    [[maybe_unused]] const ssize_t ended = ::read(done[0], &byte, 1);  // stays connected until the parent is done
    ::_exit(fd >= 0 ? 0 : 3);
  }
  ::close(done[0]);
  const int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);
  // The check runs while the child is still blocked on the pipe, so its connection is still
  // established.
  EXPECT_EQ(ClientSocketOwner(accepted), kOther);
  EXPECT_NE(UnixUserText(kOther), "Unix user 65534");  // "nobody" has a name
  ::close(done[1]);
  int status = 0;
  // Waiting reaps the child and gets its exit status, so a failed setuid or connect shows up in
  // the test.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace korvant
