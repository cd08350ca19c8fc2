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

TEST(ServerFree, OneSessionAtATimeAndABusyServerIsNamedFirst) {
  ServerFree gate;
  EXPECT_EQ(gate.TryAdmit("11.0.0.1", false, &gate), Admission::RefusedAddress);
  EXPECT_TRUE(gate.IsFree());  // a refused connection never changes it
  EXPECT_EQ(gate.TryAdmit("11.0.0.1", true, &gate), Admission::Admitted);
  EXPECT_FALSE(gate.IsFree());
  EXPECT_EQ(gate.Holder(), &gate);
  EXPECT_EQ(gate.TryAdmit("127.0.0.1", true, &gate), Admission::RefusedBusy);
  EXPECT_EQ(gate.TryAdmit("11.0.0.1", false, &gate), Admission::RefusedBusy);
  gate.Release();
  EXPECT_EQ(gate.Holder(), nullptr);
  EXPECT_EQ(gate.TryAdmit("192.168.1.20", false, &gate), Admission::Admitted);
}

TEST(ServerFree, ConnectionsArrivingTogetherAdmitExactlyOne) {
  for (int round = 0; round < 50; ++round) {
    ServerFree gate;
    std::vector<std::thread> threads;
    std::atomic<int> admitted{0};
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] { admitted += gate.TryAdmit("127.0.0.1", false, &gate) == Admission::Admitted; });
    for (auto& t : threads) t.join();
    ASSERT_EQ(admitted, 1) << "round " << round;
  }
}

TEST(RefusalLogLine, NamesTheReason) {
  EXPECT_EQ(RefusalLogLine(Admission::RefusedBusy, "11.0.0.1"), "Two connections are not allowed at the same time.");
  EXPECT_EQ(RefusalLogLine(Admission::RefusedAddress, "172.32.0.1"), "\"172.32.0.1\" is not allowed to use this server.");
}

}  // namespace
}  // namespace korvant
