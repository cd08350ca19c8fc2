// The local POP3 server's line handling: arbitrary command lines in every session state
// (authorization, transaction, update) against a scratch maildrop, lines split at LF as the
// session loop reads them, overlong ones answered as the loop does.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "pop3server/dispatch.h"
#include "pop3server/peer_socket.h"
#include "store/cipher.h"

using namespace korvant;

namespace {

struct FixtureFile {
  const char* relative;
  std::string bytes;
};

// Plain, encrypted, dot-stuffing, empty and unreadable messages, a spam and a stray name.
const std::vector<FixtureFile>& Fixture() {
  static const std::vector<FixtureFile> files = {
      {"MAIL/20040105-120001-00000000000000000000000000000001.ZOK",
       "X-KORVANT-Status: THIS MESSAGE IS NOT SPAM\r\nSubject: one\r\n\r\nbody\r\n.\r\n"},
      {"MAIL/20040105-120002-00000000000000000000000000000002.ZOK",
       "Subject: dots\r\n\r\n.leading\r\n.\r\n..\r\nend\r\n.\r\n"},
      {"MAIL/20040105-120003-00000000000000000000000000000003.ZOK",
       Encode("X-KORVANT-Status: THIS MESSAGE IS NOT SPAM\r\nSubject: three\r\n\r\nsecret\r\n.\r\n") + "\r\n"},
      {"MAIL/20040105-120004-00000000000000000000000000000004.ZOK", ""},
      {"MAIL/20040105-120005-00000000000000000000000000000005.ZOK", "bm90IGEgY2lwaGVy\r\n"},
      {"MAIL/short-name.ZOK", "Subject: stray\r\n\r\nx\r\n.\r\n"},
      {"SPAM/20040105-120006-00000000000000000000000000000006.ZOK",
       "X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM\r\nSubject: spam\r\n\r\nbuy\r\n.\r\n"},
  };
  return files;
}

// QUIT carries out deletions; every input starts from the whole maildrop again.
void RestoreMaildrop() {
  for (const FixtureFile& file : Fixture()) {
    const auto path = fuzz::ScratchFolder() / file.relative;
    if (std::filesystem::exists(path)) continue;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << file.bytes;
  }
}

std::string Folder() { return fuzz::ScratchFolder().string() + "/"; }

struct Client {
  Client(const SessionServices& services) : services(services) { Reconnect(); }

  void Reconnect() { data = std::make_unique<TUserData>(Folder()); }

  void Send(const std::string& line) {
    Session session{*data, services};
    TurnOutcome outcome = line.size() > PeerSocket::kMaxLineLength ? DispatchOverlongLine(session)
                                                                    : DispatchCommand(session, line);
    if (outcome.reply) WholeReply(*outcome.reply);  // streams RETR and TOP bodies too
    if (outcome.closeConnection) Reconnect();
  }

  const SessionServices& services;
  std::unique_ptr<TUserData> data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  RestoreMaildrop();
  Settings settings;
  settings.UsernameEdit = "bob";
  settings.PasswordEdit = "Secret";
  SessionServices services;
  services.settings = [&settings] { return settings; };
  services.log = [](const std::string&) {};
  services.wait = [](int32_t) {};

  Client client(services);
  const int state = bytes[0] % 3;
  if (state >= 1) {
    client.Send("USER bob");
    client.Send("PASS Secret");
  }
  if (state == 2) client.data->SetState(SessionState::Update);

  const std::string input(reinterpret_cast<const char*>(bytes + 1), size - 1);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    client.Send(line);
    start = end + 1;
  }
  return 0;
}
