/*
 * Provides the helpers that the fetch tests share: a global gtest environment that creates the one
 * QCoreApplication, waits that keep the event loop running, port picking, a scripted fake POP3
 * server, and wrappers around the start-dovecot.sh and make-test-certs.sh scripts. FakePop3Server
 * owns a LoopbackServerThread whose accept loop calls Serve for each connection in turn on its own
 * thread. Serve records into commands_ and removed_ under mutex_, so the test thread can read
 * copies through Commands() and Removed() at any time. DovecotServer and TestCertificates each
 * make a folder under /tmp, run their script against it and remove the folder in their destructor.
 */
#include "fetch_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"
#include "fetch/pop3_client.h"
#include "shell.h"

namespace korvant::testing {

namespace fs = std::filesystem;

namespace {
// The fetch thread's callbacks run on the thread that owns the fetcher, which needs an
// event loop: the tests' main thread gets a QCoreApplication.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Only one QCoreApplication may exist per process, so an existing instance is reused.
    if (!QCoreApplication::instance()) app_ = new QCoreApplication(argc_, argv_);
  }

 private:
  // argc and argv are members because QCoreApplication requires them to stay valid as long as it
  // lives.
  int argc_ = 1;
  char name_[16] = "fetch_tests";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication* app_ = nullptr;
};
// Registering at static initialisation makes gtest run SetUp before any test; gtest takes
// ownership of the environment.
[[maybe_unused]] ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Binds a fresh socket to the loopback port and closes it at once, so a successful check leaves
// the port free again.
bool CanBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Polls done, handling events for up to 20 ms and then sleeping 5 ms between checks; it returns
// false at the deadline while done is still false.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  // Handles events posted just before done became true.
  QCoreApplication::processEvents();
  return true;
}

void RunToEnd(QThread& thread, std::chrono::milliseconds expected) {
  thread.start();
  EXPECT_TRUE(WaitUntil([&] { return thread.isFinished(); }, expected));
  // Even after the expected time has failed, the event loop keeps running for up to 3 minutes
  // before the blocking wait, because the thread's callbacks need this loop in order to finish.
  WaitUntil([&] { return thread.isFinished(); }, std::chrono::minutes(3));
  thread.wait();
}

std::unique_ptr<TMailFetcherPOP3> RecordingFetcher(int port, FetchRun& run) {
  auto fetcher = std::make_unique<TMailFetcherPOP3>();
  // FreeOnTerminate is false so the unique_ptr keeps ownership; a start delay of 0 to 1 ms lets
  // the fetch begin almost at once.
  fetcher->FreeOnTerminate = false;
  fetcher->MinStartDelayMs = 0;
  fetcher->MaxStartDelayMs = 1;
  fetcher->Username = "alice";
  fetcher->Host = "127.0.0.1";
  fetcher->Port = port;
  // substr(11) drops the first 11 characters of each line; a line shorter than that would make
  // substr throw std::out_of_range.
  fetcher->Debug = [&run](const std::string& line) { run.reports.push_back(line.substr(11)); };
  // Returning true counts every message as taken.
  fetcher->Message = [&run](const std::string& text) {
    run.handed.push_back(text);
    return true;
  };
  return fetcher;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" in "aaa" gives 2. An empty part
  // matches at every position, so "ab" gives 3.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

int FreePort(int first, int last) {
  // The generator is built once, mixing the process id with random_device, so test processes
  // started together are unlikely to draw the same ports.
  static std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    if (CanBind(port)) return port;
  }
  // 0 after 200 picks that could not be bound.
  return 0;
}

std::string RetrReply(const std::vector<std::string>& lines) {
  std::string bytes = "+OK message follows\r\n";
  // Dot-stuffing: ".hi" goes out as "..hi\r\n", and the lone ".\r\n" ends the reply.
  for (const std::string& line : lines) bytes += (line.starts_with(".") ? "." : "") + line + "\r\n";
  return bytes + ".\r\n";
}

// --- FakePop3Server ----------------------------------------------------------------------

LoopbackServerThread::LoopbackServerThread(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  // sin_port stays zero, so the kernel picks the port at bind, and getsockname reads it back into
  // port_.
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
  // The accept thread starts last, once the socket and port_ are ready.
  thread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServerThread::~LoopbackServerThread() {
  // Setting stopping_ ends the accept loop within one 50 ms poll, and a Serve that is running sees
  // it through ReadLineFrom; the join comes before the close, so the loop never polls a closed
  // descriptor.
  stopping_ = true;
  thread_.join();
  ::close(listenFd_);
}

void LoopbackServerThread::AcceptLoop() {
  while (!stopping_) {
    pollfd listening{listenFd_, POLLIN, 0};
    if (::poll(&listening, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one after another on this thread; a second client waits in the listen
    // backlog of 8.
    serve_(fd);
    ::close(fd);
  }
}

std::optional<std::string> ReadLineFrom(int fd, std::string& pending, const std::atomic<bool>& stopping) {
  for (;;) {
    // Lines already buffered are returned before stopping is checked, so data that has arrived is
    // still handed over after a stop.
    const size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      // Only one trailing CR is removed, so lines ended by a bare LF are accepted too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (stopping) return std::nullopt;
    pollfd client{fd, POLLIN, 0};
    if (::poll(&client, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // 0 means the peer closed and a negative value means an error; either way the partial line
    // stays in pending.
    if (n <= 0) return std::nullopt;
    pending.append(chunk, static_cast<size_t>(n));
  }
}

FakePop3Server::FakePop3Server(FakeMailbox mailbox) : mailbox_(std::move(mailbox)) {}

std::vector<std::string> FakePop3Server::Commands() const {
  // A copy is returned under the lock, because the serving thread may be appending at the same
  // time.
  std::lock_guard lock(mutex_);
  return commands_;
}

std::set<int> FakePop3Server::Removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

void FakePop3Server::Record(const std::string& command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(command);
}

void FakePop3Server::Serve(int fd) {
  std::string pending;
  auto readLine = [&] { return ReadLineFrom(fd, pending, listener_.Stopping()); };
  auto sendRaw = [&](const std::string& bytes) {
    // With sendChunk 5, 12 bytes go out as 5, 5 and 2, with a 2 ms pause before the second and
    // third pieces.
    const size_t step = mailbox_.sendChunk > 0 ? static_cast<size_t>(mailbox_.sendChunk) : bytes.size();
    for (size_t done = 0; done < bytes.size(); done += step) {
      if (done > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ::send(fd, bytes.data() + done, std::min(step, bytes.size() - done), MSG_NOSIGNAL);
    }
  };
  // false: the script ended the conversation.
  auto send = [&](const std::string& bytes) {
    // <CLOSE> is checked first and only the text before the marker is sent; <STALL> then reads and
    // discards lines until the peer leaves or a stop begins. Both return false, so Serve returns
    // and the accept loop closes the socket.
    for (const char* marker : {"<CLOSE>", "<STALL>"}) {
      const size_t at = bytes.find(marker);
      if (at == std::string::npos) continue;
      sendRaw(bytes.substr(0, at));
      if (std::string(marker) == "<STALL>") {
        while (readLine()) {
        }
      }
      return false;
    }
    sendRaw(bytes);
    return true;
  };
  auto reply = [&](const std::string& line) { return send(line + "\r\n"); };

  // Each connection begins with "--" in the command record.
  Record("--");
  if (!reply(mailbox_.greeting)) return;
  // DELEs of this connection only; they move to removed_ on QUIT, so a connection that ends any
  // other way removes nothing.
  std::set<int> marked;
  std::string user;
  while (auto line = readLine()) {
    Record(*line);
    const size_t blank = line->find(' ');
    // Only the command word is upper-cased; the argument is kept as sent.
    const std::string command = UpperCase(line->substr(0, blank));
    const std::string argument = blank == std::string::npos ? "" : line->substr(blank + 1);
    bool goOn = true;
    if (command == "APOP") {
      // APOP must carry the user, a space and the MD5 hex of ApopTimeStamp(greeting) followed by
      // the password.
      const std::string expected = mailbox_.user + " " + Md5Hex(ApopTimeStamp(mailbox_.greeting) + mailbox_.password);
      goOn = reply(mailbox_.acceptApop && argument == expected ? "+OK logged in" : "-ERR [AUTH] Authentication failed.");
    } else if (command == "USER") {
      user = argument;
      goOn = reply("+OK");
    } else if (command == "PASS") {
      // The user from the latest USER of this connection is compared; without a USER it is empty.
      goOn = reply(user == mailbox_.user && argument == mailbox_.password ? "+OK logged in"
                                                                          : "-ERR [AUTH] Authentication failed.");
    } else if (command == "STAT") {
      // The default reply counts the retr entries and gives the size as 0.
      goOn = reply(mailbox_.statReply.empty() ? "+OK " + std::to_string(mailbox_.retr.size()) + " 0"
                                              : mailbox_.statReply);
    } else if (command == "RETR") {
      // atoi gives 0 for a non-numeric argument, which finds only a retr entry numbered 0.
      const auto found = mailbox_.retr.find(std::atoi(argument.c_str()));
      // The stored bytes go through send, so the markers work and no CR LF is added.
      goOn = found == mailbox_.retr.end() ? reply("-ERR no such message") : send(found->second);
    } else if (command == "DELE") {
      const int number = std::atoi(argument.c_str());
      const auto found = mailbox_.deleReply.find(number);
      const std::string answer = found == mailbox_.deleReply.end() ? "+OK" : found->second;
      // Only an answer starting with "+OK" marks the message.
      if (answer.starts_with("+OK")) marked.insert(number);
      goOn = reply(answer);
    } else if (command == "UIDL" && !mailbox_.uidl.empty()) {
      std::string listing = "+OK\r\n";
      for (const auto& [number, id] : mailbox_.uidl) listing += std::to_string(number) + " " + id + "\r\n";
      goOn = send(listing + ".\r\n");
    } else if (command == "STLS") {
      // A reply ending in CR LF is sent raw and may hold several lines; otherwise one line gets CR
      // LF appended.
      goOn = mailbox_.stlsReply.ends_with("\r\n") ? send(mailbox_.stlsReply) : reply(mailbox_.stlsReply);
    } else if (command == "QUIT") {
      {
        std::lock_guard lock(mutex_);
        removed_.insert(marked.begin(), marked.end());
      }
      // Whatever the send returns, the conversation ends here.
      reply("+OK bye");
      return;
    } else {
      goOn = reply("-ERR unknown command");
    }
    if (!goOn) return;
  }
}

// --- DovecotServer -----------------------------------------------------------------------

bool DovecotServer::Available() {
  // Needs root and a dovecot command found by the shell's command -v.
  return ::geteuid() == 0 && std::system("command -v dovecot >/dev/null 2>&1") == 0;
}

DovecotServer::DovecotServer(Options options) : options_(std::move(options)) {
  if (!Available()) return;
  char pattern[] = "/tmp/kvdXXXXXX";  // short: Dovecot's socket paths live below it
  // If mkdtemp fails, dir_ stays empty and the destructor does nothing.
  if (!::mkdtemp(pattern)) return;
  dir_ = pattern;
  const bool tls = !options_.tlsCertificate.empty() && !options_.tlsKey.empty();
  // Up to three attempts, each drawing fresh ports before the script runs again.
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    port_ = FreePort(options_.firstPort, options_.lastPort);
    // Redraws until the TLS port differs from port_; without TLS it runs once and yields 0.
    do tlsPort_ = tls ? FreePort(options_.firstPort, options_.lastPort) : 0;
    while (tls && tlsPort_ == port_);
    // The IMAP port must differ from both other ports.
    do imapPort_ = options_.imap ? FreePort(options_.firstPort, options_.lastPort) : 0;
    while (options_.imap && (imapPort_ == port_ || imapPort_ == tlsPort_));
    const std::pair<const char*, std::string> imapEnvironment[] = {
        {"KORVANT_IMAP_PORT", options_.imap ? std::to_string(imapPort_) : ""},
        {"KORVANT_IMAP_FOLDERS", options_.imapFolders},
        {"KORVANT_IMAP_CAPABILITY", options_.imapCapability},
    };
    // These variables belong to this whole process and reach the script; empty values are unset so
    // that an earlier server's values do not carry over.
    for (const auto& [name, value] : imapEnvironment) {
      if (value.empty()) ::unsetenv(name);
      else ::setenv(name, value.c_str(), 1);
    }
    const std::string listeners =
        tls ? "start-tls " + ShellQuoted(dir_.string()) + " " + std::to_string(port_) + " " +
                  std::to_string(tlsPort_) + " " + ShellQuoted(options_.tlsCertificate) + " " +
                  ShellQuoted(options_.tlsKey)
            : "start " + ShellQuoted(dir_.string()) + " " + std::to_string(port_);
    int status = 0;
    // The OAuth variables are set only when oauth2Url is given.
    if (!options_.oauth2Url.empty()) {
      ::setenv("KORVANT_OAUTH2_URL", options_.oauth2Url.c_str(), 1);
      ::setenv("KORVANT_OAUTH2_MECHANISMS", options_.oauth2Mechanisms.c_str(), 1);
    }
    // oauth2 takes precedence over apop, and apop over plain.
    const std::string mode = !options_.oauth2Url.empty() ? "oauth2" : options_.apop ? "apop" : "plain";
    // Each entry is a quoted "name:password" pair, with the main user first.
    std::string users = ShellQuoted(options_.user + ":" + options_.password);
    for (const std::string& more : options_.moreUsers) users += " " + ShellQuoted(more);
    const std::string output = Script(listeners + " " + mode + " " + users + " 2>&1", &status);
    running_ = status == 0;
    if (!running_) std::fprintf(stderr, "start-dovecot.sh: %s\n", output.c_str());
  }
}

// An empty dir_ means nothing was made; the server is stopped only when it was running, and the
// error_code form keeps remove_all from throwing.
DovecotServer::~DovecotServer() {
  if (dir_.empty()) return;
  if (running_) Script("stop " + ShellQuoted(dir_.string()));
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string DovecotServer::Script(const std::string& arguments, int* status) const {
  // KORVANT_FETCH_TEST_DIR gives the folder holding the scripts.
  const ShellOutput run = RunShell(std::string(KORVANT_FETCH_TEST_DIR) + "/start-dovecot.sh " + arguments);
  if (status) *status = run.status;
  return run.out;
}

void DovecotServer::Deliver(const std::vector<std::vector<std::string>>& messages) { DeliverTo("", messages); }

void DovecotServer::DeliverTo(const std::string& folder, const std::vector<std::vector<std::string>>& messages) {
  std::string files;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Files are named incoming-0.eml, incoming-1.eml and so on in the server folder; a later
    // delivery overwrites them.
    const fs::path file = dir_ / ("incoming-" + std::to_string(i) + ".eml");
    std::ofstream(file, std::ios::binary) << JoinLines(messages[i]);
    files += " " + ShellQuoted(file.string());
  }
  int status = 0;
  Script("deliver-to " + ShellQuoted(dir_.string()) + " " + ShellQuoted(options_.user) + " " + ShellQuoted(folder) +
             files,
         &status);
  // A failed delivery marks the test as failed but lets it go on.
  EXPECT_EQ(status, 0) << "delivering into the Dovecot mailbox failed";
}

void DovecotServer::SetUidValidity(const std::string& folder, uint32_t value) {
  int status = 0;
  const std::string output = Script("uidvalidity " + ShellQuoted(dir_.string()) + " " + ShellQuoted(options_.user) +
                                        " " + ShellQuoted(folder) + " " + std::to_string(value) + " 2>&1",
                                    &status);
  EXPECT_EQ(status, 0) << output;
}

bool DovecotServer::Restart() {
  int status = 0;
  const std::string output = Script("restart " + ShellQuoted(dir_.string()) + " 2>&1", &status);
  if (status != 0) std::fprintf(stderr, "start-dovecot.sh restart: %s\n", output.c_str());
  return status == 0;
}

int DovecotServer::MessageCount() const { return static_cast<int>(MessageTexts().size()); }

std::vector<std::string> DovecotServer::MessageTexts() const { return FolderTexts(""); }

std::vector<std::string> DovecotServer::FolderTexts(const std::string& folder) const {
  return UserFolderTexts(options_.user, folder);
}

std::vector<std::string> DovecotServer::UserFolderTexts(const std::string& user, const std::string& folder) const {
  std::vector<std::string> paths;
  // For user alice, "Junk" maps to mail/alice/.Junk and "" to mail/alice itself.
  const fs::path maildir = dir_ / "mail" / user / (folder.empty() ? "" : "." + folder);
  for (const char* sub : {"new", "cur"}) {
    std::error_code ec;
    // The error_code form makes a missing new or cur folder yield no entries.
    for (const auto& entry : fs::directory_iterator(maildir / sub, ec))
      paths.push_back(entry.path().string());
  }
  // Sorting by file name rather than full path interleaves the new and cur entries by name.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return fs::path(a).filename() < fs::path(b).filename();
  });
  std::vector<std::string> texts;
  // An unreadable file yields an empty text, so the count still matches the number of files.
  for (const auto& path : paths) texts.push_back(ReadFileBytes(path).value_or(""));
  return texts;
}

std::string DovecotServer::Log() const { return ReadFileBytes((dir_ / "dovecot.log").string()).value_or(""); }

// --- TestCertificates --------------------------------------------------------------------

bool TestCertificates::Available() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

const TestCertificates& TestCertificates::Get() {
  // Made on the first Get and destroyed at program exit, which removes its folder.
  static const TestCertificates certificates;
  return certificates;
}

TestCertificates::TestCertificates() {
  // Without openssl, or when mkdtemp fails, made_ stays false and dir_ stays empty, so File
  // returns just the name.
  if (!Available()) return;
  char pattern[] = "/tmp/kvcXXXXXX";
  if (!::mkdtemp(pattern)) return;
  dir_ = pattern;
  const ShellOutput run =
      RunShell(std::string(KORVANT_FETCH_TEST_DIR) + "/make-test-certs.sh " + ShellQuoted(dir_.string()) + " 2>&1");
  made_ = run.status == 0;
  if (!made_) std::fprintf(stderr, "make-test-certs.sh: %s\n", run.out.c_str());
}

TestCertificates::~TestCertificates() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace korvant::testing
