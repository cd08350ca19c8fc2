// The record of which server ids head each account host's recent messages.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "store/authserv_sightings.h"
#include "temp_folder.h"

namespace korvant {
namespace {

using Kind = AuthservSightings::Count::Kind;

// Renders counts as "id n", using "(without id)" and "(none)" for the other two kinds, joined by
// commas in the order CountsFor returns them.
std::string Describe(const std::vector<AuthservSightings::Count>& counts) {
  std::string text;
  for (const auto& count : counts) {
    const std::string what = count.kind == Kind::Id ? count.id : count.kind == Kind::WithoutId ? "(without id)" : "(none)";
    text += (text.empty() ? "" : ", ") + what + " " + std::to_string(count.messages);
  }
  return text;
}

TEST(AuthservSightings, CountsTheRecentMessagesOfEachHostAndKeepsThem) {
  testing::TempFolder folder;
  const std::string path = (folder.Path() / "AUTHSERV.TXT").string();
  {
    // Host names match regardless of case. A missing id counts as (none) and an empty one as
    // (without id), and each blank, CR or LF in an id becomes "?".
    AuthservSightings record(path);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(record.Record("pop.gmail.com", std::string("mx.google.com")));
    record.Record("POP.gmail.com", std::nullopt);
    record.Record("outlook.office365.com", std::string());
    record.Record("pop.gmail.com", std::string("evil id\r\nwith breaks"));
  }
  const AuthservSightings again(path);
  EXPECT_EQ(Describe(again.CountsFor("pop.gmail.com")), "mx.google.com 3, (none) 1, evil?id??with?breaks 1");
  EXPECT_EQ(again.MessagesFor("Pop.Gmail.Com"), 5u);
  EXPECT_EQ(Describe(again.CountsFor("outlook.office365.com")), "(without id) 1");
  EXPECT_TRUE(again.CountsFor("unknown.example").empty());
}

TEST(AuthservSightings, StaysBounded) {
  testing::TempFolder folder;
  const std::string path = (folder.Path() / "AUTHSERV.TXT").string();
  AuthservSightings record(path);
  // Only the last kRecentMessages messages of a host count, so after twice that many the older id
  // is gone.
  for (size_t i = 0; i < 2 * AuthservSightings::kRecentMessages; ++i)
    record.Record("pop.gmail.com", i < AuthservSightings::kRecentMessages ? std::string("old.example") : std::string("mx.google.com"));
  EXPECT_EQ(Describe(record.CountsFor("pop.gmail.com")), "mx.google.com 50");
  // One host more than kMaxHosts pushes out the least recently recorded host, while host1 stays.
  for (size_t i = 0; i <= AuthservSightings::kMaxHosts; ++i) record.Record("host" + std::to_string(i), std::nullopt);
  EXPECT_EQ(record.MessagesFor("pop.gmail.com"), 0u);  // the least recent host went
  EXPECT_EQ(record.MessagesFor("host1"), 1u);
  record.Record("h", std::string(1000, 'x'));
  // The file is read while the record is still open, so Record writes it out itself; a
  // 1000-character id must not push it past this bound.
  EXPECT_LT(ReadFileBytes(path)->size(), 64 * (AuthservSightings::kRecentMessages + 1) * (AuthservSightings::kLongestId + 2));
}

TEST(AuthservSightings, ADamagedFileGivesWhatCanBeRead) {
  testing::TempFolder folder;
  const std::string path = (folder.Path() / "AUTHSERV.TXT").string();
  // The length argument keeps the bytes after the leading NUL; the 50 bytes hold a junk line, a
  // host with nothing after it, and a line that yields three counts.
  WriteFileAtomic(path, std::string("\0\xff garbage\nlonely\nok.example =mx.example - 0 junk\n", 50));
  const AuthservSightings record(path);
  EXPECT_EQ(Describe(record.CountsFor("ok.example")), "(without id) 1, (none) 1, mx.example 1");
  EXPECT_EQ(record.MessagesFor("lonely"), 0u);
}

}  // namespace
}  // namespace korvant
