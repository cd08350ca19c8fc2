#include "fake_imap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "base/text.h"

namespace korvant::testing {

FakeImapServer::FakeImapServer(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listenFd_, 8);
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { AcceptLoop(); });
}

FakeImapServer::~FakeImapServer() {
  stopping_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::vector<std::string> FakeImapServer::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool FakeImapServer::Send(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FakeImapServer::SendRepeated(int fd, char byte, size_t count) {
  const std::string chunk(size_t{1} << 20, byte);
  for (size_t left = count; left > 0;) {
    const size_t now = std::min(left, chunk.size());
    if (!Send(fd, chunk.substr(0, now))) return false;
    left -= now;
  }
  return true;
}

void FakeImapServer::AcceptLoop() {
  while (!stopping_) {
    pollfd listening{listenFd_, POLLIN, 0};
    if (::poll(&listening, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Serve(fd);
    ::close(fd);
  }
}

void FakeImapServer::Serve(int fd) {
  std::string pending;
  auto readLine = [&]() -> std::optional<std::string> {
    for (;;) {
      const size_t lf = pending.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (stopping_) return std::nullopt;
      pollfd client{fd, POLLIN, 0};
      if (::poll(&client, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      pending.append(chunk, static_cast<size_t>(n));
    }
  };
  if (!Send(fd, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] fake server ready\r\n")) return;
  while (auto line = readLine()) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(*line);
    }
    const size_t blank = line->find(' ');
    if (blank == std::string::npos) continue;  // DONE, or a SASL line
    const std::string tag = line->substr(0, blank);
    if (!Answer(fd, tag, line->substr(blank + 1))) return;
    if (UpperCase(line->substr(blank + 1)) == "IDLE") {
      if (!readLine()) return;  // DONE
      if (!Send(fd, tag + " OK idle done\r\n")) return;
    }
  }
}

bool FakeImapServer::Answer(int fd, const std::string& tag, const std::string& command) {
  const std::string upper = UpperCase(command);
  const auto ok = [&](const std::string& text = "done") { return Send(fd, tag + " OK " + text + "\r\n"); };
  if (upper.starts_with("AUTHENTICATE")) return ok("[CAPABILITY " + script_.capabilities + "] logged in");
  if (upper.starts_with("LIST"))
    return Send(fd, "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Junk) \"/\" Junk\r\n") && ok();
  if (upper.starts_with("SELECT") || upper.starts_with("EXAMINE")) {
    return Send(fd, "* " + std::to_string(script_.exists) + " EXISTS\r\n* OK [UIDVALIDITY " +
                        std::to_string(script_.uidValidity) + "] ok\r\n* OK [UIDNEXT " + std::to_string(script_.uidNext) +
                        "] ok\r\n* OK [PERMANENTFLAGS (\\Deleted \\*)] ok\r\n") &&
           ok("[READ-WRITE] selected");
  }
  if (upper.starts_with("STATUS"))
    return Send(fd, "* STATUS Junk (UIDNEXT 1 UIDVALIDITY 9 MESSAGES 0)\r\n") && ok();
  if (upper.starts_with("UID FETCH") && upper.find("BODY.PEEK") != std::string::npos) {
    if (script_.sendTexts) {
      script_.sendTexts(*this, fd);
    } else if (!Send(fd, "* 1 FETCH (UID 1 FLAGS () RFC822.SIZE 31 BODY[]<0> {31}\r\nSubject: x\r\nX-Test-Level: 2\r\n\r\n)\r\n")) {
      return false;
    }
    return ok();
  }
  if (upper.starts_with("UID FETCH")) {
    if (script_.sendListing) script_.sendListing(*this, fd);
    else if (!Send(fd, "* 1 FETCH (UID 1 FLAGS () INTERNALDATE \"01-Jan-2026 00:00:00 +0000\" RFC822.SIZE 30)\r\n")) return false;
    return ok();
  }
  if (upper.starts_with("UID MOVE")) return Send(fd, "* OK [COPYUID 9 1 1]\r\n* 1 EXPUNGE\r\n") && ok();
  if (upper.starts_with("IDLE")) return Send(fd, "+ idling\r\n");
  if (upper.starts_with("LOGOUT")) return Send(fd, "* BYE bye\r\n") && ok();
  return ok();
}

}  // namespace korvant::testing
