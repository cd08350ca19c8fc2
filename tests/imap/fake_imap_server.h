// A scripted IMAP server for the bad-input tests: it answers the commands an in-place
// account sends with an INBOX of its own making, and lets a test replace the answer to
// fetching message texts (or listing new messages) with whatever a broken or hostile server
// might send. One connection at a time, on its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fetch_test_support.h"
#include "imap/in_place_filter.h"

namespace korvant::testing {

class FakeImapServer {
 public:
  struct Script {
    uint32_t exists = 1;
    uint32_t uidNext = 2;
    uint32_t uidValidity = 7;
    std::string capabilities = "IMAP4rev1 IDLE MOVE UIDPLUS SPECIAL-USE LIST-EXTENDED LITERAL+ XSOMETHING-NEW=3";
    // What SELECT says may be set; without "\\*" no keyword such as $Junk is kept.
    std::string permanentFlags = "(\\Deleted \\*)";
    // Sent in reply to UID FETCH of message texts, before the tagged OK; empty: one message.
    std::function<void(FakeImapServer& server, int fd)> sendTexts;
    // Sent in reply to the listing of new messages; empty: UID 1 of 30 bytes.
    std::function<void(FakeImapServer& server, int fd)> sendListing;
    // Answers an APPEND (the command line, its literal not yet read); false ends the
    // connection. Empty: OK without reading a literal.
    std::function<bool(FakeImapServer& server, int fd, const std::string& tag, const std::string& command)> sendAppend;
    // The answer to a command after the log-in (upper case) instead of the usual one, such as
    // "NO [OVERQUOTA] Quota exceeded"; empty: the usual one.
    std::function<std::string(const std::string& command)> refuse;
    // Sent on IDLE before the go-ahead.
    std::function<std::string()> beforeGoAhead;
    // While the client idles, before its DONE is read; false ends the connection.
    std::function<bool(FakeImapServer& server, int fd)> duringIdle;
    // The untagged answer to LIST instead of INBOX and Junk; false ends the connection.
    std::function<bool(FakeImapServer& server, int fd)> sendList;
    // More untagged lines in the answer to SELECT and EXAMINE ("* OK [ALERT] ...\r\n").
    std::function<std::string(FakeImapServer& server)> selectExtra;
    // The untagged answer to STATUS (the command, upper case) instead of an empty Junk.
    std::function<std::string(const std::string& command)> status;
  };

  explicit FakeImapServer(Script script);

  int Port() const { return listener_.Port(); }
  int Connections() const { return connections_; }
  bool Stopping() const { return listener_.Stopping(); }
  std::vector<std::string> Commands() const;
  // Sends bytes (or `count` copies of `byte`); false once the client is gone.
  static bool Send(int fd, const std::string& bytes);
  static bool SendRepeated(int fd, char byte, size_t count);

 private:
  void Serve(int fd);
  bool Answer(int fd, const std::string& tag, const std::string& command);

  Script script_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  LoopbackServerThread listener_{[this](int fd) { Serve(fd); }};
};

// An in-place account of alice at the scripted server on `port`, checked every 2 s with short
// retries and read time-outs; every message it is given is judged most likely spam (level 3,
// stored: moved to Junk) after `judged` has seen its text.
void ScriptedInPlaceAccount(TImapInPlaceFilter& t, int port, const std::string& ledgerPath,
                            std::function<void(const std::string& line)> log,
                            std::function<void(const std::string& text)> judged);

}  // namespace korvant::testing
