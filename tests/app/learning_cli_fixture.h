// A data folder of its own for each test of `korvant learn` and `korvant filter` with the
// learning filter, and the program run on it as a user runs it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/text.h"
#include "learn/learner.h"

namespace korvant::testing {

class LearningCliTest : public ::testing::Test {
 protected:
  struct Result {
    int status = -1;
    std::string out, err;
  };

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvant-learning-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result Korvant(QStringList arguments) {
    arguments << "--data-dir" << Data().c_str();
    QProcess p;
    p.start(KORVANT_BINARY, arguments);
    if (!p.waitForFinished(120000)) return {};
    return {p.exitCode(), p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
  }
  std::string Data() const { return (dir_ / "data").string(); }
  std::string Database() const { return (dir_ / "data" / std::string(kLearningDatabaseName)).string(); }
  std::string Write(const std::string& relative, const std::string& bytes) {
    const std::filesystem::path path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // Filters a message; the timing line differs between runs and is left out.
  std::string Filtered(const std::string& file) {
    std::string kept;
    for (const std::string& line : SplitLines(Korvant({"filter", file.c_str(), "--no-network"}).out))
      if (!line.starts_with("X-KORVANT-Info: Message parsing took")) kept += line + "\n";
    return kept;
  }
  // Writes `spam` and `ham` messages made by the two functions and has them learned.
  template <typename Spam, typename Ham>
  void LearnMade(int spam, int ham, Spam spamText, Ham hamText) {
    for (int i = 0; i < spam; ++i) Write("train/spam/" + std::to_string(i) + ".eml", spamText(i));
    for (int i = 0; i < ham; ++i) Write("train/ham/" + std::to_string(i) + ".eml", hamText(i));
    const Result r = Korvant({"learn", "--spam", (dir_ / "train/spam").c_str(), "--ham", (dir_ / "train/ham").c_str()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::filesystem::path dir_;
};

}  // namespace korvant::testing
