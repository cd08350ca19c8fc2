// Real peers on loopback for the network look-ups: a dnsmasq name server with given
// records, name servers that never answer or answer garbage, and a tiny HTTP server.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter/spam_filter.h"

extern char** environ;

namespace korvant::testing {

inline constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

inline int BoundSocket(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port free for both UDP and TCP on 127.0.0.1 at the time of asking.
inline int FreeDnsPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int udp = BoundSocket(SOCK_DGRAM, 0);
    if (udp < 0) continue;
    const int port = PortOf(udp);
    const int tcp = BoundSocket(SOCK_STREAM, port);
    ::close(udp);
    if (tcp >= 0) {
      ::close(tcp);
      return port;
    }
  }
  return -1;
}

// A TCP connection to 127.0.0.1 at `port`; -1 when none could be made.
inline int ConnectedLoopbackSocket(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

inline bool TcpPortOpen(int port) {
  const int fd = ConnectedLoopbackSocket(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// dnsmasq in the foreground on 127.0.0.1 at a free port, answering only from the records
// given ("--mx-host=...", "--host-record=...", "--address=..."). Names under .test that it
// does not know get NXDOMAIN; every query is logged.
class Dnsmasq {
 public:
  static bool Available() { return ::access(kDnsmasq, X_OK) == 0; }

  explicit Dnsmasq(const std::vector<std::string>& records) {
    port_ = FreeDnsPort();
    folder_ = std::filesystem::temp_directory_path() /
              ("korvant-dns-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::create_directories(folder_);
    std::vector<std::string> args = {kDnsmasq,
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--pid-file=" + (folder_ / "dnsmasq.pid").string(),
                                     "--log-facility=" + LogPath(),
                                     "--log-queries",
                                     "--local=/test/",
                                     "--local-ttl=60"};
    // Without --user dnsmasq would switch to "nobody"; stay who we are.
    if (const passwd* user = ::getpwuid(::geteuid())) args.push_back(std::string("--user=") + user->pw_name);
    if (const group* grp = ::getgrgid(::getegid())) args.push_back(std::string("--group=") + grp->gr_name);
    args.insert(args.end(), records.begin(), records.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0 && !TcpPortOpen(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  bool Running() const { return pid_ > 0 && TcpPortOpen(port_); }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string LogPath() const { return (folder_ / "dnsmasq.log").string(); }
  std::string Log() const {
    std::ifstream in(LogPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool WasAsked(const std::string& name) const { return Log().find(" " + name + " from ") != std::string::npos; }

 private:
  int port_ = -1;
  pid_t pid_ = -1;
  std::filesystem::path folder_;
};

// A UDP socket that takes queries and never answers: every look-up must run into its
// time-out.
class SilentNameServer {
 public:
  SilentNameServer() : fd_(BoundSocket(SOCK_DGRAM, 0)) {}
  ~SilentNameServer() { ::close(fd_); }
  std::string Server() const { return "127.0.0.1:" + std::to_string(PortOf(fd_)); }

 private:
  int fd_;
};

// Answers every query at once with its own id and question, claiming records, followed
// by bytes that are no records at all.
class GarbageNameServer {
 public:
  GarbageNameServer() : fd_(BoundSocket(SOCK_DGRAM, 0)), thread_([this] { Serve(); }) {}
  ~GarbageNameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(PortOf(fd_)); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 12) continue;
      std::vector<unsigned char> reply(query, query + n);
      reply[2] = 0x81;  // a response, recursion desired
      reply[3] = 0x80;  // recursion available, no error
      reply[7] = 3;     // three answers ...
      for (int i = 0; i < 40; ++i) reply.push_back(static_cast<unsigned char>(0xC0 + i * 7));  // ... of junk
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One-thread HTTP server on loopback: records each request head and answers it with
// `respond` (the whole response bytes), or never answers while `hang` is set.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::function<std::string(const std::string& requestHead)> respond, bool hang = false)
      : respond_(std::move(respond)), hang_(hang), fd_(BoundSocket(SOCK_STREAM, 0)) {
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  static std::string Ok(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(PortOf(fd_)); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const std::string head = ReadHead(client);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      if (hang_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        const std::string response = respond_(head);
        for (size_t sent = 0; sent < response.size();) {
          const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      ::close(client);
    }
  }

  std::string ReadHead(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    return head;
  }

  std::function<std::string(const std::string&)> respond_;
  bool hang_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Online, yet every look-up goes to `dnsServers` and the blacklist zone is a made-up one
// below .test, so a test never asks a real list.
inline std::unique_ptr<TSpamFilter> OnlineFilter(const std::string& message, const std::string& dnsServers) {
  FilterSwitches switches;
  switches.EnableExternalBlacklist = true;
  auto filter = std::make_unique<TSpamFilter>(message, switches);
  filter->Network.Offline = false;
  filter->Network.DnsServers = dnsServers;
  filter->Network.Zones.SpamCop = "sc.test";
  return filter;
}

}  // namespace korvant::testing
