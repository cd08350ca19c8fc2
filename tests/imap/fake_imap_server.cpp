/*
 * Runs a scripted IMAP server for tests. Serve greets each connection, reads tagged command lines,
 * records every line under the mutex and hands each tagged one to Answer. Answer picks its reply
 * from the command's upper-cased prefix and uses a Script hook in place of the built-in reply when
 * that hook is set. IDLE spans both methods: Answer sends only the go-ahead, and Serve then runs
 * duringIdle, reads DONE and sends the tagged OK. ScriptedInPlaceAccount points an in-place filter
 * account at the server's port.
 */
#include "fake_imap_server.h"

#include <sys/socket.h>

#include <optional>

#include "base/text.h"

namespace korvant::testing {

FakeImapServer::FakeImapServer(Script script) : script_(std::move(script)) {}

// Returns a copy taken under the lock, because Serve appends to the list from the listener's
// thread.
std::vector<std::string> FakeImapServer::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// Loops because one send may write only part of the buffer. MSG_NOSIGNAL turns a closed peer into
// an error return rather than SIGPIPE, so a vanished client just yields false.
bool FakeImapServer::Send(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Holds one 1 MiB buffer whatever the count: 8 MiB goes out as eight 1 MiB sends. A count of zero
// sends nothing and returns true.
bool FakeImapServer::SendRepeated(int fd, char byte, size_t count) {
  const std::string chunk(size_t{1} << 20, byte);
  for (size_t left = count; left > 0;) {
    const size_t now = std::min(left, chunk.size());
    if (!Send(fd, chunk.substr(0, now))) return false;
    left -= now;
  }
  return true;
}

void FakeImapServer::Serve(int fd) {
  ++connections_;
  std::string pending;
  // Bytes read past the current line stay in pending between calls, so a command that arrives with
  // the next one in the same read is not lost.
  auto readLine = [&] { return ReadLineFrom(fd, pending, listener_.Stopping()); };
  if (!Send(fd, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] fake server ready\r\n")) return;
  while (auto line = readLine()) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(*line);
    }
    const size_t blank = line->find(' ');
    // Untagged lines are recorded but get no answer.
    if (blank == std::string::npos) continue;  // DONE, or a SASL line
    const std::string tag = line->substr(0, blank);
    if (!Answer(fd, tag, line->substr(blank + 1))) return;
    if (UpperCase(line->substr(blank + 1)) == "IDLE") {
      if (script_.duringIdle && !script_.duringIdle(*this, fd)) return;
      // This DONE line is read here, so it is not recorded in commands_.
      if (!readLine()) return;  // DONE
      if (!Send(fd, tag + " OK idle done\r\n")) return;
    }
  }
}

bool FakeImapServer::Answer(int fd, const std::string& tag, const std::string& command) {
  const std::string upper = UpperCase(command);
  const auto ok = [&](const std::string& text = "done") { return Send(fd, tag + " OK " + text + "\r\n"); };
  if (upper.starts_with("AUTHENTICATE")) return ok("[CAPABILITY " + script_.capabilities + "] logged in");
  // Checked after AUTHENTICATE, so the log-in always succeeds even when every later command is
  // refused.
  if (script_.refuse) {
    if (const std::string answer = script_.refuse(upper); !answer.empty()) return Send(fd, tag + " " + answer + "\r\n");
  }
  if (upper.starts_with("LIST") && script_.sendList) return script_.sendList(*this, fd) && ok();
  if (upper.starts_with("LIST"))
    return Send(fd, "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Junk) \"/\" Junk\r\n") && ok();
  if (upper.starts_with("SELECT") || upper.starts_with("EXAMINE")) {
    return Send(fd, "* " + std::to_string(script_.exists) + " EXISTS\r\n* OK [UIDVALIDITY " +
                        std::to_string(script_.uidValidity) + "] ok\r\n* OK [UIDNEXT " + std::to_string(script_.uidNext) +
                        "] ok\r\n* OK [PERMANENTFLAGS " + script_.permanentFlags + "] ok\r\n" +
                        (script_.selectExtra ? script_.selectExtra(*this) : std::string())) &&
           ok("[READ-WRITE] selected");
  }
  if (upper.starts_with("STATUS"))
    return Send(fd, script_.status ? script_.status(upper) : "* STATUS Junk (UIDNEXT 1 UIDVALIDITY 9 MESSAGES 0)\r\n") && ok();
  // The text fetch must be matched before the bare UID FETCH below, because both start alike. Only
  // BODY.PEEK tells them apart.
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
  if (upper.starts_with("APPEND") && script_.sendAppend) return script_.sendAppend(*this, fd, tag, command);
  if (upper.starts_with("UID MOVE")) return Send(fd, "* OK [COPYUID 9 1 1]\r\n* 1 EXPUNGE\r\n") && ok();
  // Sends no tagged OK here; Serve sends it once DONE arrives.
  if (upper.starts_with("IDLE")) return Send(fd, (script_.beforeGoAhead ? script_.beforeGoAhead() : "") + "+ idling\r\n");
  if (upper.starts_with("LOGOUT")) return Send(fd, "* BYE bye\r\n") && ok();
  return ok();
}

void ScriptedInPlaceAccount(TImapInPlaceFilter& t, int port, const std::string& ledgerPath,
                            std::function<void(const std::string& line)> log,
                            std::function<void(const std::string& text)> judged) {
  t.Username = "alice";
  t.Password = "wonderland";
  t.Host = "127.0.0.1";
  t.Port = port;
  t.AccountName = "alice@127.0.0.1:" + std::to_string(port);
  t.LedgerPath = ledgerPath;
  t.IntervalSeconds = 2;
  t.FirstRetrySeconds = 1;
  t.ReadTimeoutMs = 1500;
  t.Debug = std::move(log);
  // Calls judged and then done synchronously, so the text is recorded before the verdict reaches
  // the account.
  t.Filter = [judged = std::move(judged)](const std::string& text, TImapInPlaceFilter::VerdictCallback done) {
    judged(text);
    InPlaceVerdict verdict;
    verdict.judged = true;
    verdict.level = SpamLevel::MostLikely;
    verdict.spamIndex = "20.00";
    done(verdict);
  };
  t.CurrentSettings = [] {
    InPlaceSettings settings;
    settings.actions = {FilterAction::Deliver, FilterAction::Deliver, FilterAction::Store, FilterAction::Store};
    return settings;
  };
}

}  // namespace korvant::testing
