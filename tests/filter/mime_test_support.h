// Fixture rows shared by the MIME and HTML tests: a message file, the indicators and the
// change of the spam index it must cause, and fragments of the texts and lists it fills.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "filter/spam_filter.h"

namespace korvant::test {

enum class Field { Subject, RawBody, BodyText, Links, ContentTypes, SenderAddresses, ReceivedHeaders, Recipients, Habeas };
enum class Expect { Contains, Lacks, Equals };

struct Fragment {
  Field field;
  Expect expect;
  std::string text;  // lists are written joined by "|"
};

struct FixtureRow {
  std::string fixture;
  StringList indicators;  // the whole list, in order
  double delta;
  std::vector<Fragment> fragments;
};

inline std::string ReadFixture(const std::string& area, const std::string& name) {
  const std::string path = std::string(KORVANT_SOURCE_DIR) + "/tests/fixtures/" + area + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline std::string Joined(const StringList& list) {
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) text += (i ? "|" : "") + list[i];
  return text;
}

inline std::string FieldText(const TSpamFilter& filter, Field field) {
  switch (field) {
    case Field::Subject: return filter.Subject;
    case Field::RawBody: return filter.RawBody;
    case Field::BodyText: return filter.BodyText;
    case Field::Links: return Joined(filter.Links);
    case Field::ContentTypes: return Joined(filter.ContentTypes);
    case Field::SenderAddresses: return Joined(filter.SenderAddresses);
    case Field::ReceivedHeaders: return Joined(filter.ReceivedHeaders);
    case Field::Recipients: return Joined(filter.Recipients);
    case Field::Habeas: return filter.HabeasMarked ? "true" : "false";
  }
  return {};
}

// Runs `steps` over the fixture and checks everything the row expects.
inline void CheckFixtureRow(const std::string& area, const FixtureRow& row,
                            const std::function<void(TSpamFilter&)>& steps) {
  SCOPED_TRACE(area + "/" + row.fixture);
  TSpamFilter filter(ReadFixture(area, row.fixture));
  steps(filter);
  EXPECT_EQ(Joined(filter.Indicators), Joined(row.indicators));
  EXPECT_NEAR(filter.SpamIndex, row.delta, 1e-9);
  for (const Fragment& fragment : row.fragments) {
    const std::string text = FieldText(filter, fragment.field);
    SCOPED_TRACE("field " + std::to_string(static_cast<int>(fragment.field)) + ": [" + text + "]");
    switch (fragment.expect) {
      case Expect::Contains: EXPECT_NE(text.find(fragment.text), std::string::npos) << fragment.text; break;
      case Expect::Lacks: EXPECT_EQ(text.find(fragment.text), std::string::npos) << fragment.text; break;
      case Expect::Equals: EXPECT_EQ(text, fragment.text); break;
    }
  }
}

}  // namespace korvant::test
