// The learner tells spam from ham in languages other than English, in the character sets
// their mail uses: after 20 + 20 learned messages, new ones are told apart.
#include <gtest/gtest.h>

#include <iconv.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "learn/learner.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

struct Language {
  const char* name;
  const char* charset;     // of the message
  bool spaced;             // words written with spaces between them
  std::vector<std::string> spam, ham, common;  // UTF-8
};

// Words written for this test: offers and prizes, work and family, and everyday words both use.
Language Russian(const char* name, const char* charset) {
  return {name,
          charset,
          true,
          {"скидка", "бесплатно", "выигрыш", "казино", "кредит", "заработок", "акция", "реклама", "подарок", "деньги",
           "срочно", "предложение"},
          {"совещание", "отчёт", "проект", "бабушка", "встреча", "документы", "расписание", "коллеги", "семинар",
           "договор", "отпуск", "дача"},
          {"сегодня", "вопрос", "завтра", "письмо", "ответ", "время", "человек", "работа"}};
}

const std::vector<Language>& Languages() {
  static const std::vector<Language> all = {
      Russian("Russian UTF-8", "utf-8"),
      Russian("Russian KOI8-R", "koi8-r"),
      {"German", "iso-8859-1", true,
       {"Gewinnspiel", "kostenlos", "Rabatt", "Glückwunsch", "Millionär", "Kredit", "Angebot", "sofort", "Bonus",
        "Gutschein", "exklusiv", "Verdienst"},
       {"Besprechung", "Protokoll", "Großmutter", "Geburtstag", "Projekt", "Unterlagen", "Termin", "Kollegen",
        "Übersicht", "Vertrag", "Urlaub", "Abteilung"},
       {"heute", "morgen", "Frage", "Antwort", "Woche", "Zeit", "bitte", "danke"}},
      {"Chinese", "gb2312", false,
       {"免费", "优惠", "中奖", "发票", "赚钱", "贷款", "促销", "代开", "广告", "礼品", "折扣", "投资"},
       {"会议", "报告", "项目", "妈妈", "周末", "同事", "讨论", "合同", "安排", "论文", "假期", "资料"},
       {"今天", "明天", "问题", "时间", "我们", "你们", "已经", "可以"}},
      {"Japanese", "iso-2022-jp", false,
       {"無料", "当選", "出会い", "副業", "割引", "限定", "激安", "稼げる", "登録", "特典", "現金", "今すぐ"},
       {"会議", "資料", "議事録", "お母さん", "打ち合わせ", "週末", "報告書", "予定", "研究", "契約", "休暇", "同僚"},
       {"今日", "明日", "質問", "時間", "よろしく", "お願い", "します", "です"}},
  };
  return all;
}

std::string Encoded(const std::string& utf8, const char* charset) {
  iconv_t cd = ::iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft);  // back to the initial shift state
  ::iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

std::string Sentence(const Language& language, const std::vector<std::string>& classWords, std::mt19937& random,
                     int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    const auto& pool = random() % 5 < 3 ? classWords : language.common;
    if (!text.empty() && language.spaced) text += ' ';
    text += pool[random() % pool.size()];
    if (i % 8 == 7) text += language.spaced ? "." : "。";
  }
  return text;
}

MessageEvidence Mail(const Language& language, bool spam, std::mt19937& random) {
  const auto& words = spam ? language.spam : language.ham;
  const std::string subject = Sentence(language, words, random, 3);
  const std::string body = Sentence(language, words, random, 40);
  MessageEvidence e;
  // The subject as RFC 2047 base64 would need its own encoder; the raw 8-bit form
  // (as many mailers still send) is read the same way for UTF-8, and as code page 1252
  // otherwise, so other sets carry their subject in the body's set only.
  e.messageText = "From: someone@example.test\r\nTo: me@example.test\r\nSubject: " +
                  (std::string(language.charset) == "utf-8" ? subject : std::string("message")) +
                  "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=" + language.charset +
                  "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + Encoded(subject + "\n" + body, language.charset) +
                  "\r\n";
  return e;
}

TEST(Languages, TwentyPlusTwentyLearnedTellNewMailApart) {
  for (const Language& language : Languages()) {
    std::string folder = (fs::temp_directory_path() / "korvant-languages-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    {
      Learner learner(folder + "/LEARNING.DB");
      std::mt19937 random(7);
      for (int i = 0; i < 20; ++i) {
        learner.Learn("s" + std::to_string(i), Mail(language, true, random), MessageClass::Spam);
        learner.Learn("h" + std::to_string(i), Mail(language, false, random), MessageClass::Ham);
      }
      for (int i = 0; i < 5; ++i) {
        const std::optional<double> spam = learner.SpamProbability(Mail(language, true, random));
        const std::optional<double> ham = learner.SpamProbability(Mail(language, false, random));
        ASSERT_TRUE(spam && ham) << language.name;
        EXPECT_GE(*spam, 0.9) << language.name << " spam " << i;
        EXPECT_LE(*ham, 0.1) << language.name << " ham " << i;
      }
    }
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace korvant
