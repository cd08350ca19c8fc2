// Which Unix user a loopback client is. Every program on this computer can connect from
// 127.0.0.1, so the address tells the owner's mail program from another user's guesser no
// better than it tells two computers behind one router apart; the socket's owner does. The
// kernel lists every TCP socket with the user that opened it in /proc/net/tcp (IPv6:
// tcp6); the client's is the row whose local end is our peer and whose remote end is us.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvant {

// One end of a TCP connection as /proc/net/tcp and tcp6 write it: the address as the words
// of its bytes in memory order (one for IPv4, four for IPv6), in hexadecimal, then the port.
struct TcpEnd {
  bool ipv6 = false;
  std::array<uint32_t, 4> words{};  // IPv4: words[0] only
  uint16_t port = 0;                // host order

  // "0100007F:0D05" for 127.0.0.1:3333 on a little-endian machine.
  std::string ProcText() const;
};

// The owner's uid of the established socket a row of /proc/net/tcp or tcp6 describes, when its
// local end is `local` and its remote end `remote`; nothing for any other row.
std::optional<uint32_t> SocketOwnerInRow(std::string_view row, const TcpEnd& local, const TcpEnd& remote);

// The Unix user whose socket is the client end of the connection `fd` accepted; nothing
// when no row is found (the client has gone, or /proc cannot be read). An IPv4 client seen
// through an IPv6 socket (::ffff:a.b.c.d) is looked up among the IPv4 sockets.
std::optional<uint32_t> ClientSocketOwner(int fd);

// The user KORVANT runs as.
uint32_t OwnUser();

// "Unix user NAME", or "Unix user 1234" for a uid without a name.
std::string UnixUserText(uint32_t uid);

}  // namespace korvant
