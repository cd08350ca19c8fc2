#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pop3server/admission.h"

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

TEST(JudgeAddress, TheBoxFirstThenTheDefaultPasswordAdmitsThisComputerOnly) {
  struct Row {
    const char* address;
    bool allowExternal;
    bool defaultPassword;
    DoorVerdict verdict;
  } rows[] = {
      {"127.0.0.1", false, true, DoorVerdict::Admitted},
      {"127.0.0.2", true, true, DoorVerdict::RefusedDefaultPassword},  // only what "localhost" connects from
      {"127.0.0.2", false, false, DoorVerdict::RefusedAddress},
      {"192.168.1.20", false, false, DoorVerdict::Admitted},
      {"192.168.1.20", false, true, DoorVerdict::RefusedDefaultPassword},  // a cafe's network is private too
      {"192.168.1.20", true, true, DoorVerdict::RefusedDefaultPassword},
      {"8.8.8.8", true, true, DoorVerdict::RefusedDefaultPassword},
      {"8.8.8.8", true, false, DoorVerdict::Admitted},
      {"8.8.8.8", false, false, DoorVerdict::RefusedAddress},
      {"", true, true, DoorVerdict::RefusedDefaultPassword},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(JudgeAddress(row.address, row.allowExternal, row.defaultPassword), row.verdict)
        << row.address << " box " << row.allowExternal << " default " << row.defaultPassword;
  }
}

TEST(RefusalLogLine, NamesTheClientAndForTheDefaultPasswordTheRemedy) {
  EXPECT_EQ(RefusalLogLine(DoorVerdict::RefusedAddress, "172.32.0.1"), "\"172.32.0.1\" is not allowed to use this server.");
  EXPECT_EQ(RefusalLogLine(DoorVerdict::RefusedDefaultPassword, "10.1.2.3"),
            "\"10.1.2.3\" is not allowed to use this server: the local password is still the built-in default, which "
            "admits this computer only. Set a password of your own (Settings page, or: korvant config set "
            "PasswordEdit -) to let other computers in.");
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

TEST(WaitingRoom, LimitsEachAddressAndAll) {
  WaitingRoom room;
  for (size_t i = 0; i < WaitingRoom::kPerAddress; ++i) EXPECT_TRUE(room.TryEnter("127.0.0.2"));
  EXPECT_FALSE(room.TryEnter("127.0.0.2"));
  EXPECT_TRUE(room.TryEnter("127.0.0.1"));  // another client still gets in
  room.Leave("127.0.0.2");
  EXPECT_TRUE(room.TryEnter("127.0.0.2"));
  room.Leave("10.9.9.9");  // never entered: nothing changes
  EXPECT_EQ(room.Waiting(), WaitingRoom::kPerAddress + 1);

  WaitingRoom full;
  size_t admitted = 0;
  for (int a = 0; a < 20; ++a)
    for (size_t i = 0; i < WaitingRoom::kPerAddress; ++i) admitted += full.TryEnter("10.0.0." + std::to_string(a));
  EXPECT_EQ(admitted, WaitingRoom::kInAll);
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
