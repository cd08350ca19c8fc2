// The filter's DNS questions: a host's IPv4 address, a domain's mail exchangers, and the
// name servers to ask. Every call blocks only the calling filter thread. A filter
// remembers every answer for its one message and gives all its look-ups one time budget,
// so no message can hold a filter slot for long however many names it makes up.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/network_options.h"

namespace korvant {

class TSpamFilter;

// Brackets one timed network look-up with TrackOnline, also when it fails.
class OnlineTimer {
 public:
  explicit OnlineTimer(TSpamFilter& filter);
  ~OnlineTimer();
  OnlineTimer(const OnlineTimer&) = delete;
  OnlineTimer& operator=(const OnlineTimer&) = delete;

 private:
  TSpamFilter& filter_;
};

// What a look-up learnt. Only an answer is evidence: a name server that did not answer,
// answered SERVFAIL or could not be reached leaves the question open (Failed).
enum class DnsResult {
  Found,      // records of the kind asked
  NoRecords,  // the name exists but has none of them
  NoDomain,   // the name does not exist
  Failed,     // no answer
};

struct DnsAnswer {
  DnsResult result = DnsResult::Failed;
  std::string text;  // the records when Found, in the form the look-up gives them
};

// What one message's look-ups have learnt and spent; part of its filter.
class MessageDns {
 public:
  // The answer of an earlier look-up of this kind ("A", "MX") and name, if any.
  const DnsAnswer* Remembered(std::string_view kind, std::string_view name) const;
  void Remember(std::string_view kind, std::string_view name, DnsAnswer answer);

  // Starts a look-up: the latest moment it may end, or nullopt when the budget is spent.
  // A budget of 0 or less is no limit.
  std::optional<std::chrono::steady_clock::time_point> Start(int budgetMs);
  void Stop();
  std::chrono::milliseconds Spent() const { return spent_; }

  // True only the first time: a message gets one log line when its budget runs out, and
  // one when a name server gives no answer.
  bool TakeExhaustedNotice();
  bool TakeFailureNotice();

 private:
  static std::string Key(std::string_view kind, std::string_view name);

  std::map<std::string, DnsAnswer> answers_;
  std::chrono::milliseconds spent_{0};
  std::chrono::steady_clock::time_point started_;
  bool exhaustedNoticeGiven_ = false;
  bool failureNoticeGiven_ = false;
};

// The first IPv4 address of `host` (dotted decimal) and whether that was an answer.
DnsAnswer ResolveHostAnswer(TSpamFilter& filter, std::string_view host);

// Dotted-decimal IPv4 address of `host`, "" on any error. Timed by TrackOnline. Asks the
// system's resolver configuration (hosts file, then its name servers), or the servers of
// DnsServers when that is set; either way with the same receive time-out.
std::string ResolveHost(TSpamFilter& filter, std::string_view host);

// The domain's exchanger host names, one per line ended by CR LF, lowest preference first.
// Every name server is asked (2500 ms each at most) and every answer kept, so a host that
// two servers give comes twice. "" when there is none or no server answered.
// The filter's form remembers the answer and keeps to the message's budget.
std::string LookupMX(TSpamFilter& filter, std::string_view domain);
std::string LookupMX(const NetworkOptions& network, std::string_view domain);

// The exchangers as LookupMX gives them, and whether any name server answered.
DnsAnswer LookupMXAnswer(TSpamFilter& filter, std::string_view domain);

// A failing or silent name server counts as no mail exchanger.
bool HasMX(const NetworkOptions& network, std::string_view domain);

enum class MailServer { Exists, None, Unknown };
// Whether mail for `domain` has somewhere to go: its exchangers, or else its own address
// (RFC 5321 5.1). None only when the name servers said so; Unknown when they did not answer.
MailServer MailServerOf(TSpamFilter& filter, std::string_view domain);

// How far below its registrable domain a sender domain's parents are still asked.
inline constexpr size_t kLabelsAboveRegistrable = 3;

// The names whose mail exchanger counts for a sender domain, in the order asked: the
// domain itself, then each parent with a dot in it. Parents with more labels than the
// registrable domain plus kLabelsAboveRegistrable are skipped, since a sender can make up
// any number of labels and each would cost a look-up. Empty for a name without a dot.
std::vector<std::string> MailExchangerCandidates(std::string_view domain);

// True when c-ares can use every item of a DnsServers value (and there is one).
bool UsableDnsServers(const std::string& setting);

// The servers LookupMX asks, one per line ("ip" or "ip:port"), lines separated by CR LF:
// the items of DnsServers when set, else the system's. Never fails; "" when none is known.
std::string DiscoverNameServers(const NetworkOptions& network);

}  // namespace korvant
