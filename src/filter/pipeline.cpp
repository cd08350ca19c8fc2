// Execute: the fixed order of blocks that turns one received message into a verdict.
#include <filesystem>

#include "base/digest.h"
#include "base/files.h"
#include "base/platform.h"
#include "filter/spam_filter.h"

namespace korvant {

namespace {

constexpr double kIndicatorBonus = 0.066;
constexpr double kWhitelistedIndex = -9999.0;
constexpr double kBlacklistedIndex = 9999.0;
constexpr std::string_view kUnnamedTempBase = "KORVANTTEMP";

bool FileExists(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::exists(path, error);
}

}  // namespace

std::vector<PipelineStep> TSpamFilter::DefaultPipeline() {
  return {
      {"SafetyCopy", [](TSpamFilter& f) { f.SafetyCopyBlock(); }},
      {"ScreenAttachments",
       [](TSpamFilter& f) {
         if (f.Switches.EnableVirusDetection) f.VirusSuspected = f.ScreenAttachments();
       }},
      // The analysis steps; each leaves what it did so far when it fails, and the next runs.
      {"ParseParts", [](TSpamFilter& f) { f.ParseParts(); }},
      {"CheckParts", [](TSpamFilter& f) { f.CheckParts(); }},
      {"CheckGoodAttachments", [](TSpamFilter& f) { f.CheckGoodAttachments(); }},
      {"RemoveHTML", [](TSpamFilter& f) { f.RemoveHTML(); }},
      {"CleanTypos", [](TSpamFilter& f) { f.CleanTypos(false); }},
      {"CheckSubject", [](TSpamFilter& f) { f.CheckSubject(); }},
      {"CheckBody", [](TSpamFilter& f) { f.CheckBody(); }},
      {"ReadAuthentication", [](TSpamFilter& f) { f.ReadAuthentication(); }},
      {"CheckSender", [](TSpamFilter& f) { f.CheckSender(); }},
      {"CheckRecipientLinks", [](TSpamFilter& f) { f.CheckRecipientLinks(); }},
      {"CheckRoute", [](TSpamFilter& f) { f.CheckRoute(); }},
      // After the route check, whose cut is about the route: the sender's domain asked for this.
      {"CheckDmarcPolicy", [](TSpamFilter& f) { f.CheckDmarcPolicy(); }},
      {"CheckHandicaps", [](TSpamFilter& f) { f.CheckHandicaps(); }},
      {"CheckLearned", [](TSpamFilter& f) { f.CheckLearned(); }},
      // The verdict.
      {"IndicatorLines", [](TSpamFilter& f) { f.IndicatorLines(); }},
      {"VirusQuarantine", [](TSpamFilter& f) { f.VirusQuarantine(); }},
      {"ClampIndex", [](TSpamFilter& f) { f.ClampIndex(); }},
      {"Verdict", [](TSpamFilter& f) { f.Verdict(); }},
      {"HandOver", [](TSpamFilter& f) { f.HandOver(); }},
      {"AutoLearn", [](TSpamFilter& f) { f.AutoLearnFiled(); }},
      {"CleanUp", [](TSpamFilter& f) { f.CleanUp(); }},
  };
}

void TSpamFilter::Execute() {
  CurrentProc = "TSpamFilter.Execute";
  PreviousProc = "N/A";
  startTick_ = Tick();
  OnlineTime = 0;
  weighingRules_ = Switches.EnableBayesianFilter && Learning;
  for (const PipelineStep& step : Pipeline) {
    runningBlock_ = step.name;
    RunGuarded(step.run);
  }
  runningBlock_ = {};
  ReportError();
}

// A failing block keeps what it did and the next one runs; only the flag remembers it.
void TSpamFilter::RunGuarded(const std::function<void(TSpamFilter&)>& block) {
  try {
    block(*this);
  } catch (...) {
    ErrorFlag = true;
  }
}

bool TSpamFilter::WriteSafetyCopy() {
  safetyCopyTried_ = true;
  TempBase = kUnnamedTempBase;
  TempFile.clear();
  RunGuarded([](TSpamFilter& f) {
    const std::string base = ProgramFolder::Path("TEMP/") + Md5Hex(f.MessageText, true);
    f.TempBase = base;
    f.TempFile = f.TempBase + ".TMP";
    // Identical messages in flight at once each need their own copy: the first filter to
    // finish removes its copy, and a shared one would leave the others unprotected.
    f.RunGuarded([&base](TSpamFilter& g) {
      for (int n = 1; !g.PlaceSafetyCopy(g.TempFile); ++n) {
        g.TempBase = base + "-" + std::to_string(n);
        g.TempFile = g.TempBase + ".TMP";
      }
    });
  });
  return FileExists(TempFile);
}

// The route goes first: a kill between the two writes leaves a route without its copy
// (litter, removed at the next start), never a copy without its route, which would be kept
// here instead of going to its target.
bool TSpamFilter::PlaceSafetyCopy(const std::string& path) {
  const std::string route = path + std::string(kSafetyCopyRouteSuffix);
  // Nor is a name taken whose route a killed run left: the copy would go where it leads.
  if (FileExists(path) || FileExists(route)) return false;
  if (!SafetyCopyRoute.empty() && !WriteFileExclusive(route, SafetyCopyRoute)) return false;
  try {
    if (WriteFileExclusive(path, MessageText)) return true;
  } catch (...) {
    RemoveRouteOf(route);
    throw;
  }
  RemoveRouteOf(route);
  return false;
}

void TSpamFilter::RemoveRouteOf(const std::string& route) const {
  std::error_code ignored;
  if (!SafetyCopyRoute.empty()) std::filesystem::remove(route, ignored);
}

void TSpamFilter::NameSafetyCopyWithoutWriting() {
  for (PipelineStep& step : Pipeline) {
    if (step.name != "SafetyCopy") continue;
    // The digest of a whole message costs as much as a rule step, and only the quarantine
    // reads the name; nothing changes MessageText before it does, so it is taken there.
    step.run = [](TSpamFilter& f) {
      f.TempBase = ProgramFolder::Path("TEMP/");
      f.safetyCopyDigestDue_ = true;
    };
  }
}

void TSpamFilter::SafetyCopyBlock() {
  if (!safetyCopyTried_) WriteSafetyCopy();
}

void TSpamFilter::IndicatorLines() {
  if (Indicators.empty()) return;
  IncreaseIndex(static_cast<double>(Indicators.size()) * kIndicatorBonus,
                "indicator bonus: " + std::to_string(Indicators.size()) + " x 0.066");
  // Inserting from the last one up leaves the first indicator topmost.
  while (!Indicators.empty()) {
    InsertHeader("X-KORVANT-Indicator: " + Indicators.back());
    Indicators.pop_back();
  }
}

void TSpamFilter::VirusQuarantine() {
  if (!VirusSuspected) return;
  InsertHeader("X-KORVANT-Warning: THIS MESSAGE POSSIBLY CONTAINS A VIRUS");
  if (safetyCopyDigestDue_) TempBase += Md5Hex(MessageText, true);
  safetyCopyDigestDue_ = false;
  QuarantineMessage();
  SetIndex(0, "virus suspected: index set to 0");
}

void TSpamFilter::ClampIndex() {
  if (SpamIndex < 0) SetIndex(0, "negative index raised to 0");
}

void TSpamFilter::Verdict() {
  if (VirusSuspected) return;
  if (Whitelisted) {
    InsertHeader("X-KORVANT-Status: THIS MESSAGE IS NOT SPAM (WHITELISTED)");
    SetIndex(kWhitelistedIndex, "whitelisted");
  } else if (Blacklisted) {
    InsertHeader("X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM (BLACKLISTED)");
    SetIndex(kBlacklistedIndex, "blacklisted");
  } else {
    InsertHeader(std::string(StatusText(SpamLevelOf(SpamIndex))) + " (INDEX=" +
                 FormatSpamIndex(SpamIndex, DecimalSeparator) + ")");
  }
}

void TSpamFilter::HandOver() {
  const uint32_t elapsed = Tick() - startTick_;  // unsigned: wraps with the tick
  std::string info = "X-KORVANT-Info: Message parsing took " + std::to_string(elapsed) + "ms";
  if (OnlineTime > 0) info += " (spent " + std::to_string(OnlineTime) + "ms online)";
  InsertHeader(std::move(info));
  CallMessage();
  handedOver_ = true;
}

// The copy goes only once the owner has the message: a hand-over that failed leaves it
// in TEMP/ to be filtered again at the next start instead of losing the message.
void TSpamFilter::CleanUp() {
  if (handedOver_ && FileExists(TempFile)) std::filesystem::remove(TempFile);
}

void TSpamFilter::ReportError() {
  if (!ErrorFlag) return;
  const char* ending = FileExists(TempFile) ? "\" => File has not been removed" : "\" => File was not created?!?";
  try {
    DebugOut("Exception during file \"" + TempFile + ending);
  } catch (...) {
    // Nothing is left to tell it to; Execute never lets an exception out.
  }
}

}  // namespace korvant
