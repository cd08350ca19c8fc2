/*
 * Finds which uid owns the client end of a loopback connection. Both ends come from getsockname
 * and getpeername and are turned into TcpEnd, whose ProcText matches the kernel's hexadecimal
 * form. The IPv4 or IPv6 table is then scanned for an established row whose local end is the
 * client and whose remote end is the server, and that row's uid column is parsed. OwnUser and
 * UnixUserText give the process's effective uid and a readable name for a uid.
 */
#include "pop3server/local_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/text.h"

namespace korvant {

namespace {
// The columns of a row: "sl local_address rem_address st ... uid ...".
constexpr size_t kLocalColumn = 1;
constexpr size_t kRemoteColumn = 2;
constexpr size_t kStateColumn = 3;
constexpr size_t kUidColumn = 7;
// Only an open connection counts: a closed one's lingering row (TIME_WAIT) names uid 0.
constexpr std::string_view kEstablished = "01";

// Splits at runs of spaces and tabs and skips leading blanks, so "  0: 0100007F:0D05 ..." gives
// "0:" as column 0.
std::vector<std::string_view> Columns(std::string_view row) {
  std::vector<std::string_view> columns;
  size_t at = 0;
  while (at < row.size()) {
    const size_t start = row.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    // find_first_of gives npos for the last column; min clamps it to the row's end.
    const size_t end = std::min(row.find_first_of(" \t", start), row.size());
    columns.push_back(row.substr(start, end - start));
    at = end;
  }
  return columns;
}

std::optional<TcpEnd> EndOf(const sockaddr_storage& address) {
  TcpEnd end;
  if (address.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    // s_addr is kept in network byte order and stored as a raw word, which gives the memory-order
    // word the kernel prints.
    end.words[0] = in.sin_addr.s_addr;
    end.port = ntohs(in.sin_port);
    return end;
  }
  // Any family other than IPv4 or IPv6 has no table row to find.
  if (address.ss_family != AF_INET6) return std::nullopt;
  sockaddr_in6 in6{};
  std::memcpy(&in6, &address, sizeof in6);
  end.port = ntohs(in6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    // A v4-mapped address becomes a plain IPv4 end (ipv6 stays false), so the lookup uses
    // /proc/net/tcp.
    std::memcpy(&end.words[0], in6.sin6_addr.s6_addr + 12, 4);
    return end;
  }
  end.ipv6 = true;
  std::memcpy(end.words.data(), in6.sin6_addr.s6_addr, 16);
  return end;
}

std::optional<TcpEnd> EndOfSocket(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (name(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return EndOf(address);
}
}  // namespace

std::string TcpEnd::ProcText() const {
  char text[48];
  if (!ipv6) {
    // Port 3333 prints as "0D05"; the address word prints as the machine's integer view of its
    // bytes.
    std::snprintf(text, sizeof text, "%08X:%04X", words[0], port);
  } else {
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], port);
  }
  return text;
}

std::optional<uint32_t> SocketOwnerInRow(std::string_view row, const TcpEnd& local, const TcpEnd& remote) {
  const std::vector<std::string_view> columns = Columns(row);
  // The size check comes before any indexing; only rows in state "01" can match.
  if (columns.size() <= kUidColumn || columns[kStateColumn] != kEstablished) return std::nullopt;
  // The hexadecimal is compared without regard to letter case.
  if (!EqualsCaseless(columns[kLocalColumn], local.ProcText()) || !EqualsCaseless(columns[kRemoteColumn], remote.ProcText()))
    return std::nullopt;
  uint32_t uid = 0;
  const std::string_view text = columns[kUidColumn];
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The whole column must be digits that fit a uint32; anything else, such as a trailing character
  // or an overflow, gives no uid.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

std::optional<uint32_t> ClientSocketOwner(int fd) {
  const std::optional<TcpEnd> server = EndOfSocket(fd, ::getsockname);
  const std::optional<TcpEnd> client = EndOfSocket(fd, ::getpeername);
  // A mismatch is possible when only one end is v4-mapped; no single table would hold that row.
  if (!server || !client || server->ipv6 != client->ipv6) return std::nullopt;
  std::ifstream table(client->ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  for (std::string row; std::getline(table, row);) {
    // The client is passed as the local end because the wanted row is the client's own socket.
    if (const std::optional<uint32_t> uid = SocketOwnerInRow(row, *client, *server)) return uid;
  }
  return std::nullopt;
}

uint32_t OwnUser() { return static_cast<uint32_t>(::geteuid()); }

std::string UnixUserText(uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  // If the lookup fails or finds no entry, the numeric uid is used instead.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return "Unix user " + std::string(found->pw_name);
  return "Unix user " + std::to_string(uid);
}

}  // namespace korvant
