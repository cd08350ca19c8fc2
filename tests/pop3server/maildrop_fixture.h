// A scratch program folder with MAIL/ and SPAM/ and helpers to put message files in it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/text.h"
#include "store/cipher.h"

namespace korvant::testing {

inline std::string Digest(int n) {
  char buffer[33];
  std::snprintf(buffer, sizeof buffer, "%032x", n);
  return buffer;
}

// "yyyymmdd-hhnnss-<32 hex>.ZOK", ordered by n.
inline std::string MessageName(int n) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "20040105-12%04d-", n);
  return stamp + Digest(n) + ".ZOK";
}

// A message text in the file form: lines joined with CR LF, last line ".".
inline std::string MessageText(const StringList& lines) { return JoinLines(lines); }

// What a client keeps of a served message file (RFC 1939's size): its lines with CR LF,
// byte-stuffing undone, without the final "." line that ends the reply.
inline std::string ServedText(StringList lines) {
  if (!lines.empty() && lines.back() == ".") lines.pop_back();
  return JoinLines(lines);
}

inline StringList CleanMessage(const std::string& subject) {
  return {"X-KORVANT-Status: THIS MESSAGE IS NOT SPAM", "Subject: " + subject, "", "body of " + subject, "."};
}

inline StringList SpamMessage(const std::string& subject) {
  return {"X-KORVANT-Status: THIS MESSAGE IS PROBABLY SPAM", "Subject: " + subject, "", "spam " + subject, "."};
}

class ProgramFolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvant-pop3-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "MAIL");
    std::filesystem::create_directories(dir_ / "SPAM");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Folder() const { return dir_.string() + "/"; }

  std::string WriteFile(const std::string& relative, const std::string& bytes) {
    const auto path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::string WriteMessage(const std::string& folder, int n, const StringList& lines, bool encrypted = false) {
    const std::string text = MessageText(lines);
    return WriteFile(folder + "/" + MessageName(n), encrypted ? Encode(text) + "\r\n" : text);
  }

  std::filesystem::path dir_;
};

}  // namespace korvant::testing
