// The command table and the handlers, driven line by line without a socket.
#include <gtest/gtest.h>

#include <filesystem>

#include "maildrop_fixture.h"
#include "pop3server/dispatch.h"

namespace korvant {
namespace {

using testing::CleanMessage;
using testing::Digest;
using testing::MessageName;
using testing::MessageText;

// Send returns these markers instead of a reply. kClose means the outcome closes the connection;
// kNoReply means there is no reply and no close. Neither starts with +OK or -ERR, so no server
// reply can be mistaken for them.
constexpr const char* kNoReply = "<no reply>";
constexpr const char* kClose = "<close>";

// Joins the lines with CRLF and adds nothing after the last one, so an expected multi-line reply
// compares equal to the joined reply from Send. Example: {"+OK", "."} becomes "+OK\r\n.", and an
// empty list gives "".
std::string Lines(const StringList& lines) {
  std::string out;
  // The first line gets an empty separator. Adding a const char* to the std::string lines[i]
  // yields a std::string, so += works either way.
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\r\n" : "") + lines[i];
  return out;
}

// A command matches when the line starts with its name in any case, so "USERX" and "TOPS" match. A
// line shorter than the name, one with a leading space, or an empty line matches nothing.
TEST(MatchCommand, PrefixIgnoringCase) {
  struct Row {
    const char* name;
    const char* line;
    bool match;
  } rows[] = {
      {"USER", "USER bob", true}, {"USER", "user bob", true}, {"USER", "UsEr", true},
      {"USER", "USERX", true},    {"USER", "USE", false},     {"USER", " USER bob", false},
      {"TOP", "top 1 2", true},   {"TOP", "TOPS", true},      {"QUIT", "", false},
  };
  for (const auto& row : rows) EXPECT_EQ(MatchCommand(row.name, row.line), row.match) << row.name << " / " << row.line;
}

// Each test drives DispatchCommand with no socket, over a program folder holding three messages.
// The session services are lambdas that record log lines, waits and login failures in the vectors
// below, so tests can check them afterwards.
class Commands : public testing::ProgramFolderFixture {
 protected:
  void SetUp() override {
    ProgramFolderFixture::SetUp();
    settings_.UsernameEdit = "bob";
    settings_.PasswordEdit = "Secret";
    // Returns settings_ by value on every call, so a test can change settings_ between two Sends
    // and the next command sees the new value. The failure test relies on this when it changes
    // PasswordEdit halfway.
    services_.settings = [this] { return settings_; };
    services_.log = [this](const std::string& line) { log_.push_back(line); };
    services_.wait = [this](int32_t ms) { waits_.push_back(ms); };
    // The returned penalty is 100 ms times the number of failures so far: 100 for the first, 200
    // for the second, and so on. The dispatcher passes this delay to wait, so waits_ shows each
    // failure's penalty in order.
    services_.loginFailed = [this](LoginFailure why, const std::string& user) {
      failures_.push_back({why, user});
      return std::chrono::milliseconds(100 * static_cast<int>(failures_.size()));
    };
    // Messages 1 and 2 are written plain and message 3 encrypted, so the same tests read both
    // kinds of file. Message 2 uses message2_, whose lines starting with a dot test dot-stuffing.
    path1_ = WriteMessage("MAIL", 1, CleanMessage("one"));
    path2_ = WriteMessage("MAIL", 2, message2_);
    path3_ = WriteMessage("MAIL", 3, CleanMessage("three"), /*encrypted=*/true);
    // The TUserData is built after all three files exist. Tests that need a new session replace
    // data_ with a fresh one over the same folder.
    data_ = std::make_unique<TUserData>(Folder());
  }

  // A new Session is built on each call over the same data_ and services_, so everything that must
  // persist between lines lives in TUserData and the services. The result is kClose when the
  // connection closes, otherwise the whole reply text, or kNoReply when there is none.
  std::string Send(const std::string& line) {
    Session session{*data_, services_};
    TurnOutcome outcome = DispatchCommand(session, line);
    if (outcome.closeConnection) return kClose;
    return outcome.reply ? WholeReply(*outcome.reply) : kNoReply;
  }

  // Only the +OK prefix of the USER reply is checked, because that reply repeats the user name and
  // any mode taken from a "+" suffix.
  void Login(const std::string& user = "bob") {
    ASSERT_EQ(Send("USER " + user).substr(0, 3), "+OK");
    ASSERT_EQ(Send("PASS Secret"), "+OK Login success");
  }

  // The octet count of the lines as served. LIST, STAT and RETR expectations are built from this
  // value, so tests need no hard-coded sizes.
  static std::string Size(const StringList& lines) { return std::to_string(testing::ServedText(lines).size()); }

  const StringList message1_ = CleanMessage("one");
  // The last "." ends the message and is never sent as content. The inner lines are dot-stuffed
  // when served: ".leading" becomes "..leading", "." becomes "..", and ".." becomes "...", as the
  // RETR 2 row expects.
  const StringList message2_{"Subject: dots", "", ".leading", ".", "..", "end", "."};
  const StringList message3_ = CleanMessage("three");
  Settings settings_;
  SessionServices services_;
  std::vector<std::string> log_;
  std::vector<int32_t> waits_;
  std::vector<std::pair<LoginFailure, std::string>> failures_;
  std::string path1_, path2_, path3_;
  std::unique_ptr<TUserData> data_;
};

// Each row runs from a fresh session. Transaction rows log in first, and Update rows log in and
// then QUIT, before the row's one line is sent and its reply compared.
TEST_F(Commands, EveryStateAnswersEveryKindOfLine) {
  const std::string s1 = Size(message1_), s2 = Size(message2_), s3 = Size(message3_);
  // The STAT reply and the LIST header both show the sum of the three served sizes. For example,
  // sizes 40, 50 and 60 would give "+OK 3 150".
  const std::string total = std::to_string(std::stoi(s1) + std::stoi(s2) + std::stoi(s3));
  const std::string fullList = Lines({"+OK 3 messages (" + total + " octets)", "1 " + s1, "2 " + s2, "3 " + s3, "."});
  const std::string capabilities = Lines({"+OK Capability list follows", "USER", "TOP", "UIDL", "RESP-CODES", "PIPELINING", "."});
  enum class From { Authorization, Transaction, Update };
  struct Row {
    From state;
    std::string line;
    std::string reply;
  } rows[] = {
      {From::Authorization, "APOP bob 0123", "-ERR Command not implemented"},
      {From::Authorization, "USER bob", "+OK Username bob sounds cool"},
      {From::Authorization, "user bob", "+OK Username bob sounds cool"},
      {From::Authorization, "UsErbob", "+OK Username bob sounds cool"},
      {From::Authorization, "USERX", "+OK Username X sounds cool"},
      {From::Authorization, "USER  bob \t", "+OK Username bob sounds cool"},
      {From::Authorization, "USER bob+spam", "+OK Username bob (MOD: SPAM ONLY) sounds cool"},
      {From::Authorization, "USER bob+All", "+OK Username bob (MOD: SPAM ALSO) sounds cool"},
      {From::Authorization, "USER bob+gsm", "+OK Username bob (MOD: NO SPAM/VIRUS) sounds cool"},
      {From::Authorization, "USER bob+", "+OK Username bob sounds cool"},
      {From::Authorization, "USER bob+xyz", "+OK Username bob sounds cool"},
      {From::Authorization, "USER +bob", "+OK Username +bob sounds cool"},
      {From::Authorization, "USER a+b+c", "+OK Username a sounds cool"},
      {From::Authorization, "USER", "-ERR Empty username"},
      {From::Authorization, "USER   ", "-ERR Empty username"},
      {From::Authorization, "PASS", "-ERR Empty password"},
      {From::Authorization, "PASS Secret", "-ERR Login failed"},  // no USER yet
      {From::Authorization, "STAT", "-ERR Please login first"},
      {From::Authorization, "LIST", "-ERR Please login first"},
      {From::Authorization, "UIDL 1", "-ERR Please login first"},
      {From::Authorization, "RETR 1", "-ERR Please login first"},
      {From::Authorization, "DELE 1", "-ERR Please login first"},
      {From::Authorization, "RSET", "-ERR Please login first"},
      {From::Authorization, "TOP 1 1", "-ERR Please login first"},
      {From::Authorization, "QUIT", "+OK See you later, alligator"},
      {From::Authorization, "NOOP", "-ERR Please login first"},
      {From::Authorization, "CAPA", capabilities},
      {From::Authorization, "capa", capabilities},
      {From::Authorization, "STLS", "-ERR TLS is not available: the server has no usable certificate"},
      {From::Authorization, "XTND XLST", "-ERR Invalid command"},
      {From::Authorization, "US", "-ERR Invalid command"},
      {From::Authorization, std::string("\x01\xff\x00garbage", 10), "-ERR Invalid command"},

      {From::Transaction, "USER bob", "-ERR Invalid state for this command"},
      {From::Transaction, "PASS Secret", "-ERR Invalid state for this command"},
      {From::Transaction, "APOP bob 0123", "-ERR Command not implemented"},
      {From::Transaction, "NOOP", "+OK"},
      {From::Transaction, "CAPA", capabilities},
      {From::Transaction, "STLS", "-ERR Invalid state for this command"},
      {From::Transaction, "STAT", "+OK 3 " + total},
      {From::Transaction, "stat", "+OK 3 " + total},
      {From::Transaction, "LIST", fullList},
      {From::Transaction, "LIST 0", fullList},
      {From::Transaction, "LIST abc", fullList},
      {From::Transaction, "LIST -1", fullList},
      {From::Transaction, "LIST 99999999999", fullList},
      {From::Transaction, "LIST 2", "+OK 2 " + s2},
      {From::Transaction, "LIST 7", "-ERR no such message, only 3 messages in maildrop"},
      {From::Transaction, "UIDL", Lines({"+OK", "1 " + Digest(1), "2 " + Digest(2), "3 " + Digest(3), "."})},
      {From::Transaction, "UIDL 2", "+OK 2 " + Digest(2)},
      {From::Transaction, "UIDL 4", "-ERR no such message, only 3 messages in maildrop"},
      {From::Transaction, "RETR 1", Lines({"+OK " + s1 + " octets", message1_[0], message1_[1], "", message1_[3], "."})},
      {From::Transaction, "RETR 2", Lines({"+OK " + s2 + " octets", "Subject: dots", "", "..leading", "..", "...", "end", "."})},
      {From::Transaction, "RETR 3", Lines({"+OK " + s3 + " octets", message3_[0], message3_[1], "", message3_[3], "."})},
      {From::Transaction, "RETR 4", "-ERR no such message, only 3 messages in maildrop"},
      {From::Transaction, "RETR 99999999999", "-ERR no such message, invalid message number"},
      {From::Transaction, "RETR 0", "-ERR no such message, invalid message number"},
      {From::Transaction, "RETR -1", "-ERR no such message, invalid message number"},
      {From::Transaction, "RETR abc", "-ERR no such message, invalid message number"},
      {From::Transaction, "RETR", "-ERR no such message, invalid message number"},
      {From::Transaction, "DELE 1", "+OK message 1 deleted"},
      {From::Transaction, "DELE 0", "-ERR no such message, invalid message number"},
      {From::Transaction, "DELE x", "-ERR no such message, invalid message number"},
      {From::Transaction, "DELE 9", "-ERR no such message, only 3 messages in maildrop"},
      {From::Transaction, "RSET", "+OK 3 " + total},
      {From::Transaction, "TOP 1 0", Lines({"+OK topmost 0 lines of message 1 follows", message1_[0], message1_[1], "", "."})},
      {From::Transaction, "TOP 2 1", Lines({"+OK topmost 1 lines of message 2 follows", "Subject: dots", "", "..leading", "."})},
      {From::Transaction, "TOP 2 99", Lines({"+OK topmost 99 lines of message 2 follows", "Subject: dots", "", "..leading", "..", "...", "end", "."})},
      {From::Transaction, "TOP 2 -3", Lines({"+OK topmost -3 lines of message 2 follows", "Subject: dots", "", "."})},
      {From::Transaction, "TOP 2 x", Lines({"+OK topmost 0 lines of message 2 follows", "Subject: dots", "", "."})},
      {From::Transaction, "TOP  3   1 ", Lines({"+OK topmost 1 lines of message 3 follows", message3_[0], message3_[1], "", message3_[3], "."})},
      {From::Transaction, "TOP 1", "-ERR TOP needs a message number and a line count"},
      {From::Transaction, "TOP", "-ERR TOP needs a message number and a line count"},
      {From::Transaction, "TOP x 1", "-ERR no such message, invalid message number"},
      {From::Transaction, "TOP 0 1", "-ERR no such message, invalid message number"},
      {From::Transaction, "TOP 5 1", "-ERR no such message, only 3 messages in maildrop"},
      {From::Transaction, "QUIT", "+OK See you later, alligator"},

      {From::Update, "STAT", kClose},
      {From::Update, "QUIT", kClose},
      {From::Update, "USER bob", kClose},
      {From::Update, "NOOP", kClose},
  };
  // A fresh TUserData for every row keeps one row's DELE marks or state from leaking into the
  // next. No row sends QUIT after a DELE, so the check after the loop expects all three files to
  // still exist.
  for (const auto& row : rows) {
    data_ = std::make_unique<TUserData>(Folder());
    if (row.state != From::Authorization) Login();
    // From Update every line is answered by closing the connection, which the kClose rows expect.
    // Even a second QUIT gets no reply.
    if (row.state == From::Update) {
      ASSERT_EQ(Send("QUIT"), "+OK See you later, alligator");
    }
    EXPECT_EQ(Send(row.line), row.reply) << "line: " << row.line;
  }
  // Nothing above carried out a deletion.
  for (const auto& path : {path1_, path2_, path3_}) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// Here the reply's after field is checked directly. It tells the session loop whether to close
// once the reply is sent. QUIT closes in every state, while USER and a failed PASS keep the
// connection open.
TEST_F(Commands, QuitAndAMaildropInUseCloseTheConnectionAfterTheirReply) {
  struct Row {
    const char* before;  // "": nothing; "login": logged in
    const char* line;
    const char* reply;
    AfterReply after;
  } rows[] = {
      {"", "QUIT", "+OK See you later, alligator", AfterReply::Close},
      {"login", "QUIT", "+OK See you later, alligator", AfterReply::Close},
      {"", "USER bob", "+OK Username bob sounds cool", AfterReply::Continue},
      {"", "PASS wrong", "-ERR Login failed", AfterReply::Continue},
  };
  // Compares the raw reply text rather than WholeReply, because these replies are single lines.
  for (const auto& row : rows) {
    data_ = std::make_unique<TUserData>(Folder());
    if (std::string(row.before) == "login") Login();
    Session session{*data_, services_};
    TurnOutcome outcome = DispatchCommand(session, row.line);
    ASSERT_TRUE(outcome.reply.has_value()) << row.line;
    EXPECT_EQ(outcome.reply->text, row.reply) << row.line;
    EXPECT_EQ(outcome.reply->after, row.after) << row.line;
  }

  // When takeMaildrop returns false, a correct password gets the IN-USE reply, the connection is
  // closed after it, and the session stays in Authorization, so no mail is read.
  data_ = std::make_unique<TUserData>(Folder());
  services_.takeMaildrop = [] { return false; };  // another session reads the mail
  EXPECT_EQ(Send("USER bob"), "+OK Username bob sounds cool");
  Session session{*data_, services_};
  TurnOutcome busy = DispatchCommand(session, "PASS Secret");
  EXPECT_EQ(busy.reply->text, "-ERR [IN-USE] Another session is reading this mail; try again later");
  EXPECT_EQ(busy.reply->after, AfterReply::Close);
  EXPECT_EQ(data_->GetState(), SessionState::Authorization);
}

// STLS appears in CAPA only while tlsOffered is set, the session is not Secured, and no log-in has
// happened. Accepting STLS asks the loop to start TLS and clears the USER given before it.
TEST_F(Commands, StlsIsOfferedOnlyBeforeTheLogInAndOutsideTls) {
  services_.tlsOffered = true;
  const std::string withStls =
      Lines({"+OK Capability list follows", "USER", "TOP", "UIDL", "RESP-CODES", "PIPELINING", "STLS", "."});
  EXPECT_EQ(Send("CAPA"), withStls);
  EXPECT_EQ(Send("USER bob"), "+OK Username bob sounds cool");
  Session session{*data_, services_};
  TurnOutcome start = DispatchCommand(session, "STLS");
  EXPECT_EQ(start.reply->text, "+OK Begin TLS negotiation");
  EXPECT_EQ(start.reply->after, AfterReply::StartTls);
  EXPECT_EQ(data_->GivenUser, "");  // what came before the negotiation is forgotten
  // The test sets Secured by hand, since no TLS runs without a socket.
  data_->Secured = true;            // as the session loop marks it once TLS runs
  EXPECT_EQ(Send("CAPA"), Lines({"+OK Capability list follows", "USER", "TOP", "UIDL", "RESP-CODES", "PIPELINING", "."}));
  EXPECT_EQ(Send("STLS"), "-ERR This session already runs inside TLS");
  Login();
  // With Secured false again, CAPA still leaves out STLS, because the session is now in
  // Transaction.
  data_->Secured = false;
  EXPECT_EQ(Send("CAPA"), Lines({"+OK Capability list follows", "USER", "TOP", "UIDL", "RESP-CODES", "PIPELINING", "."}));
}

// A password from beyond this computer crosses the network; with the setting on it is
// taken only inside TLS, and one sent anyway is not even checked.
TEST_F(Commands, PlainLogInsFromTheNetworkAreRefusedUntilTls) {
  // The two refusals differ only in tlsOffered: the first tells the client to send STLS, the
  // second says no certificate is usable.
  constexpr const char* kUseStls = "-ERR [AUTH] Log-ins through the network need TLS: send STLS first";
  constexpr const char* kNoTls =
      "-ERR [AUTH] Log-ins through the network need TLS, which this server cannot offer (no usable certificate)";
  const struct {
    const char* name;
    bool fromNetwork, secured, required, tlsOffered;
    const char* refusal;  // none: USER and PASS log in
  } rows[] = {
      {"network, plain, required", true, false, true, true, kUseStls},
      {"network, plain, required, no certificate", true, false, true, false, kNoTls},
      {"network inside TLS", true, true, true, true, nullptr},
      {"network, not required", true, false, false, true, nullptr},
      {"this computer", false, false, true, true, nullptr},
  };
  // Each row starts a fresh session with its own network, TLS and setting flags. awaitLoginTurn
  // always admits but counts how often it is called. A refused row therefore shows that PASS never
  // reached the penalty turn and recorded no failure.
  for (const auto& row : rows) {
    data_ = std::make_unique<TUserData>(Folder());
    data_->Secured = row.secured;
    services_.fromNetwork = row.fromNetwork;
    services_.tlsOffered = row.tlsOffered;
    settings_.RequireTlsFromNetwork = row.required;
    int turnsAwaited = 0;
    // The pre-increment makes the count at least 1, so this always returns true.
    services_.awaitLoginTurn = [&] { return ++turnsAwaited > 0; };
    const std::string capa = Send("CAPA");
    // USER is listed in CAPA only when a plain log-in would be accepted. It is matched with its
    // surrounding CRLFs so that it cannot match inside another line.
    EXPECT_EQ(capa.find("\r\nUSER\r\n") != std::string::npos, row.refusal == nullptr) << row.name << ": " << capa;
    EXPECT_EQ(Send("USER bob"), row.refusal ? row.refusal : "+OK Username bob sounds cool") << row.name;
    EXPECT_EQ(Send("PASS Secret"), row.refusal ? row.refusal : "+OK Login success") << row.name;
    // One turn for each accepted log-in. A refused PASS is answered before any turn is awaited.
    EXPECT_EQ(turnsAwaited, row.refusal ? 0 : 1) << row.name;
    EXPECT_TRUE(failures_.empty()) << row.name;
  }
}

// When awaitLoginTurn returns false, the client is gone before its turn. DispatchCommand then
// throws ECommandFailed instead of replying, the state stays Authorization, and the password is
// never compared or counted as a failure.
TEST_F(Commands, APasswordWhoseClientLeftBeforeItsTurnIsNeverChecked) {
  services_.awaitLoginTurn = [] { return false; };
  EXPECT_EQ(Send("USER bob"), "+OK Username bob sounds cool");
  Session session{*data_, services_};
  EXPECT_THROW(DispatchCommand(session, "PASS Secret"), ECommandFailed);
  EXPECT_EQ(data_->GetState(), SessionState::Authorization);
  EXPECT_TRUE(failures_.empty());
}

// An overlong line gets an error reply in Authorization and in Transaction. After QUIT the session
// is in Update, where it only closes the connection, like any other line there.
TEST_F(Commands, OverlongLinesAreAnsweredExceptAfterQuit) {
  Session session{*data_, services_};
  EXPECT_EQ(DispatchOverlongLine(session).reply.value().text, "-ERR Command line too long");
  Login();
  EXPECT_EQ(DispatchOverlongLine(session).reply.value().text, "-ERR Command line too long");
  Send("QUIT");
  EXPECT_TRUE(DispatchOverlongLine(session).closeConnection);
}

// The password comparison is exact. The PASS argument is trimmed, so "PASS  Secret" yields
// "Secret" and can never equal " Secret". Each of the five failures waits the delay returned by
// loginFailed: 100, 200, 300, 400, then 500 ms. An empty PASS or USER counts as a failure with an
// empty user. A user name in another case, such as BOB, fails. The success at the end adds no
// wait.
TEST_F(Commands, FailuresWaitThePenaltyTheirClientHasEarnedAndLoginComparesExactly) {
  settings_.PasswordEdit = " Secret";
  EXPECT_EQ(Send("PASS"), "-ERR Empty password");
  EXPECT_EQ(Send("USER"), "-ERR Empty username");
  EXPECT_EQ(Send("USER bob"), "+OK Username bob sounds cool");
  EXPECT_EQ(Send("PASS  Secret"), "-ERR Login failed");  // the argument is trimmed, so it never matches
  settings_.PasswordEdit = "Secret";
  EXPECT_EQ(Send("PASS secret"), "-ERR Login failed");
  EXPECT_EQ(Send("USER BOB"), "+OK Username BOB sounds cool");
  EXPECT_EQ(Send("PASS Secret"), "-ERR Login failed");
  EXPECT_EQ(waits_, (std::vector<int32_t>{100, 200, 300, 400, 500}));
  using F = LoginFailure;
  EXPECT_EQ(failures_, (std::vector<std::pair<F, std::string>>{
                           {F::EmptyPassword, ""}, {F::EmptyUsername, ""}, {F::WrongPassword, "bob"},
                           {F::WrongPassword, "bob"}, {F::WrongPassword, "BOB"}}));
  EXPECT_EQ(Send("USER bob"), "+OK Username bob sounds cool");
  EXPECT_EQ(Send("PASS Secret"), "+OK Login success");
  EXPECT_EQ(data_->GetState(), SessionState::Transaction);
  EXPECT_EQ(waits_.size(), 5u);
}

// A mode from an earlier USER line stays when a later USER has no modifier, or only a bare or
// unknown one. The modifier is matched in any case: "ALL" here and "All" in the table both give
// SPAM ALSO.
TEST_F(Commands, TheModeOfAnEarlierUserStays) {
  EXPECT_EQ(Send("USER bob+ALL"), "+OK Username bob (MOD: SPAM ALSO) sounds cool");
  EXPECT_EQ(Send("USER bob"), "+OK Username bob (MOD: SPAM ALSO) sounds cool");
  EXPECT_EQ(Send("USER bob+"), "+OK Username bob (MOD: SPAM ALSO) sounds cool");
}

// DELE only marks a message, and the numbers of the other messages stay the same. LIST, STAT and
// UIDL leave out message 2 while its mark is set, and every command naming it is refused. RSET
// clears all three marks.
TEST_F(Commands, DeletionMarksKeepNumbersAndRsetBringsThemBack) {
  Login();
  const std::string s1 = Size(message1_), s3 = Size(message3_);
  const std::string live = std::to_string(std::stoi(s1) + std::stoi(s3));
  EXPECT_EQ(Send("DELE 2"), "+OK message 2 deleted");
  EXPECT_EQ(Send("LIST"), Lines({"+OK 2 messages (" + live + " octets)", "1 " + s1, "3 " + s3, "."}));
  EXPECT_EQ(Send("STAT"), "+OK 2 " + live);
  EXPECT_EQ(Send("UIDL"), Lines({"+OK", "1 " + Digest(1), "3 " + Digest(3), "."}));
  for (const char* line : {"RETR 2", "LIST 2", "UIDL 2", "DELE 2", "TOP 2 1"})
    EXPECT_EQ(Send(line), "-ERR no such message, message is marked as deleted") << line;
  EXPECT_EQ(Send("DELE 1"), "+OK message 1 deleted");
  EXPECT_EQ(Send("DELE 3"), "+OK message 3 deleted");
  EXPECT_EQ(Send("LIST"), Lines({"+OK maildrop empty", "."}));
  EXPECT_EQ(Send("UIDL"), Lines({"+OK", "."}));
  EXPECT_EQ(Send("STAT"), "+OK 0 0");
  // Only the prefix is compared, since RSET counts all three messages again and the total was
  // already checked in the table test.
  EXPECT_EQ(Send("RSET").substr(0, 6), "+OK 3 ");
  EXPECT_EQ(Send("LIST 2"), "+OK 2 " + Size(message2_));
}

// With the bob+ALL mode the maildrop also holds the SPAM files, numbered 4 and 5. QUIT deletes
// only the marked files. A marked file already gone produces no log line. A marked path that
// cannot be deleted is logged once, and message 5 was never marked, so it stays.
TEST_F(Commands, QuitDeletesOnlyMarkedFilesAndLogsTheOnesItCannotDelete) {
  const std::string spam = WriteMessage("SPAM", 4, testing::SpamMessage("stored"));
  const std::string other = WriteMessage("SPAM", 5, testing::SpamMessage("kept"));
  Login("bob+ALL");
  EXPECT_EQ(Send("DELE 1"), "+OK message 1 deleted");
  EXPECT_EQ(Send("DELE 2"), "+OK message 2 deleted");
  EXPECT_EQ(Send("DELE 3"), "+OK message 3 deleted");
  EXPECT_EQ(Send("DELE 4"), "+OK message 4 deleted");
  // Message 2 vanished behind the session's back; message 3 turned into something undeletable.
  std::filesystem::remove(path2_);
  std::filesystem::remove(path3_);
  // A directory with contents now sits at path3_, so deleting that path fails.
  std::filesystem::create_directories(path3_ + "/inside");
  EXPECT_EQ(Send("QUIT"), "+OK See you later, alligator");
  EXPECT_EQ(data_->GetState(), SessionState::Update);
  EXPECT_FALSE(std::filesystem::exists(path1_));
  EXPECT_FALSE(std::filesystem::exists(spam));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(log_, std::vector<std::string>{"Unable to delete file \"" + path3_ + "\""});
  // After QUIT the session is in Update, where every line closes the connection.
  EXPECT_EQ(Send("RETR 1"), kClose);
}

// Destroying the session data without QUIT carries out no DELE mark, so the marked file stays.
TEST_F(Commands, SessionWithoutQuitDeletesNothing) {
  Login();
  EXPECT_EQ(Send("DELE 1"), "+OK message 1 deleted");
  data_.reset();
  EXPECT_TRUE(std::filesystem::exists(path1_));
}

// Each bad file is refused with its own reason. Message 1 is removed after log-in and gives an
// internal error. File 4 is not base64, and file 5 is empty. Files 6 and 7 both lack a final dot:
// the one with the X-KORVANT-Status header is served by RETR but refused by TOP, while the other
// is refused by both. The file named without dashes has no unique id, so UIDL refuses it but LIST
// still gives its size.
TEST_F(Commands, FilesThatChangedOrCannotBeDecodedAreRefusedWithTheirReplies) {
  const std::string undecodable = WriteFile("MAIL/" + MessageName(4), "not base64 !!!\r\n");
  const std::string empty = WriteFile("MAIL/" + MessageName(5), "");
  const std::string ours = WriteFile("MAIL/" + MessageName(6), Encode("X-KORVANT-Status: x\r\n\r\nno final dot\r\n") + "\r\n");
  const std::string theirs = WriteFile("MAIL/" + MessageName(7), Encode("Subject: x\r\n\r\nno final dot\r\n") + "\r\n");
  const std::string noDashes = WriteFile("MAIL/plain.ZOK", MessageText({"Subject: no id", "", "x", "."}));
  Login();
  std::filesystem::remove(path1_);
  struct Row {
    const char* line;
    std::string reply;
  } rows[] = {
      {"RETR 1", "-ERR no such message, unknown internal error has occured"},
      {"TOP 1 1", "-ERR no such message, unknown internal error has occured"},
      {"RETR 4", "-ERR no such message, unable to decode encrypted message file"},
      {"TOP 4 1", "-ERR no such message, unable to decode encrypted message file"},
      {"RETR 5", "-ERR no such message, message file is empty"},
      {"TOP 5 1", "-ERR no such message, message file is empty"},
      {"RETR 6", Lines({"+OK " + std::to_string(data_->Maildrop[5].octets) + " octets", "X-KORVANT-Status: x", "",
                        "no final dot", "."})},
      {"TOP 6 1", "-ERR no such message, unable to decode encrypted message file"},
      {"RETR 7", "-ERR no such message, unable to decode encrypted message file"},
      {"UIDL 8", "-ERR no such message, message is of invalid format"},
      {"LIST 8", "+OK 8 " + std::to_string(data_->Maildrop[7].octets)},
  };
  for (const auto& row : rows) EXPECT_EQ(Send(row.line), row.reply) << row.line;
  // Unreadable files are still counted in the maildrop, so STAT reports 8 messages.
  EXPECT_EQ(Send("STAT").substr(0, 6), "+OK 8 ");
  const std::string uidl = Send("UIDL");
  // A full UIDL listing leaves out the message that has no id and still lists its neighbour 7.
  EXPECT_EQ(uidl.find("\r\n8 "), std::string::npos) << uidl;
  EXPECT_NE(uidl.find("\r\n7 " + Digest(7)), std::string::npos) << uidl;
}

// A message with no empty line counts as all header, so TOP with 0 lines sends it whole,
// dot-stuffed: ".dotted" becomes "..dotted".
TEST_F(Commands, TopOfAMessageWithoutEmptyLineSendsItWhole) {
  WriteMessage("MAIL", 4, {"Subject: headers only", ".dotted", "."});
  Login();
  EXPECT_EQ(Send("TOP 4 0"), Lines({"+OK topmost 0 lines of message 4 follows", "Subject: headers only", "..dotted", "."}));
}

}  // namespace
}  // namespace korvant
