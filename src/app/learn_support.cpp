/*
 * Bridges messages the user sorted to the learner. RuleEvidence runs the spam filter's steps
 * offline up to the learning step and captures what that step would see; LearnMessage and
 * ForgetMessage pass this evidence to the Learner under the message's digest. LearnFromMove,
 * NoteSentMail and LearnSortedMessage get the shared Learner from a LearnerHandle and turn every
 * exception into a text. They report a broken store file back to the handle. PrintedRulesLevel
 * runs the rules without learning, to screen sorted messages before they are learned.
 */
#include "app/learn_support.h"

#include "app/filter_handoff.h"
#include "filter/spam_filter.h"
#include "learn/token_store.h"
#include "store/message_account.h"

namespace korvant {

std::string LearningDatabasePath(const std::string& programFolder) {
  return programFolder + std::string(kLearningDatabaseName);
}

std::string WithoutOwnHeaders(const std::string& messageText) {
  StringList lines = SplitLines(messageText);
  const size_t headerEnd = HeaderLineCount(lines);
  StringList kept;
  bool skipping = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < headerEnd) {
      // Only lines inside the header block are examined; the body is kept whole. A continuation
      // line, one starting with a blank or a tab, follows the decision made for the header line it
      // continues.
      const bool continuation = !lines[i].empty() && (lines[i][0] == ' ' || lines[i][0] == '\t');
      // The fetcher's own line stays: the filter saw it too, and it names the provider.
      if (!continuation)
        skipping = StartsWithCaseless(lines[i], "X-KORVANT-") && !StartsWithCaseless(lines[i], "X-KORVANT-Received:");
      if (skipping) continue;
    }
    kept.push_back(std::move(lines[i]));
  }
  return JoinLines(kept);
}

MessageEvidence RuleEvidence(const std::string& messageText, const Settings& settings) {
  FilterSwitches switches = SwitchesOf(settings);
  // With the external lists off and the network set offline below, no lookups leave the machine.
  switches.EnableExternalBlacklist = switches.EnableExternalGoogle = false;
  // On only so that the rules keep their parse for the evidence: the learning step
  // itself is cut off below.
  switches.EnableBayesianFilter = true;
  TSpamFilter filter(WithoutOwnHeaders(messageText), switches);
  filter.Network = NetworkOptionsOf(settings, /*offline=*/true);
  // What each rule added and whether the From is vouched for, as the filter sees it: the
  // learned weighting is fitted on these.
  filter.RecordIndexChanges = true;
  // The authentication results to trust are chosen from the configured accounts and the already
  // stripped text.
  filter.TrustedAuthserv = TrustedAuthservOf(settings.Accounts, filter.MessageText);
  // Every callback is silenced, and the handicap check always answers "no judgement", so no
  // verdict or lesson leaves this run.
  filter.Debug = [](const std::string&) {};
  filter.Message = [](const std::string&, SpamLevel) {};
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  MessageEvidence evidence;
  std::vector<PipelineStep> steps;
  // The pipeline is rebuilt: steps are moved over up to CheckLearned, which is replaced by a step
  // that only captures the evidence, and nothing after it runs. Without a CheckLearned step, every
  // step but SafetyCopy runs, and the evidence stays default.
  for (PipelineStep& step : filter.Pipeline) {
    if (step.name == "SafetyCopy") continue;  // the caller's file is the copy
    if (step.name == "CheckLearned") {
      steps.push_back({step.name, [&evidence](TSpamFilter& f) { evidence = f.Evidence(); }});
      break;
    }
    steps.push_back(std::move(step));
  }
  filter.Pipeline = std::move(steps);
  filter.Execute();
  return evidence;
}

LearnResult LearnMessage(Learner& learner, const std::string& messageText, MessageClass cls, const Settings& settings,
                         const std::string& digest, Refit refit) {
  // With no digest given, the digest is taken from the text itself.
  const LearnResult result =
      learner.Learn(digest.empty() ? MessageDigest(messageText) : digest, RuleEvidence(messageText, settings), cls);
  // Refit::Later leaves the refit to one RefitLearner call at the end of the run.
  if (refit == Refit::Now) learner.Refit();
  return result;
}

bool ForgetMessage(Learner& learner, const std::string& messageText, const Settings& settings,
                   const std::string& digest) {
  const std::string name = digest.empty() ? MessageDigest(messageText) : digest;
  // KnownAs is checked first, so an unknown message returns false without running the rules.
  if (!learner.KnownAs(name)) return false;
  return learner.Forget(name, RuleEvidence(messageText, settings));
}

std::string LearnResultText(LearnResult result, MessageClass cls) {
  const std::string name = cls == MessageClass::Spam ? "spam" : "ham";
  switch (result) {
    case LearnResult::Learned: return "learned as " + name;
    case LearnResult::Relearned: return "learned as " + name + " (it was known as the other)";
    case LearnResult::AlreadyKnown: return "already known as " + name;
  }
  // Reached only for a value outside the three cases.
  return "learned as " + name;
}

std::string LearnFromMove(LearnerHandle& learning, const std::string& messageText, MessageClass cls,
                          const Settings& settings) {
  std::string news;
  // Get may fill `news` with what the handle has to report; a null learner makes that the reason
  // given.
  const std::shared_ptr<Learner> learner = learning.Get(news);
  if (!learner) return "not learned (" + (news.empty() ? std::string("the learning database cannot be used") : news) + ")";
  try {
    return LearnResultText(LearnMessage(*learner, messageText, cls, settings), cls);
  } catch (const std::exception& e) {
    // Only a store error that says its file is broken marks the handle as failed; other errors are
    // just reported.
    const auto* storeError = dynamic_cast<const LearnStoreError*>(&e);
    if (storeError && storeError->FileBroken()) learning.Failed(e.what(), news);
    return std::string("not learned (") + e.what() + ")";
  }
}

std::string NoteSentMail(LearnerHandle& learning, const std::vector<std::string>& messages) {
  std::string news;
  const std::shared_ptr<Learner> learner = learning.Get(news);
  if (!learner) return "sent mail not read for correspondents (" + (news.empty() ? std::string("the learning database cannot be used") : news) + ")";
  try {
    std::vector<SentMessage> sent;
    sent.reserve(messages.size());
    for (const std::string& text : messages) sent.push_back(ReadSentMessage(text, learner->Options().correspondents));
    learner->Correspondents().RecordSent(sent);
    // On success this is whatever the handle reported, often empty.
    return news;
  } catch (const std::exception& e) {
    const auto* storeError = dynamic_cast<const LearnStoreError*>(&e);
    if (storeError && storeError->FileBroken()) learning.Failed(e.what(), news);
    return std::string("sent mail not read for correspondents (") + e.what() + ")";
  }
}

InPlaceSettings InPlaceSettingsOf(const Settings& settings) {
  InPlaceSettings wanted;
  // Each level's action is copied to the same index.
  for (size_t level = 0; level < settings.Levels.size(); ++level) wanted.actions[level] = settings.Levels[level].action;
  wanted.learning = IsActive(settings.EnableBayesianFilter);
  return wanted;
}

SpamLevel PrintedRulesLevel(const std::string& messageText, const Settings& settings) {
  FilterSwitches switches = SwitchesOf(settings);
  switches.EnableExternalBlacklist = switches.EnableExternalGoogle = false;
  switches.EnableBayesianFilter = false;
  // The whitelist and blacklist reach the filter only when switched on; otherwise empty lists are
  // passed.
  TSpamFilter filter(WithoutOwnHeaders(messageText), switches,
                     settings.EnableInternalWhitelist ? settings.InternalWhitelist : StringList{},
                     settings.EnableInternalBlacklist ? settings.InternalBlacklist : StringList{});
  filter.QuarantinePassword = settings.QuarantinePassword;
  filter.Network = NetworkOptionsOf(settings, /*offline=*/true);
  filter.TrustedAuthserv = TrustedAuthservOf(settings.Accounts, filter.MessageText);
  SpamLevel level = SpamLevel::Clean;
  filter.Debug = [](const std::string&) {};
  // The level is the last one the filter reports, and Clean if it reports none.
  filter.Message = [&level](const std::string&, SpamLevel judged) { level = judged; };
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  filter.NameSafetyCopyWithoutWriting();  // the server keeps the message
  filter.Execute();
  return level;
}

SortedLesson LearnSortedMessage(LearnerHandle& learning, const std::string& messageText, MessageClass cls,
                                const Settings& settings) {
  using Outcome = SortedLesson::Outcome;
  std::string news;
  const std::shared_ptr<Learner> learner = learning.Get(news);
  if (!learner)
    return {Outcome::Failed, "not learned (" + (news.empty() ? std::string("the learning database cannot be used") : news) + ")"};
  try {
    const SpamLevel level = PrintedRulesLevel(messageText, settings);
    // Ham judged Definitely (level 3) and spam judged Clean (level 0) are skipped. Levels 1 and 2
    // are learned in either class.
    if (cls == MessageClass::Ham && level == SpamLevel::Definitely)
      return {Outcome::LeftOut, "the printed rules put it at level 3; left out of the ham"};
    if (cls == MessageClass::Spam && level == SpamLevel::Clean)
      return {Outcome::LeftOut, "the printed rules put it at level 0; left out of the spam"};
    // Refit::Later: a sorted run refits once, through RefitLearner.
    const LearnResult result = LearnMessage(*learner, messageText, cls, settings, {}, Refit::Later);
    return {result == LearnResult::AlreadyKnown ? Outcome::Known : Outcome::Learned, LearnResultText(result, cls)};
  } catch (const std::exception& e) {
    const auto* storeError = dynamic_cast<const LearnStoreError*>(&e);
    if (storeError && storeError->FileBroken()) learning.Failed(e.what(), news);
    return {Outcome::Failed, std::string("not learned (") + e.what() + ")"};
  }
}

void RefitLearner(LearnerHandle& learning) {
  std::string news;
  if (const std::shared_ptr<Learner> learner = learning.Get(news)) {
    try {
      // A failed refit is ignored; a later lesson or refit tries again.
      learner->Refit();
    } catch (const std::exception&) {
      // The next lesson refits again.
    }
  }
}

}  // namespace korvant
