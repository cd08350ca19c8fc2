#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "pop3server/admission.h"
#include "pop3server/local_peer.h"

namespace korvant {
namespace {

TEST(IsLocalOrPrivateAddress, LoopbackHostAndThePrivateRanges) {
  struct Row {
    const char* address;
    bool allowed;
  } rows[] = {
      {"127.0.0.1", true},      {"127.0.0.2", false},      {"10.0.0.1", true},        {"10.255.255.255", true},
      {"11.0.0.1", false},      {"172.16.0.1", true},      {"172.20.1.5", true},      {"172.31.255.255", true},
      {"172.15.0.1", false},    {"172.32.0.1", false},     {"192.168.1.20", true},    {"192.169.1.1", false},
      {"192.168.1", false},     {"192.168.1.1.1", false},  {"192.168.1.1234", false}, {"110.0.0.1", false},
      {"1127.0.0.1", false},    {"", false},               {"8.8.8.8", false},
  };
  for (const auto& row : rows) EXPECT_EQ(IsLocalOrPrivateAddress(row.address), row.allowed) << row.address;
}

TEST(JudgeAddress, TheBoxFirstThenTheDefaultPasswordAdmitsTheOwnersOwnProgramsOnly) {
  struct Row {
    const char* address;
    bool allowExternal;
    bool defaultPassword;
    bool ownersSocket;
    DoorVerdict verdict;
  } rows[] = {
      {"127.0.0.1", false, true, true, DoorVerdict::Admitted},
      {"127.0.0.1", false, true, false, DoorVerdict::RefusedDefaultPassword},  // another user on this computer
      {"127.0.0.1", false, false, false, DoorVerdict::Admitted},               // with a password of the user's own
      {"127.0.0.2", true, true, true, DoorVerdict::Admitted},                  // the owner from any loopback address
      {"127.0.0.2", true, true, false, DoorVerdict::RefusedDefaultPassword},
      {"127.0.0.2", false, false, true, DoorVerdict::RefusedAddress},
      {"192.168.1.20", false, false, false, DoorVerdict::Admitted},
      {"192.168.1.20", false, true, false, DoorVerdict::RefusedDefaultPassword},  // a cafe's network is private too
      {"192.168.1.20", true, true, false, DoorVerdict::RefusedDefaultPassword},
      {"8.8.8.8", true, true, false, DoorVerdict::RefusedDefaultPassword},
      {"8.8.8.8", true, false, false, DoorVerdict::Admitted},
      {"8.8.8.8", false, false, false, DoorVerdict::RefusedAddress},
      {"", true, true, false, DoorVerdict::RefusedDefaultPassword},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(JudgeAddress(row.address, row.allowExternal, row.defaultPassword, row.ownersSocket), row.verdict)
        << row.address << " box " << row.allowExternal << " default " << row.defaultPassword << " owner's "
        << row.ownersSocket;
  }
}

TEST(ClientText, NamesTheUnixUserOfALoopbackClientThatIsNotTheOwner) {
  const uint32_t other = OwnUser() == 65534 ? 65533 : 65534;
  EXPECT_EQ(ClientText("127.0.0.1", OwnUser()), "\"127.0.0.1\"");
  EXPECT_EQ(ClientText("127.0.0.2", other), "\"127.0.0.2\" (" + UnixUserText(other) + ")");
  EXPECT_EQ(ClientText("127.0.0.1", std::nullopt), "\"127.0.0.1\" (Unix user unknown)");
  EXPECT_EQ(ClientText("10.1.2.3", std::nullopt), "\"10.1.2.3\"");
}

TEST(RefusalLogLine, NamesTheClientAndForTheDefaultPasswordTheRemedy) {
  EXPECT_EQ(RefusalLogLine(DoorVerdict::RefusedAddress, "\"172.32.0.1\""),
            "\"172.32.0.1\" is not allowed to use this server.");
  EXPECT_EQ(RefusalLogLine(DoorVerdict::RefusedDefaultPassword, "\"127.0.0.1\" (Unix user nobody)"),
            "\"127.0.0.1\" (Unix user nobody) is not allowed to use this server: the local password is still the "
            "built-in default, which serves only mail programs of " +
                UnixUserText(OwnUser()) +
                " on this computer. Set a password of your own (Settings page, or: korvant config set PasswordEdit -) "
                "to let other users and computers in.");
}

TEST(MaildropLock, OneHolderAndOnlyTheHolderReleases) {
  MaildropLock lock;
  int first = 0, second = 0;
  EXPECT_TRUE(lock.TryTake(&first));
  EXPECT_FALSE(lock.TryTake(&second));
  lock.Release(&second);  // a connection that never held it changes nothing
  EXPECT_EQ(lock.Holder(), &first);
  lock.Release(&first);
  EXPECT_TRUE(lock.IsFree());
  EXPECT_TRUE(lock.TryTake(&second));
}

TEST(MaildropLock, LogInsArrivingTogetherTakeItExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    MaildropLock lock;
    std::vector<std::thread> threads;
    std::atomic<int> taken{0};
    int holders[8];
    for (int& holder : holders) threads.emplace_back([&] { taken += lock.TryTake(&holder); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(taken, 1) << "round " << round;
  }
}

TEST(IsLoopbackAddress, AllOf127SlashEightAndNothingElse) {
  struct Row {
    const char* address;
    bool loopback;
  } rows[] = {
      {"127.0.0.1", true}, {"127.0.0.2", true},  {"127.255.255.254", true}, {"127.1.2", false},
      {"1127.0.0.1", false}, {"128.0.0.1", false}, {"10.0.0.1", false},      {"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsLoopbackAddress(row.address), row.loopback) << row.address;
    EXPECT_EQ(PenaltyGroupOf(row.address) == "127.0.0.0/8", row.loopback) << row.address;
  }
}

TEST(PenaltyGroupOf, OnLoopbackTheUnixUserElseTheAddress) {
  EXPECT_EQ(PenaltyGroupOf("127.0.0.1", 1000u), "local user 1000");
  EXPECT_EQ(PenaltyGroupOf("127.0.0.9", 1000u), "local user 1000");
  EXPECT_EQ(PenaltyGroupOf("127.0.0.1", 0u), "local user 0");
  EXPECT_EQ(PenaltyGroupOf("127.0.0.1"), "127.0.0.0/8");  // the user was not found
  EXPECT_EQ(PenaltyGroupOf("192.168.1.20"), "192.168.1.20");
}

// A room of connections, each with a number; closing one records its number. Each enters
// one millisecond after the one before, on a clock of the test's own.
class Room : public ::testing::Test {
 protected:
  using Clock = WaitingRoom::Clock;
  bool Enter(int id, const std::string& client) {
    now_ += std::chrono::milliseconds(1);
    return room_.Enter(&ids_[id], client, client, [this, id] { closed_.push_back(id); }, now_).entered;
  }
  void User(int id) { room_.UserSent(&ids_[id], now_); }
  void Pass(int id) { room_.CredentialsSent(&ids_[id]); }
  void Later(std::chrono::milliseconds time) { now_ += time; }

  WaitingRoom room_;
  int ids_[64] = {};
  std::vector<int> closed_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(Room, ANewcomerClosesOneThatSentNothingThenOneThatFailedNeverOneLoggingIn) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Enter(i, "local user 0"));
  User(0);
  Pass(0);  // waits for its turn at the penalty
  User(1);  // sent USER a moment ago: logging in
  User(2);
  Pass(2);
  ASSERT_TRUE(room_.BeginCheck(&ids_[2]));  // being checked: never closed
  EXPECT_TRUE(Enter(10, "local user 1000"));  // another user has places of its own
  EXPECT_TRUE(closed_.empty());

  EXPECT_TRUE(Enter(4, "local user 0"));
  EXPECT_EQ(closed_, std::vector<int>{3});  // the one that sent nothing
  EXPECT_TRUE(Enter(5, "local user 0"));
  EXPECT_EQ(closed_, (std::vector<int>{3, 4}));
  User(5);
  EXPECT_FALSE(Enter(6, "local user 0"));  // all logging in or being checked: the newcomer is turned away
  EXPECT_EQ(closed_, (std::vector<int>{3, 4}));

  Later(WaitingRoom::kLoggingIn);  // USER is long past for all of them
  room_.CheckFailed(&ids_[2]);
  EXPECT_TRUE(Enter(6, "local user 0"));
  EXPECT_EQ(closed_, (std::vector<int>{3, 4, 2}));  // the one whose password failed
  EXPECT_FALSE(room_.BeginCheck(&ids_[2]));        // closed before its next check: nothing is checked
  EXPECT_TRUE(Enter(7, "local user 0"));
  EXPECT_EQ(closed_, (std::vector<int>{3, 4, 2, 6}));  // the newest, having sent nothing, before older ones
  User(7);
  EXPECT_TRUE(Enter(8, "local user 0"));
  EXPECT_EQ(closed_, (std::vector<int>{3, 4, 2, 6, 0}));  // then the oldest of those waiting
  room_.Leave(&ids_[0]);  // a closed connection leaving changes nothing
  EXPECT_EQ(room_.Waiting(), 5u);
}

TEST_F(Room, WhenAllPlacesAreTakenTheClientWithTheMostMakesRoom) {
  for (int i = 0; i < static_cast<int>(WaitingRoom::kInAll) - 1; ++i)
    ASSERT_TRUE(Enter(i, "10.0.0." + std::to_string(i / 4)));  // seven full clients and one with three
  ASSERT_TRUE(Enter(31, "local user 0"));
  User(31);
  EXPECT_TRUE(closed_.empty());
  EXPECT_TRUE(Enter(40, "local user 0"));
  EXPECT_EQ(closed_, (std::vector<int>{0}));  // the oldest of a client with four
  EXPECT_TRUE(Enter(41, "10.0.0.7"));
  EXPECT_EQ(closed_, (std::vector<int>{0, 4}));  // its own client has three: another with four yields
  EXPECT_EQ(room_.Waiting(), WaitingRoom::kInAll);
}

TEST(LoginPenalties, GrowPerAddressUpToTheCapAndAreForgottenAfterSuccessOrQuiet) {
  LoginPenalties penalties;
  const auto start = LoginPenalties::Clock::now();
  const int64_t expected[] = {200, 400, 800, 1600, 3200, 6400, 12800, 15000, 15000};
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto failure = penalties.Failed("127.0.0.2", start);
    EXPECT_EQ(failure.count, static_cast<int>(i) + 1);
    EXPECT_EQ(failure.delay.count(), expected[i]) << "failure " << i + 1;
  }
  EXPECT_EQ(penalties.Failed("127.0.0.3", start).delay.count(), 200);  // each address on its own
  EXPECT_EQ(penalties.Failed("127.0.0.2", start + LoginPenalties::kMemory + std::chrono::seconds(1)).count, 1);
  penalties.Failed("127.0.0.2", start);
  penalties.Succeeded("127.0.0.2");
  EXPECT_EQ(penalties.Failed("127.0.0.2", start).count, 1);
}

TEST(LoginPenalties, ManyAddressesCannotGrowTheTableWithoutBound) {
  LoginPenalties penalties;
  const auto start = LoginPenalties::Clock::now();
  for (size_t i = 0; i < 3 * LoginPenalties::kMostAddresses; ++i)
    penalties.Failed("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                     start + std::chrono::milliseconds(i));
  // The newest addresses are still remembered.
  EXPECT_EQ(penalties.Failed("10.0.11.255", start + std::chrono::seconds(10)).count, 2);
}

}  // namespace
}  // namespace korvant

namespace korvant {
namespace {

using Clock = LoginPenalties::Clock;
using std::chrono::milliseconds;

TEST(LoginPenalties, WhileTheGateIsShutEvenTheRightPasswordWaitsForIt) {
  LoginPenalties penalties;
  const auto start = Clock::now();
  const uint64_t first = penalties.Arrive("127.0.0.0/8", start);
  ASSERT_TRUE(penalties.TakeTurn(first, start).check);  // nothing failed yet: checked at once
  EXPECT_EQ(penalties.Failed("127.0.0.0/8", start).delay, milliseconds(200));
  penalties.Finish(first);

  const uint64_t owner = penalties.Arrive("127.0.0.0/8", start + milliseconds(50));
  const auto turn = penalties.TakeTurn(owner, start + milliseconds(50));
  EXPECT_FALSE(turn.check);
  EXPECT_EQ(turn.wait, milliseconds(150));
  EXPECT_FALSE(penalties.TakeTurn(owner, start + milliseconds(199)).check);
  EXPECT_TRUE(penalties.TakeTurn(owner, start + milliseconds(200)).check);
  penalties.Succeeded("127.0.0.0/8");
  penalties.Finish(owner);
  const uint64_t next = penalties.Arrive("127.0.0.0/8", start + milliseconds(201));
  EXPECT_TRUE(penalties.TakeTurn(next, start + milliseconds(201)).check);  // success forgot the failures
}

TEST(LoginPenalties, AtEachOpeningTheOldestAndTheNewestFirstTriesAreCheckedSoTheOwnerComingLastIsAmongThem) {
  LoginPenalties penalties(PenaltyTimes{milliseconds(10), milliseconds(1000), std::chrono::minutes(1)});
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) penalties.Failed("10.0.0.9", start);  // the gate shut for 160 ms
  std::vector<uint64_t> guesses;
  for (int i = 0; i < 6; ++i) guesses.push_back(penalties.Arrive("10.0.0.9", start + milliseconds(i)));
  const uint64_t owner = penalties.Arrive("10.0.0.9", start + milliseconds(100));
  const auto opening = start + milliseconds(160);
  EXPECT_TRUE(penalties.TakeTurn(guesses[1], opening).wait > milliseconds(0));  // the second oldest waits on
  EXPECT_FALSE(penalties.TakeTurn(guesses[1], opening).check);
  EXPECT_TRUE(penalties.TakeTurn(guesses[0], opening).check);
  EXPECT_TRUE(penalties.TakeTurn(owner, opening).check);
  EXPECT_TRUE(penalties.TakeTurn(guesses[5], opening).check);
  EXPECT_FALSE(penalties.TakeTurn(guesses[4], opening).check);
  EXPECT_FALSE(penalties.TakeTurn(guesses[3], opening).check);
  // Those checked fail; the others wait for the next opening, which the failures set.
  penalties.Failed("10.0.0.9", opening);
  for (uint64_t done : {guesses[0], guesses[5]}) penalties.Finish(done);
  EXPECT_FALSE(penalties.TakeTurn(guesses[3], opening).check) << "shut while one is still being checked";
  penalties.Finish(owner);
  EXPECT_FALSE(penalties.TakeTurn(guesses[3], opening + milliseconds(1)).check);
  EXPECT_EQ(penalties.TakeTurn(guesses[3], opening).wait, milliseconds(320));
  // A client that leaves before its turn is never checked and holds nothing up.
  for (uint64_t left : {guesses[0], guesses[1], guesses[2]}) penalties.Finish(left);
  EXPECT_TRUE(penalties.TakeTurn(guesses[3], opening + milliseconds(320)).check);
}

// Guessers who send their next try the moment the last was refused are always newer than
// an owner who waits: their retries come after the owner's first try.
TEST(LoginPenalties, RetriesOfRefusedConnectionsComeAfterAnOwnersFirstTry) {
  LoginPenalties penalties(PenaltyTimes{milliseconds(10), milliseconds(1000), std::chrono::minutes(1)});
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) penalties.Failed("127.0.0.0/8", start);  // the gate shut for 160 ms
  const uint64_t owner = penalties.Arrive("127.0.0.0/8", start + milliseconds(10));
  std::vector<uint64_t> retries;
  for (int i = 0; i < 4; ++i) retries.push_back(penalties.Arrive("127.0.0.0/8", start + milliseconds(20 + i), true));
  const auto opening = start + milliseconds(160);
  EXPECT_TRUE(penalties.TakeTurn(retries[3], opening).check);
  EXPECT_TRUE(penalties.TakeTurn(owner, opening).check);
  EXPECT_TRUE(penalties.TakeTurn(retries[2], opening).check);
  EXPECT_FALSE(penalties.TakeTurn(retries[1], opening).check);
}

// Guessers of every shape against the gate with a clock of its own: however many log-ins
// wait, and however they are spread, an address gets at most 20 passwords checked in any
// minute.
TEST(LoginPenalties, NoAddressGetsMoreThanTwentyChecksInAnyMinute) {
  struct Strategy {
    const char* name;
    std::function<size_t(size_t opening)> waiting;  // log-ins waiting at each opening
  } strategies[] = {
      {"one at a time", [](size_t) { return size_t{1}; }},
      {"three at a time", [](size_t) { return size_t{3}; }},
      {"thirty-two at a time", [](size_t) { return size_t{32}; }},
      {"one for three openings, then three", [](size_t n) { return n < 3 ? size_t{1} : size_t{3}; }},
      {"one for five openings, then many", [](size_t n) { return n < 5 ? size_t{1} : size_t{32}; }},
  };
  for (const auto& strategy : strategies) {
    LoginPenalties penalties;
    const std::string group = "127.0.0.0/8";
    auto now = Clock::now();
    const auto end = now + std::chrono::minutes(10);
    std::vector<Clock::time_point> checks;
    for (size_t opening = 0; now < end; ++opening) {
      std::vector<uint64_t> tickets;
      for (size_t i = 0; i < strategy.waiting(opening); ++i) tickets.push_back(penalties.Arrive(group, now));
      milliseconds wait{15000};
      for (uint64_t ticket : tickets) {
        const auto turn = penalties.TakeTurn(ticket, now);
        if (!turn.check) {
          wait = std::min(wait, turn.wait);
          continue;
        }
        checks.push_back(now);
        wait = std::min(wait, penalties.Failed(group, now).delay);
        penalties.Finish(ticket);
      }
      for (uint64_t ticket : tickets) penalties.Finish(ticket);  // the rest give up; new ones come
      now += std::max(wait, milliseconds(1));
    }
    size_t most = 0;
    for (size_t i = 0; i < checks.size(); ++i) {
      size_t inMinute = 0;
      for (size_t j = i; j < checks.size() && checks[j] - checks[i] <= std::chrono::minutes(1); ++j) ++inMinute;
      most = std::max(most, inMinute);
    }
    EXPECT_LE(most, 20u) << strategy.name;
    EXPECT_GE(checks.size(), 30u) << strategy.name << ": the gate must still let the owner try";
  }
}

}  // namespace
}  // namespace korvant
