/*
 * Tests the per-domain sender database. DayDistance and EntryAge do the date arithmetic.
 * THandicaps keeps four counts and a last-seen day per domain; CheckDomain turns the counts into
 * an answer and TeachDomain adds to them. SaveDatabase and LoadDatabase move the entries through
 * an encoded, digest-sealed file with a last good copy beside it. Each test builds its THandicaps
 * with a fixed today so that ages and ageing are repeatable, and LoadDatabase's DatabaseLoad
 * result is driven by writing bytes straight into the file before loading.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "base/files.h"
#include "byte_damage.h"
#include "rules/day_distance.h"
#include "rules/handicaps.h"
#include "store/cipher.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// Every age and expected save below is reckoned against this day.
constexpr const char* kToday = "20040510";

// THandicaps asks the given function for today as YYYYMMDD, and fixing it keeps ages repeatable.
THandicaps FixedDay() {
  return THandicaps([] { return std::string(kToday); });
}

class Database : public ::testing::Test {
 protected:
  // The folder name carries the process id and the test name, so tests and parallel runs do not
  // share a file. A folder left over from an aborted run is cleared first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvant-handicaps-" + std::to_string(::getpid()) +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File() const { return (dir_ / "DATABASE.CFG").string(); }
  // Writes the lines unencoded and without a digest, as a hand-made file would look.
  void WritePlain(const StringList& lines) const { WriteFileAtomic(File(), JoinLines(lines)); }
  // The entry lines of the file; every file this program writes ends in its digest line.
  StringList DecodedFileLines() const {
    // Decodes the whole file and checks its seal, so the file must exist here.
    const std::string text = Decode(*ReadFileBytes(File()));
    const Unsealed unsealed = CheckSeal(text);
    EXPECT_EQ(unsealed.check, SealCheck::Sealed);
    return SplitLines(unsealed.content);
  }

  fs::path dir_;
};

// Months count as 30 days and years as 360. For example, 20040510 against 20040312 is 2 × 30 + 10
// − 12 = 58 in either order, and 20040131 to 20040201 is 0. A date whose first eight bytes are not
// all digits gives 0, and bytes after the eighth are ignored.
TEST(DayDistance, ThirtyDayMonthsAndUnreadableDates) {
  struct Row {
    const char* a;
    const char* b;
    int expected;
  } rows[] = {
      {"20040131", "20040201", 0},  {"20040510", "20040312", 58}, {"20040312", "20040510", 58},
      {"20040101", "20040108", 7},  {"20040130", "20040201", 1},  {"20031231", "20040101", 0},
      {"00000000", "00000001", 1},  {"20040101", "20050101", 360}, {"2004", "20040101", 0},
      {"2004x101", "20040101", 0},  {"", "", 0},                  {"20040101extra", "20040102", 1},
  };
  for (const auto& row : rows) EXPECT_EQ(DayDistance(row.a, row.b), row.expected) << row.a << " " << row.b;
}

// Age is the distance from the last-seen day to today: 20040311 is 59 days old and 20040310 is 60.
// The never-seen date 00000000 also gives 60, while a future or unreadable date gives 0.
TEST(EntryAge, NeverSeenIsSixtyFutureAndUnreadableAreZero) {
  struct Row {
    const char* lastSeen;
    int expected;
  } rows[] = {
      {"00000000", 60}, {"20040311", 59}, {"20040310", 60}, {"20040509", 1},
      {"20040510", 0},  {"20050101", 0},  {"2004051x", 0},  {"", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(EntryAge(row.lastSeen, kToday), row.expected) << row.lastSeen;
}

// The rows count the first two levels as good and the last two as bad, and they need more than ten
// messages in all: 9,0,0,1 totals ten and gets no judgement. The boundary lies between 8 of 12,
// which gets no judgement, and 9 of 13, which does.
TEST_F(Database, CheckAnswersFromTheCounts) {
  struct Row {
    const char* counts;
    HandicapAnswer expected;
  } rows[] = {
      {"8,0,2,1", HandicapAnswer::GoodSender},   {"3,0,4,4", HandicapAnswer::BadSender},
      {"6,0,6,0", HandicapAnswer::NoJudgement},  {"9,0,0,1", HandicapAnswer::NoJudgement},
      {"0,11,0,0", HandicapAnswer::GoodSender},  {"0,0,0,11", HandicapAnswer::BadSender},
      {"8,0,0,4", HandicapAnswer::NoJudgement},  {"9,0,0,4", HandicapAnswer::GoodSender},
      {"4,0,9,0", HandicapAnswer::BadSender},    {"4,0,8,0", HandicapAnswer::NoJudgement},
  };
  for (const auto& row : rows) {
    WritePlain({std::string("<ENTRY DOMAIN=\"d.com\" COUNTS=\"") + row.counts + "\" LASTSEEN=\"20040501\" />"});
    THandicaps db = FixedDay();
    db.LoadDatabase(File());
    EXPECT_EQ(db.CheckDomain("d.com"), row.expected) << row.counts;
  }
  THandicaps db = FixedDay();
  EXPECT_EQ(db.CheckDomain("unknown.com"), HandicapAnswer::NoJudgement);
}

TEST_F(Database, LookupsIgnoreCase) {
  WritePlain({"<ENTRY DOMAIN=\"Mixed.Org\" COUNTS=\"11,0,0,0\" LASTSEEN=\"20040501\" />"});
  THandicaps db = FixedDay();
  db.LoadDatabase(File());
  EXPECT_EQ(db.CheckDomain("mixed.org"), HandicapAnswer::GoodSender);
  // Teaching level 0 adds one to the first count of the entry, which is found without regard to
  // case. The count goes from 11 to 12, and the stored spelling Mixed.Org is kept.
  db.TeachDomain("MIXED.ORG", 0);
  ASSERT_EQ(db.Entries().size(), 1u);
  EXPECT_EQ(db.Entries()[0].Domain, "Mixed.Org");
  EXPECT_EQ(db.Entries()[0].Counts[0], 12u);

  // A domain not yet known is stored in lower case, with the day it was taught as its last-seen
  // day.
  db.TeachDomain("Example.COM", 2);
  ASSERT_EQ(db.Entries().size(), 2u);
  EXPECT_EQ(db.Entries()[1].Domain, "example.com");
  ASSERT_NE(db.Find("EXAMPLE.com"), nullptr);
  EXPECT_EQ(db.Find("EXAMPLE.com")->Counts[2], 1u);
  EXPECT_EQ(db.Find("example.com")->LastSeen, kToday);
}

// Levels 4 and −1 lie outside 0 to 3, so the entry is still made and its day set, but no count
// moves.
TEST_F(Database, TeachingALevelOutsideTheRangeOnlyRefreshesLastSeen) {
  THandicaps db = FixedDay();
  db.TeachDomain("x.com", 4);
  db.TeachDomain("x.com", -1);
  const THandicapEntry* entry = db.Find("x.com");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->LastSeen, kToday);
  EXPECT_EQ(entry->Counts, (std::array<uint32_t, 4>{0, 0, 0, 0}));
}

// Save keeps only entries that have a domain and are younger than 60 days: b.com at 59 days stays,
// while c.com at 60, never.com and the empty domain go. Sorting ignores case, so 0first.net comes
// first and a-z.com sorts before A.com because '-' is below '.'.
TEST_F(Database, SaveWritesSortedEncryptedEntriesSeenWithinSixtyDays) {
  WritePlain({
      "<ENTRY DOMAIN=\"b.com\" COUNTS=\"1,2,3,4\" LASTSEEN=\"20040311\" />",
      "<ENTRY DOMAIN=\"c.com\" COUNTS=\"1,0,0,0\" LASTSEEN=\"20040310\" />",
      "<ENTRY DOMAIN=\"A.com\" COUNTS=\"0,0,0,7\" LASTSEEN=\"20040510\" />",
      "<ENTRY DOMAIN=\"never.com\" COUNTS=\"5,5,5,5\" LASTSEEN=\"00000000\" />",
      "<ENTRY DOMAIN=\"\" COUNTS=\"5,5,5,5\" LASTSEEN=\"20040510\" />",
      "<ENTRY DOMAIN=\"a-z.com\" COUNTS=\"0,1,0,0\" LASTSEEN=\"20040509\" />",
  });
  THandicaps db = FixedDay();
  db.LoadDatabase(File());
  db.TeachDomain("0first.net", 1);
  db.SaveDatabase(File());

  // The saved file is one encoded line, so it cannot begin with a tag, and it ends in CRLF.
  const StringList raw = SplitLines(*ReadFileBytes(File()));
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_NE(raw[0].front(), '<');
  EXPECT_TRUE(ReadFileBytes(File())->ends_with("\r\n"));
  EXPECT_EQ(DecodedFileLines(), (StringList{
                                    "<ENTRY DOMAIN=\"0first.net\" COUNTS=\"0,1,0,0\" LASTSEEN=\"20040510\" />",
                                    "<ENTRY DOMAIN=\"a-z.com\" COUNTS=\"0,1,0,0\" LASTSEEN=\"20040509\" />",
                                    "<ENTRY DOMAIN=\"A.com\" COUNTS=\"0,0,0,7\" LASTSEEN=\"20040510\" />",
                                    "<ENTRY DOMAIN=\"b.com\" COUNTS=\"1,2,3,4\" LASTSEEN=\"20040311\" />",
                                }));
  // Old entries stay in memory until the program ends.
  EXPECT_NE(db.Find("c.com"), nullptr);
  EXPECT_NE(db.Find("never.com"), nullptr);
}

TEST_F(Database, EncryptedRoundTripKeepsEveryEntry) {
  THandicaps first = FixedDay();
  first.LoadDatabase(File());
  // Level n is taught n + 1 times, giving counts 1,2,3,4.
  for (int level = 0; level < 4; ++level) {
    for (int i = 0; i <= level; ++i) first.TeachDomain("round.trip", level);
  }
  // Taught in mixed case, this domain is stored in lower case, yet Find with the first database's
  // spelling still reaches it in the second.
  first.TeachDomain("Other.Example", 3);
  first.SaveDatabase(File());

  THandicaps second = FixedDay();
  second.LoadDatabase(File());
  ASSERT_EQ(second.Entries().size(), 2u);
  for (const THandicapEntry& entry : first.Entries()) {
    const THandicapEntry* loaded = second.Find(entry.Domain);
    ASSERT_NE(loaded, nullptr) << entry.Domain;
    EXPECT_EQ(loaded->Domain, entry.Domain);
    EXPECT_EQ(loaded->Counts, entry.Counts) << entry.Domain;
    EXPECT_EQ(loaded->LastSeen, entry.LastSeen) << entry.Domain;
  }
}

TEST_F(Database, PlainFilesAreReadWithoutDecoding) {
  struct Row {
    const char* name;
    StringList lines;
    StringList domains;
  } rows[] = {
      {"entry first",
       {"<ENTRY DOMAIN=\"z.com\" COUNTS=\"1,1,1,1\" LASTSEEN=\"20040501\" />",
        "<ENTRY DOMAIN=\"y.com\" COUNTS=\"2,2,2,2\" LASTSEEN=\"20040502\" />"},
       {"y.com", "z.com"}},
      {"empty first line",
       {"", "garbage", "<ENTRY DOMAIN=\"p.com\" COUNTS=\"1,1,1,1\" LASTSEEN=\"20040501\" />", "<entry lower case/>"},
       {"p.com"}},
      {"any tag first", {"<DATABASE>", "<ENTRY DOMAIN=\"q.com\" COUNTS=\"1,1,1,1\" LASTSEEN=\"20040501\" />"}, {"q.com"}},
  };
  // Each row is a plain file read line by line. Lines other than an upper-case ENTRY tag are
  // passed over, and the entries come back sorted, as the first row's z.com then y.com shows.
  for (const auto& row : rows) {
    WritePlain(row.lines);
    THandicaps db = FixedDay();
    db.LoadDatabase(File());
    StringList domains;
    for (const auto& entry : db.Entries()) domains.push_back(entry.Domain);
    EXPECT_EQ(domains, row.domains) << row.name;
  }
}

TEST_F(Database, DamagedContentGivesAnEmptyDatabaseOrZeroedEntries) {
  // Text that decodes to nothing readable leaves the database empty, yet the database keeps the
  // file name for later saves.
  WriteFileAtomic(File(), "this is no Base64 at all {}\r\n");
  THandicaps db = FixedDay();
  db.LoadDatabase(File());
  EXPECT_TRUE(db.Entries().empty());
  EXPECT_EQ(db.FileName(), File());

  // This is a plain file with one readable entry. Counts that are not four numbers give zero
  // counts and last-seen 00000000, and a longer date is cut to its first eight bytes.
  WritePlain({
      "<ENTRY DOMAIN=\"bad.com\" COUNTS=\"11,0,x,0\" LASTSEEN=\"20040501\" />",
      "<ENTRY DOMAIN=\"short.com\" COUNTS=\"11,0,0\" LASTSEEN=\"20040501\" />",
      "<ENTRY DOMAIN=\"good.com\" COUNTS=\"11,0,0,0\" LASTSEEN=\"2004050199\" />",
      "<ENTRY DOMAIN=\"noquotes.com />",
  });
  db.LoadDatabase(File());
  for (const char* domain : {"bad.com", "short.com"}) {
    const THandicapEntry* entry = db.Find(domain);
    ASSERT_NE(entry, nullptr) << domain;
    EXPECT_EQ(entry->Counts, (std::array<uint32_t, 4>{0, 0, 0, 0})) << domain;
    EXPECT_EQ(entry->LastSeen, "00000000") << domain;
    EXPECT_EQ(db.CheckDomain(domain), HandicapAnswer::NoJudgement) << domain;
  }
  EXPECT_EQ(db.Find("good.com")->LastSeen, "20040501");
  EXPECT_EQ(db.CheckDomain("good.com"), HandicapAnswer::GoodSender);

  // Only good.com is saved, since the zeroed entries count as never seen and so as 60 days old.
  db.SaveDatabase(File());
  EXPECT_EQ(DecodedFileLines(),
            (StringList{"<ENTRY DOMAIN=\"good.com\" COUNTS=\"11,0,0,0\" LASTSEEN=\"20040501\" />"}));
}

// Only a file this program wrote can be known to be damaged: every decoded line of it is an
// entry in exactly the written form. A plain file keeps the lenient reading.
TEST_F(Database, LoadTellsAWholeFileFromADamagedOne) {
  // With no file at all the load reports NotFound. The save after teaching writes both the file
  // and its last good copy.
  THandicaps db = FixedDay();
  EXPECT_EQ(db.LoadDatabase(File()), DatabaseLoad::NotFound);
  for (int i = 0; i < 40; ++i) db.TeachDomain("domain" + std::to_string(i) + ".example", i % 4);
  db.SaveDatabase(File());
  const std::string good = *ReadFileBytes(File());
  EXPECT_EQ(db.LoadDatabase(File()), DatabaseLoad::Loaded);
  EXPECT_EQ(db.Entries().size(), 40u);

  struct Row {
    const char* name;
    std::string bytes;
  };
  std::string changed = good;
  // Exactly one character changes: it becomes 'B' if it was 'A', and 'A' otherwise.
  changed[good.size() / 2] = changed[good.size() / 2] == 'A' ? 'B' : 'A';  // one Base64 character
  // An encoded file without a digest must hold only entry lines, so the stray "hello" marks it as
  // damaged.
  const std::vector<Row> damaged = {
      {"one byte changed", changed},
      {"cut short", good.substr(0, good.size() / 2) + "\r\n"},
      {"not Base64", "this is no Base64 at all {}\r\n"},
      {"foreign lines", Encode("<ENTRY DOMAIN=\"a.com\" COUNTS=\"1,0,0,0\" LASTSEEN=\"20040501\" />\r\nhello\r\n") + "\r\n"},
  };
  // Each damaged file is answered with the 40 entries from the last good copy.
  for (const Row& row : damaged) {
    WriteFileAtomic(File(), row.bytes);
    EXPECT_EQ(db.LoadDatabase(File()), DatabaseLoad::FromLastGood) << row.name;
    EXPECT_EQ(db.Entries().size(), 40u) << row.name;
  }
  // Without the copy there is nothing to fall back on, so each damaged file reports Damaged.
  fs::remove(LastGoodDatabasePath(File()));
  for (const Row& row : damaged) {
    WriteFileAtomic(File(), row.bytes);
    EXPECT_EQ(db.LoadDatabase(File()), DatabaseLoad::Damaged) << row.name << ", no last good copy";
  }
  // A plain file is read leniently: the tag and the junk line are passed over, and the load counts
  // as whole.
  WritePlain({"<DATABASE>", "<ENTRY DOMAIN=\"q.com\" COUNTS=\"1,1,1,1\" LASTSEEN=\"20040501\" />", "junk"});
  EXPECT_EQ(db.LoadDatabase(File()), DatabaseLoad::Loaded);
}

// The program writes no file without an entry or a digest, so one that holds neither was
// wiped, cut or put there by mistake: read as a hand-made plain file it would be saved back
// empty over the file and its last good copy.
TEST_F(Database, AFileWithoutAnEntryThatReadsIsDamage) {
  THandicaps writer = FixedDay();
  writer.LoadDatabase(File());
  for (int i = 0; i < 7; ++i) writer.TeachDomain("sender" + std::to_string(i) + ".example", 0);
  writer.SaveDatabase(File());
  const std::string good = *ReadFileBytes(File());

  struct Row {
    const char* name;
    std::string bytes;  // empty with `folder`: a folder in the file's place
    bool folder = false;
  };
  // Each of these is answered from the last good copy, even the settings file, whose seal is sound
  // but whose lines are not entries.
  const std::vector<Row> rows = {
      {"empty", ""},
      {"one line break", "\n"},
      {"line breaks", "\r\n\r\n"},
      {"a tag", "<"},
      {"plain lines without an entry", JoinLines({"<DATABASE>", "<ENTRY DOMAIN=\"x.com\" />", "junk"})},
      {"an entry whose counts do not read", JoinLines({"<ENTRY DOMAIN=\"x.com\" COUNTS=\"1,x\" LASTSEEN=\"20040501\" />"})},
      {"the settings file", Encode(SealText("<SETUP INSTALL=\"\">\r\n  <WELCOME BOOLEAN=\"1\" />\r\n</SETUP>\r\n")) + "\r\n"},
      {"a folder", "", true},
  };
  for (const Row& row : rows) {
    // The previous row may have left a folder here, so it is removed whole before this row's bytes
    // are written.
    fs::remove_all(File());
    if (row.folder) fs::create_directories(fs::path(File()) / "inside");
    else WriteFileAtomic(File(), row.bytes);
    THandicaps db = FixedDay();
    EXPECT_EQ(db.LoadDatabase(File()), DatabaseLoad::FromLastGood) << row.name;
    EXPECT_EQ(db.Entries().size(), 7u) << row.name;
  }
  // With both the file and its copy gone, a bare line break reports Damaged and leaves the
  // database empty.
  fs::remove_all(File());
  fs::remove(LastGoodDatabasePath(File()));
  WriteFileAtomic(File(), "\n");
  THandicaps db = FixedDay();
  EXPECT_EQ(db.LoadDatabase(File()), DatabaseLoad::Damaged) << "no last good copy";
  EXPECT_TRUE(db.Entries().empty());
}

TEST_F(Database, AHandMadeFileWithOneEntryThatReadsAndAnEmptyDatabaseWithItsDigestStillRead) {
  // A hand-made file needs only one readable entry among its other lines, and "/>" without a blank
  // before it still reads.
  WritePlain({"", "<ENTRY DOMAIN=\"hand.example\" COUNTS=\"9,0,0,3\" LASTSEEN=\"20040501\"/>", "notes"});
  THandicaps db = FixedDay();
  EXPECT_EQ(db.LoadDatabase(File()), DatabaseLoad::Loaded);
  ASSERT_NE(db.Find("hand.example"), nullptr);
  EXPECT_EQ(db.Find("hand.example")->Counts, (std::array<uint32_t, 4>{9, 0, 0, 3}));

  // A database that has learned nothing yet is saved as its digest alone.
  THandicaps empty = FixedDay();
  // A database with no entries, saved without ever loading, writes its digest alone, and that file
  // still loads as whole.
  empty.SaveDatabase(File());
  EXPECT_EQ(db.LoadDatabase(File()), DatabaseLoad::Loaded);
  EXPECT_TRUE(db.Entries().empty());
}

// The last good copy is what a damaged file is answered with: only ageing takes an entry out
// of it, never a database that came from a file holding less.
TEST_F(Database, TheLastGoodCopyLosesEntriesOnlyToAgeing) {
  THandicaps writer = FixedDay();
  writer.LoadDatabase(File());
  for (int i = 0; i < 5; ++i) writer.TeachDomain("kept" + std::to_string(i) + ".example", 0);
  writer.SaveDatabase(File());
  // This is the copy as the first save left it, holding the five kept domains.
  const std::string lastGood = *ReadFileBytes(LastGoodDatabasePath(File()));

  // A hand-made file of one entry replaces the file; the five entries stay in the copy.
  WritePlain({"<ENTRY DOMAIN=\"other.example\" COUNTS=\"1,0,0,0\" LASTSEEN=\"20040509\" />"});
  THandicaps fewer = FixedDay();
  ASSERT_EQ(fewer.LoadDatabase(File()), DatabaseLoad::Loaded);
  fewer.SaveDatabase(File());
  // The copy is unchanged byte for byte, since the save held only other.example.
  EXPECT_EQ(ReadFileBytes(LastGoodDatabasePath(File())), lastGood);

  // Holding all five again, the save becomes the copy.
  for (int i = 0; i < 5; ++i) fewer.TeachDomain("kept" + std::to_string(i) + ".example", 1);
  fewer.SaveDatabase(File());
  EXPECT_EQ(ReadFileBytes(LastGoodDatabasePath(File())), ReadFileBytes(File()));

  // Sixty days later the five have aged out: a save without them replaces the copy.
  THandicaps later([] { return std::string("20040715"); });
  WritePlain({"<ENTRY DOMAIN=\"new.example\" COUNTS=\"1,0,0,0\" LASTSEEN=\"20040714\" />"});
  ASSERT_EQ(later.LoadDatabase(File()), DatabaseLoad::Loaded);
  later.SaveDatabase(File());
  EXPECT_EQ(ReadFileBytes(LastGoodDatabasePath(File())), ReadFileBytes(File()));
}

TEST_F(Database, MissingFileGivesAnEmptyDatabaseThatRemembersItsName) {
  THandicaps db = FixedDay();
  // The entry taught before loading is dropped, because a load replaces what the database held
  // even when the file is missing.
  db.TeachDomain("before.load", 0);
  db.LoadDatabase(File());
  EXPECT_TRUE(db.Entries().empty());
  EXPECT_EQ(db.FileName(), File());
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(Database, EveryTwentyFifthTeachingAfterALoadSaves) {
  // A database that was never loaded does not count its teachings toward a save.
  THandicaps unloaded = FixedDay();
  for (int i = 0; i < 30; ++i) unloaded.TeachDomain("x.com", 0);
  EXPECT_EQ(unloaded.TeachCount(), 0);

  THandicaps db = FixedDay();
  db.LoadDatabase(File());
  for (int i = 0; i < 24; ++i) db.TeachDomain("x.com", 0);
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(db.TeachCount(), 24);
  // The 25th teaching after the load triggers the save, with this teaching included, and resets
  // the count.
  db.TeachDomain("y.com", 3);
  EXPECT_EQ(db.TeachCount(), 0);
  EXPECT_EQ(DecodedFileLines(), (StringList{
                                    "<ENTRY DOMAIN=\"x.com\" COUNTS=\"24,0,0,0\" LASTSEEN=\"20040510\" />",
                                    "<ENTRY DOMAIN=\"y.com\" COUNTS=\"0,0,0,1\" LASTSEEN=\"20040510\" />",
                                }));
  db.TeachDomain("z.com", 1);
  EXPECT_EQ(db.TeachCount(), 1);
}

TEST_F(Database, AutomaticSaveErrorReachesTheTeacher) {
  THandicaps db = FixedDay();
  // The folder is missing, so the automatic save on the 25th teaching cannot write.
  db.LoadDatabase((dir_ / "missing-folder" / "DATABASE.CFG").string());
  for (int i = 0; i < 24; ++i) db.TeachDomain("x.com", 0);
  // The error comes out of TeachDomain, yet the count is reset and the teaching itself is kept,
  // leaving 25 in the first count.
  EXPECT_THROW(db.TeachDomain("x.com", 0), std::system_error);
  EXPECT_EQ(db.TeachCount(), 0);
  EXPECT_EQ(db.Find("x.com")->Counts[0], 25u);
}

// A domain comes from a sender address, so it may hold quotes; written as it stands, it
// would plant counts for another domain when the file is read back by position.
TEST_F(Database, DomainThatTheFileCannotHoldIsNotWritten) {
  THandicaps db = FixedDay();
  db.LoadDatabase(File());
  // A domain with quotes is refused when taught, so none of it reaches the file and only fair.com
  // reads back.
  db.TeachDomain("spam.com\" COUNTS=\"99999,0,0,0\" LASTSEEN=\"20991231", 3);
  db.TeachDomain("fair.com", 0);
  db.SaveDatabase(File());

  THandicaps reloaded = FixedDay();
  reloaded.LoadDatabase(File());
  EXPECT_EQ(reloaded.Find("spam.com"), nullptr);
  ASSERT_EQ(reloaded.Entries().size(), 1u);
  EXPECT_EQ(reloaded.Entries()[0].Domain, "fair.com");
}

// Bytes a garbled block leaves behind in a file without a digest: a domain or a date this
// program never writes is damage, and such an entry is not taken (nor saved back).
TEST_F(Database, EntriesThisProgramNeverWritesAreDamageInAFileWithoutADigest) {
  const std::string good = "<ENTRY DOMAIN=\"good.com\" COUNTS=\"1,0,0,0\" LASTSEEN=\"20040501\" />";
  struct Row {
    const char* name;
    std::string line;
    DatabaseLoad expected;
  } rows[] = {
      {"as written", "<ENTRY DOMAIN=\"a-b_c.example\" COUNTS=\"0,1,2,3\" LASTSEEN=\"00000000\" />", DatabaseLoad::Loaded},
      {"address literal", "<ENTRY DOMAIN=\"[10.0.0.1]\" COUNTS=\"0,1,2,3\" LASTSEEN=\"20040229\" />", DatabaseLoad::Loaded},
      {"binary domain", "<ENTRY DOMAIN=\"ex\x8f\x01mple.com\" COUNTS=\"1,0,0,0\" LASTSEEN=\"20040501\" />", DatabaseLoad::Damaged},
      {"blank in domain", "<ENTRY DOMAIN=\"exa mple.com\" COUNTS=\"1,0,0,0\" LASTSEEN=\"20040501\" />", DatabaseLoad::Damaged},
      {"binary date", "<ENTRY DOMAIN=\"x.com\" COUNTS=\"1,0,0,0\" LASTSEEN=\"2004\x01\xff\" \"01\" />", DatabaseLoad::Damaged},
      {"no such day", "<ENTRY DOMAIN=\"x.com\" COUNTS=\"1,0,0,0\" LASTSEEN=\"20040230\" />", DatabaseLoad::Damaged},
      {"no such month", "<ENTRY DOMAIN=\"x.com\" COUNTS=\"1,0,0,0\" LASTSEEN=\"20041301\" />", DatabaseLoad::Damaged},
  };
  // Each file is encoded with no digest and holds the good entry plus the row's line. Domains of
  // letters, digits, '-', '_' and '.' load, as does a bracketed address. Dates load when they are
  // real days (20040229 falls in a leap year) or 00000000. Bytes outside these, a blank, 30
  // February or month 13 make the load Damaged, though good.com is still taken.
  for (const Row& row : rows) {
    WriteFileAtomic(File(), Encode(JoinLines({good, row.line})) + "\r\n");
    THandicaps db = FixedDay();
    EXPECT_EQ(db.LoadDatabase(File()), row.expected) << row.name;
    EXPECT_EQ(db.Entries().size(), row.expected == DatabaseLoad::Loaded ? 2u : 1u) << row.name;
    EXPECT_NE(db.Find("good.com"), nullptr) << row.name;
  }

  // The same rule admits a domain when it is learned.
  THandicaps db = FixedDay();
  // Binary bytes, a blank, an empty name and a quote are all refused at teaching, while a
  // well-formed domain is kept in lower case.
  for (const char* domain : {"ex\x8fmple.com", "a b.com", "", "q\"uote.com"}) db.TeachDomain(domain, 3);
  EXPECT_TRUE(db.Entries().empty());
  db.TeachDomain("Fine-Domain.example", 3);
  EXPECT_NE(db.Find("fine-domain.example"), nullptr);
}

// A file of a version without digests reads as it always did; the next save adds the digest.
TEST_F(Database, AFileWithoutADigestIsReadAsItIsAndGetsOneAtTheNextSave) {
  const StringList lines = {"<ENTRY DOMAIN=\"a.com\" COUNTS=\"1,2,3,4\" LASTSEEN=\"20040501\" />",
                            "<ENTRY DOMAIN=\"b.com\" COUNTS=\"5,0,0,0\" LASTSEEN=\"20040509\" />"};
  WriteFileAtomic(File(), Encode(JoinLines(lines)) + "\r\n");
  THandicaps db = FixedDay();
  ASSERT_EQ(db.LoadDatabase(File()), DatabaseLoad::Loaded);
  ASSERT_EQ(db.Entries().size(), 2u);
  // The first save writes the digest, so the seal check in DecodedFileLines now passes, and the
  // entries themselves are unchanged.
  db.SaveDatabase(File());
  EXPECT_EQ(DecodedFileLines(), lines);
  EXPECT_EQ(ReadFileBytes(LastGoodDatabasePath(File())), ReadFileBytes(File()));
}

// Every byte of a small file changed in turn, in two ways: the entries read are the ones
// saved, or the damage is noticed and they come from the last good copy, which holds the same.
TEST_F(Database, EveryChangedByteIsHarmlessOrAnsweredWithTheEntriesLastSaved) {
  THandicaps writer = FixedDay();
  writer.LoadDatabase(File());
  writer.TeachDomain("alpha.example", 0);
  writer.TeachDomain("beta.example", 3);
  writer.SaveDatabase(File());
  const std::string good = *ReadFileBytes(File());
  const StringList saved = DecodedFileLines();
  ASSERT_EQ(saved.size(), 2u);

  // Renders entries in the file's own line form, so loaded entries compare directly with the saved
  // lines.
  const auto linesOf = [](const THandicaps& db) {
    StringList lines;
    for (const THandicapEntry& entry : db.Entries()) lines.push_back(EntryLine(entry));
    return lines;
  };
  int detected = 0;
  // The callback gets a description of the change, its position and the whole damaged file.
  testing::ForEachOneByteDamage(good, [&](std::string_view change, size_t position, const std::string& damaged) {
    fs::remove(File());  // a new file: ext4 flushes one truncated and rewritten at its close
    std::ofstream(File(), std::ios::binary) << damaged;
    THandicaps db = FixedDay();
    const DatabaseLoad result = db.LoadDatabase(File());
    detected += result == DatabaseLoad::FromLastGood;
    EXPECT_TRUE(result == DatabaseLoad::Loaded || result == DatabaseLoad::FromLastGood)
        << change << " at " << position << ": " << static_cast<int>(result);
    EXPECT_EQ(linesOf(db), saved) << change << " at " << position;
  });
  // Each byte is changed in two ways, so more detections than bytes means most changes were
  // caught.
  EXPECT_GT(detected, static_cast<int>(good.size())) << "most changes are damage, not harmless";
}

}  // namespace
}  // namespace korvant
