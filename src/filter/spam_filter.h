// TSpamFilter judges exactly one message: raw lines, switches and personal lists in;
// verdict headers, spam index and SpamLevel out through the Message callback.
//
// The engine is plain and synchronous: the owner (the app layer) runs Execute on a worker
// thread and marshals the four callbacks to its main thread. A filter object serves one
// message and one Execute call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/pattern.h"
#include "base/text.h"
#include "base/callback_unassigned.h"
#include "filter/auto_learn.h"
#include "filter/dns_lookup.h"
#include "filter/network_options.h"
#include "filter/sender_authentication.h"
#include "filter/verdict.h"
#include "learn/learner.h"
#include "rules/builtin_blacklist.h"
#include "store/settings.h"

namespace korvant {

class ParsedMime;

// Each is true only when its check box is both enabled and ticked.
struct FilterSwitches {
  bool EnableExternalBlacklist = false;  // DNS blacklist look-ups of CheckRoute
  bool EnableExternalGoogle = false;     // newsgroup search of CheckExternalBlacklist
  bool EnableBayesianFilter = false;     // the learning step scores and auto-learns
  bool EnableVirusDetection = false;     // run ScreenAttachments
  bool EnableVirusCompression = false;   // zip the quarantined message
};

// Answers of the HandicapCheck callback (the reputation database).
inline constexpr uint8_t kHandicapNoJudgement = 0;
inline constexpr uint8_t kHandicapGoodSender = 1;
inline constexpr uint8_t kHandicapBadSender = 2;

class TSpamFilter;

// One change of the spam index, kept when the owner asks why a message scored as it did.
struct IndexChange {
  std::string step;  // the pipeline block (or, outside Execute, the filter procedure) that ran
  std::string name;  // the rule's indicator, or a short fixed name of the rule
  double amount = 0;
  double total = 0;  // the index after the change
  bool network = false;  // scored on a network answer (blacklist, mail exchanger, newsgroup search)
};

// One block of the pipeline; Execute runs every row inside the same guard, in order.
struct PipelineStep {
  std::string name;
  std::function<void(TSpamFilter&)> run;
};

class TSpamFilter {
 public:
  using MessageCallback = std::function<void(const std::string& messageText, SpamLevel level)>;
  using DebugCallback = std::function<void(const std::string& text)>;
  using HandicapCheckCallback = std::function<uint8_t(const std::string& domain)>;
  using HandicapTeachCallback = std::function<void(const std::string& domain, SpamLevel level)>;

  // The lists are copies; the filter keeps no reference to its owner's data. The message is
  // taken over, not copied: move it in.
  explicit TSpamFilter(std::string messageText = {}, const FilterSwitches& switches = {},
                       StringList personalWhitelist = {}, StringList personalBlacklist = {});

  // The whole pipeline, synchronously. Never throws: every block is guarded, and a
  // failure is reported as one line through Debug at the end.
  void Execute();

  // Writes the safety copy TEMP/<MD5>.TMP now instead of as Execute's first block, so an
  // owner can make sure the message is on disk before it lets the sender forget it.
  // True when the copy exists afterwards.
  bool WriteSafetyCopy();
  // The route file beside a safety copy.
  static constexpr std::string_view kSafetyCopyRouteSuffix = ".DLV";
  // For owners whose message is safe elsewhere (a file filtered by hand, a benchmark): the
  // SafetyCopy block only names the copy (a quarantine archive lands beside where it would
  // be) instead of writing and syncing it. The name's digest is taken only when the
  // quarantine needs it; until then TempBase holds the folder alone.
  void NameSafetyCopyWithoutWriting();

  // ---- Scoring primitives of the rule steps ----
  // `why` names the rule for the record of index changes: its indicator, or a short fixed
  // name when it has none.
  void IncreaseIndex(double weight, std::string_view why = {}) { ChangeIndex(weight, why); }
  void DecreaseIndex(double weight, std::string_view why = {}) { ChangeIndex(-weight, why); }
  // While one lives, the changes recorded are marked as scored on a network answer: a run
  // elsewhere (`korvant filter` later, or with --no-network) may see another answer.
  class NetworkScoring {
   public:
    explicit NetworkScoring(TSpamFilter& filter) : filter_(filter), was_(std::exchange(filter.networkScoring_, true)) {}
    ~NetworkScoring() { filter_.networkScoring_ = was_; }
    NetworkScoring(const NetworkScoring&) = delete;
    NetworkScoring& operator=(const NetworkScoring&) = delete;

   private:
    TSpamFilter& filter_;
    bool was_;
  };
  // The verdict's outright values (0, -9999, 9999) and the clamp at 0.
  void SetIndex(double value, std::string_view why);
  // Case-insensitive search of `pattern` in `text`. On a match: appends `indicator` (when
  // not empty) and, if `repeatWeight` is not 0 and the pattern matches once more after the
  // first match, adds `repeatWeight` once (recorded under `why`, else the indicator). Never
  // throws; a bad pattern is no match. The search begins at byte `from` (earlier bytes
  // still count for look-behind and \b).
  bool MatchRule(std::string_view pattern, std::string_view text, double repeatWeight, std::string_view indicator,
                 std::string_view why = {}, size_t from = 0);
  // Inserts at the top of the message: the line inserted last stands first. The lines wait
  // apart from MessageText until the hand-over, which puts them in front at once.
  void InsertHeader(std::string line);
  // The message as it would be handed over now: the inserted lines, then MessageText. A copy.
  std::string CurrentText() const;
  // Thread id, " - ", text, through the Debug callback.
  void DebugOut(std::string_view text);
  // Brackets a timed network look-up; nested look-ups count once, outermost to outermost.
  void TrackOnline(bool entering);
  // Logs (never throws) when a search of `re` gave up on a limit and so counted as no match.
  void WarnIfLimitHit(const Pattern& re);

  // ---- Callback calls, through the argument and answer slots; an empty callback
  // raises ECallbackUnassigned ----
  void CallDebug();    // with DebugLine
  void CallMessage();  // with the inserted lines put in front of MessageText, and the SpamLevel of the index now
  uint8_t CallHandicapCheck(const std::string& domain);
  void CallHandicapTeach(const std::string& domain, SpamLevel level);

  // ---- Steps of the pipeline (see DefaultPipeline for the order) ----
  bool ScreenAttachments();
  void QuarantineMessage();
  void ParseParts();
  void CheckParts();
  void CheckGoodAttachments();
  void RemoveHTML();
  void CleanTypos(bool rawBody);
  void CheckSubject();
  void CheckBody();
  void ReadAuthentication();
  void CheckSender();
  void CheckRecipientLinks();
  void CheckRoute();
  void CheckDmarcPolicy();
  void CheckHandicaps();
  void CheckLearned();
  // After the verdict: learns the message by itself when AutoLearnClass says so.
  void AutoLearnFiled();
  // What the automatic learning makes (or would make, for an owner that learns nothing) of
  // this message once filed.
  std::optional<MessageClass> AutoLearnDecision() const;
  // What that decision rests on; meaningful once the learning step scored the message.
  AutoLearnFacts FiledFacts() const;

  static std::vector<PipelineStep> DefaultPipeline();
  // What the learning step learns from and scores: the message as the steps so far saw it.
  MessageEvidence Evidence() const;

  // ---- Fields, in the order the message's life fills them ----
  int32_t OnlineDepth = 0;
  uint32_t OnlineTime = 0;   // ms spent in timed look-ups during this run
  uint32_t OnlineStart = 0;  // tick at which the outermost timed look-up began; 0 while none runs
  std::string TempBase = "KORVANTTEMP";  // safety copy path without extension
  uint8_t HandicapAnswer = kHandicapNoJudgement;
  std::string HandicapDomain;
  bool HabeasMarked = false;
  bool Whitelisted = false;
  bool Blacklisted = false;
  bool AttachmentsRated = false;
  StringList Links;
  StringList Recipients;
  StringList RecipientDomains;
  StringList SenderDomains;
  StringList ReceivedHeaders;
  StringList SenderAddresses;
  StringList ContentTypes;
  // Shared by every filter, never copied per message; a caller may point it at another list
  // that outlives the filter.
  const StringList* BuiltInBlacklist = &BuiltInBlacklistPatterns();
  std::string Subject;
  std::string BodyText;
  std::string RawBody;
  // The analysis limit cut the text parts, so a plain and an HTML version no longer hold
  // the same text.
  bool TextPartsCut = false;
  // The texts as they were before the clean-up removed characters that some rules look for
  // (links, "$", markup, punctuation, "{" and "_"); such rules read these.
  std::string ExtractedBody;        // RawBody as extracted, before its links were taken out
  std::string RawBodyUnflattened;   // RawBody before RemoveHTML flattened it to words
  std::string BodyTextUnflattened;  // BodyText before RemoveHTML flattened it to words
  std::string SubjectUncleaned;     // Subject before CheckSubject removed unrecognized characters
  std::string DebugLine;
  StringList Indicators;  // in the order added; duplicates allowed
  double SpamIndex = 0;
  // Set by the owner before Execute to keep every change of the index in IndexChanges;
  // off, a change costs one test.
  bool RecordIndexChanges = false;
  std::vector<IndexChange> IndexChanges;
  // With the learned weighting in force: each input's share of the index it set.
  std::vector<InputShare> WeightedShares;
  HandicapCheckCallback HandicapCheck;
  HandicapTeachCallback HandicapTeach;
  DebugCallback Debug;
  MessageCallback Message;
  FilterSwitches Switches;
  std::string QuarantinePassword = "TRIMDO7";  // of the zipped quarantine attachment
  NetworkOptions Network;  // name servers, blacklist zones, search host; offline unless the owner says
  MessageDns Dns;          // this message's DNS answers and the time its look-ups spent
  // The message as received, every line ending in CR LF (other breaks are made so). It is
  // held once: never split or copied while the filter runs; the analysis steps read its
  // first part (analysis_limits.h), the safety copy and the hand-over the whole.
  std::string MessageText;
  StringList PersonalWhitelist;  // empty when the whitelist is off
  StringList PersonalBlacklist;  // empty when the blacklist is off
  // The servers whose Authentication-Results this message is judged by (those of the account
  // it came from). Empty: none are read, and the whitelist counts every sender header.
  AuthservTrust TrustedAuthserv;
  SenderAuthentication SenderAuth;  // what ReadAuthentication found
  // ParseParts' GMime parse of the analysed first part, kept while the learning filter is
  // on so that the learner reads the same tree (through Evidence) instead of parsing the
  // message again; CheckLearned lets it go.
  std::shared_ptr<const ParsedMime> ParsedMessage;
  // The learning database shared by all filters; none: no learning step.
  std::shared_ptr<LearnerHandle> Learning;
  // Learn confident rule verdicts as spam or ham (the learning step's own score never counts).
  bool AutoLearn = false;

  // The filter procedure that runs, for diagnostics; kept per filter, so no other
  // thread's filter can tear it.
  std::string CurrentProc;
  std::string PreviousProc;

  // Path of the safety copy; empty until its name is known.
  std::string TempFile;
  // Where the message goes when it is not kept here (a delivery target), written beside the
  // safety copy as TempFile + kSafetyCopyRouteSuffix, so a copy filtered again after a crash
  // still goes there. Empty: no route file.
  std::string SafetyCopyRoute;
  // Decimal separator of the INDEX number in the status line (the user's regional one).
  char DecimalSeparator = '.';
  // Millisecond tick source; replaceable so tests need no real clock.
  std::function<uint32_t()> Tick;
  // The blocks Execute runs, in order.
  std::vector<PipelineStep> Pipeline;

  // Run state of Execute.
  bool ErrorFlag = false;
  bool VirusSuspected = false;

 private:
  // Every change of the index passes here.
  void ChangeIndex(double amount, std::string_view why) {
    SpamIndex += amount;
    if (RecordIndexChanges || weighingRules_) RecordIndexChange(amount, why);
  }
  void RecordIndexChange(double amount, std::string_view why);
  void RunGuarded(const std::function<void(TSpamFilter&)>& block);
  void ReportError();

  bool PlaceSafetyCopy(const std::string& path);
  void RemoveRouteOf(const std::string& route) const;

  // Pipeline blocks that are not analysis steps.
  void SafetyCopyBlock();
  void IndicatorLines();
  void VirusQuarantine();
  void ClampIndex();
  void Verdict();
  void HandOver();
  void CleanUp();

  void LearningFailed(const std::exception& e);
  WeightInputs RuleWeightInputs() const;
  std::string FromAddress() const;
  double KnownCorrespondentStrength();
  void ApplyLearnedWeighting(const WeightModel& model, WeightInputs inputs);
  std::string InsertedLines() const;
  void PlaceInsertedHeaders();

  // What the learning step used, for the automatic learning once the message is filed.
  std::shared_ptr<Learner> learner_;
  std::optional<std::vector<uint64_t>> learnedTokens_;
  double ruleIndex_ = 0;
  std::optional<double> learnerProbability_;
  // The learned weighting reads what each rule added: the changes are recorded for it.
  bool weighingRules_ = false;
  bool networkScoring_ = false;  // see NetworkScoring

  std::string_view runningBlock_;  // name of the Pipeline row Execute runs now
  StringList insertedHeaders_;     // in the order inserted; the last one stands first
  uint32_t startTick_ = 0;
  bool safetyCopyTried_ = false;
  bool safetyCopyDigestDue_ = false;  // TempBase lacks the digest of a copy never written
  bool handedOver_ = false;
};

// The CurrentProc convention of every named filter procedure: on entry the running name
// is saved and replaced by "TSpamFilter.<name>"; on a normal exit (not on an exception)
// the saved name comes back. One saved value only, as nested procedures show.
class ProcScope {
 public:
  ProcScope(TSpamFilter& filter, std::string_view name);
  ~ProcScope();
  ProcScope(const ProcScope&) = delete;
  ProcScope& operator=(const ProcScope&) = delete;

 private:
  TSpamFilter& filter_;
  int exceptionsOnEntry_;
};

}  // namespace korvant
