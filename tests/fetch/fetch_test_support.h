// Shared pieces of the fetch tests: the Qt application, waiting with an event loop, a
// scripted fake POP3 server and a throw-away Dovecot server (start-dovecot.sh).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fetch/mail_fetcher_pop3.h"
#include "temp_folder.h"

class QThread;

namespace korvant::testing {

// Spins the Qt event loop until `done` holds or the time is up.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts `thread` and serves the event loop until it has ended: its callbacks wait for
// this thread, so nothing may block here before the end. A run longer than `expected`
// is a test failure.
void RunToEnd(QThread& thread, std::chrono::milliseconds expected = std::chrono::seconds(30));

// What one fetch handed on, reported (without the time stamp) and gave as sign-in notices.
struct FetchRun {
  std::vector<std::string> handed;
  std::vector<std::string> reports;
  std::vector<std::string> notices;
};

// A fetch thread for the user alice at 127.0.0.1:`port` that starts at once and records
// into `run`; the test adds the log-in and security before RunToEnd.
std::unique_ptr<TMailFetcherPOP3> RecordingFetcher(int port, FetchRun& run);

// The lines, each ended by a line feed.
std::string Joined(const std::vector<std::string>& lines);
size_t Occurrences(const std::string& text, const std::string& part);

// A TCP port on 127.0.0.1 that nothing listens on right now, within [first, last].
int FreePort(int first = 20000, int last = 60000);

// The bytes a POP3 server sends for one message: "+OK", the dot-stuffed lines, ".".
std::string RetrReply(const std::vector<std::string>& lines);

// A POP3 server driven by a script, one connection at a time, on its own thread.
// Replies to RETR n come from `retr` (raw bytes, sent as they stand); a reply text
// "<CLOSE>" in them closes the connection at that point and "<STALL>" stops answering.
struct FakeMailbox {
  std::string greeting = "+OK fake POP3 ready <1896.697170952@dbc.mtview.ca.us>";
  std::string user = "mrose";
  std::string password = "tanstaaf";
  bool acceptApop = true;
  std::string statReply;  // empty: "+OK <count> 0"
  std::map<int, std::string> retr;
  std::map<int, std::string> deleReply;  // default "+OK"
  std::map<int, std::string> uidl;       // unique ids; empty: UIDL is refused
  int sendChunk = 0;                     // >0: replies go out this many bytes at a time, with pauses
  std::string stlsReply = "-ERR unknown command";  // raw lines after STLS, CR LF included when set otherwise
};

// A listening socket on 127.0.0.1 at a port the kernel picks, and a thread that hands each
// connection to `serve`, one at a time, until destroyed. Declare it last in a class whose
// members `serve` uses, so it stops before they go.
class LoopbackServerThread {
 public:
  explicit LoopbackServerThread(std::function<void(int fd)> serve);
  ~LoopbackServerThread();

  int Port() const { return port_; }
  const std::atomic<bool>& Stopping() const { return stopping_; }

 private:
  void AcceptLoop();

  std::function<void(int fd)> serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One line from a peer, without its CR LF; the bytes after it stay in `pending`. Nothing
// once the peer has gone or `stopping` is set.
std::optional<std::string> ReadLineFrom(int fd, std::string& pending, const std::atomic<bool>& stopping);

class FakePop3Server {
 public:
  explicit FakePop3Server(FakeMailbox mailbox);

  int Port() const { return listener_.Port(); }
  // Every command line received, in order, with "--" between connections.
  std::vector<std::string> Commands() const;
  // Messages removed by a QUIT that followed their DELE.
  std::set<int> Removed() const;

 private:
  void Serve(int fd);
  void Record(const std::string& command);

  FakeMailbox mailbox_;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::set<int> removed_;
  LoopbackServerThread listener_{[this](int fd) { Serve(fd); }};
};

// A Dovecot POP3 server on 127.0.0.1 in a temporary folder. Available() is false when
// Dovecot or root rights are missing; tests then skip.
class DovecotServer {
 public:
  struct Options {
    bool apop = true;
    std::string user = "alice";
    std::string password = "wonderland";
    // Both set: "ssl = required", STLS on Port() and TLS from the first byte on TlsPort().
    std::string tlsCertificate{};
    std::string tlsKey{};
    // Not empty: SASL XOAUTH2/OAUTHBEARER through the oauth2 password database, which asks this
    // RFC 7662 introspection address; `oauth2Mechanisms` chooses what CAPA offers.
    std::string oauth2Url{};
    std::string oauth2Mechanisms = "xoauth2 oauthbearer";
    // Where the ports are picked; the account tools accept 1..4096 only.
    int firstPort = 20000;
    int lastPort = 60000;
    // IMAP as well, on ImapPort(): IDLE, Junk and Trash by SPECIAL-USE; `imapFolders`
    // "junk-email" names them "Junk Email" and "Deleted Items" without SPECIAL-USE;
    // `imapCapability` replaces what Dovecot announces after the log-in.
    bool imap = false;
    std::string imapFolders{};
    std::string imapCapability{};
    // More users, "name:password", each with a mailbox of its own.
    std::vector<std::string> moreUsers{};
  };
  DovecotServer() : DovecotServer(Options{}) {}
  explicit DovecotServer(Options options);
  ~DovecotServer();

  static bool Available();
  bool Running() const { return running_; }
  int Port() const { return port_; }
  int TlsPort() const { return tlsPort_; }
  int ImapPort() const { return imapPort_; }
  const Options& Account() const { return options_; }
  // Puts messages (lines, sent with CR LF) into the mailbox, in this order.
  void Deliver(const std::vector<std::vector<std::string>>& messages);
  // The same into a folder by its Maildir++ name without the dot ("Junk"); "" is INBOX.
  void DeliverTo(const std::string& folder, const std::vector<std::vector<std::string>>& messages);
  // The texts of a folder's messages (flagged \Deleted ones too), in name order.
  std::vector<std::string> FolderTexts(const std::string& folder) const;
  // The same for another user's mailbox.
  std::vector<std::string> UserFolderTexts(const std::string& user, const std::string& folder) const;
  // Gives a folder ("INBOX", "Junk") a new UIDVALIDITY through doveadm.
  void SetUidValidity(const std::string& folder, uint32_t value);
  // Stops the server and starts it again on the same ports; false when it did not come back.
  bool Restart();
  int MessageCount() const;
  // The texts of the messages still in the mailbox, in name order.
  std::vector<std::string> MessageTexts() const;
  std::string Log() const;

 private:
  std::string Script(const std::string& arguments, int* status = nullptr) const;

  Options options_;
  std::filesystem::path dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  int imapPort_ = 0;
  bool running_ = false;
};

// A throw-away certificate authority and server certificates (make-test-certs.sh), made
// once per test program and removed at its end: File("ca.pem"), "loopback" (for 127.0.0.1), "poptest" (for the
// name pop.test only), "other-ca.pem" (an authority that signed neither).
class TestCertificates {
 public:
  static bool Available();
  // Empty when they could not be made.
  static const TestCertificates& Get();
  bool Made() const { return made_; }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

 private:
  TestCertificates();
  ~TestCertificates();
  std::filesystem::path dir_;
  bool made_ = false;
};

using TempDir = TempFolder;

}  // namespace korvant::testing
