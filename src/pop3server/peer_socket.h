// Line I/O on one accepted connection of the local server, on the connection's thread,
// in the clear or, after StartTls, through TLS. Any thread may end a blocked read, write
// or wait with Interrupt (a socket shutdown).
#pragma once

#include <memory>
#include <string>
#include <string_view>

class QSslConfiguration;
class QSslSocket;

namespace korvant {

class PeerSocket {
 public:
  static constexpr size_t kMaxLineLength = 512;
  static constexpr int kReadTimeoutMs = 5000;

  // Takes a connected socket; the caller keeps ownership of the descriptor.
  explicit PeerSocket(int fd);
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // Negotiates TLS as the server (after STLS). Bytes the client sent before the
  // negotiation are dropped: they were not protected. False when the negotiation fails;
  // the connection is of no further use then.
  bool StartTls(const QSslConfiguration& configuration, int timeoutMs);
  bool Secured() const { return tls_ != nullptr; }
  // Why StartTls failed, for the log.
  const std::string& TlsError() const { return tlsError_; }

  enum class ReadStatus { Line, TimedOut, TooLong, Closed };

  // One line up to LF, a CR before the LF removed. A line longer than kMaxLineLength is
  // read to its end and discarded (TooLong), so memory stays bounded whatever the peer
  // sends. Bytes after the line stay buffered for the next call.
  ReadStatus ReadLine(std::string& line, int timeoutMs = kReadTimeoutMs);

  // The text followed by CR LF, all of it; false when the connection failed.
  bool WriteLine(std::string_view text);
  // The bytes as they are, all of them; false when the connection failed or the peer took
  // nothing for longer than the stall limit.
  bool Write(std::string_view bytes);
  // How long a write may wait for a peer that reads nothing; negative: for ever.
  void SetStallLimit(int milliseconds) { stallLimitMs_ = milliseconds; }

  // True when the connection is broken (reset by the peer, or shut down here): nothing
  // sent now could arrive. A peer that only closed its sending side is not broken.
  bool ConnectionBroken() const;

  // Waits, but returns false at once when the peer closes or the socket is shut down.
  bool WaitUnlessClosed(int milliseconds);

  // The peer's IPv4 address as dotted text; empty when it cannot be learned.
  std::string PeerAddress() const;

  // Ends every blocked call on `fd` from another thread; the descriptor stays open.
  static void Interrupt(int fd);

  // True when the peer of `fd` has closed its side (or the connection failed); no data is read.
  static bool PeerHasLeft(int fd);

 private:
  enum class Taken { None, Line, TooLong };
  Taken TakeLine(std::string& line);
  enum class Received { Data, TimedOut, Closed };
  Received Receive(int timeoutMs);
  bool WriteTls(std::string_view bytes);

  int fd_;
  std::string pending_;
  bool discarding_ = false;  // inside a line that is already too long
  bool closed_ = false;
  int stallLimitMs_ = -1;
  std::unique_ptr<QSslSocket> tls_;  // on a copy of fd_, which it closes itself
  std::string tlsError_;
};

}  // namespace korvant
