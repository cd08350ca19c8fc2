// Where the filter's network look-ups go: name servers, blacklist zones, the newsgroup
// search host, and whether to ask the network at all.
#pragma once

#include <cstddef>
#include <string>

#include "base/text.h"
#include "store/settings.h"

namespace korvant {

// DNS zones of the five blacklists CheckRoute asks; an empty zone is not queried.
struct BlacklistZones {
  std::string SpamCop;
  std::string Spamhaus;
  std::string Ordb;
  std::string Dnsrbl;
  std::string Habeas;
};

inline constexpr int kDefaultDnsBudgetSeconds = 20;

struct NetworkOptions {
  // A filter asks the network only when its owner says so: one built bare (tests,
  // benchmarks, tools) stays off the network. Offline skips every test that needs DNS
  // or HTTP instead of letting it fail (no mail-exchanger penalty, no blacklists, no
  // newsgroup search, no one-third cut).
  bool Offline = true;
  // "ip[:port][,ip[:port]...]"; empty: the system's name servers and resolver.
  std::string DnsServers;
  // Where the system keeps its name servers when DnsServers is empty.
  std::string ResolvConf = "/etc/resolv.conf";
  // Host of the newsgroup search; empty: no request is made.
  std::string NewsSearchHost;
  BlacklistZones Zones;
  // All DNS waits of one message together; past it, look-ups count as failed. 0: no limit.
  int DnsBudgetMs = kDefaultDnsBudgetSeconds * 1000;
  // The newsgroup search must not hold a filter thread for ever, nor fill its memory.
  long HttpTimeoutMs = 20000;
  size_t HttpMaxBytes = size_t{4} << 20;
};

// The options a filter of the running program gets from the settings. A DnsServers or
// DnsBudgetSeconds value that cannot be used gives way to the default (the system's name
// servers, 20 s), as NetworkSettingsProblems reports.
NetworkOptions NetworkOptionsOf(const Settings& settings, bool offline);

// One log line for each network option of the settings that cannot be used, naming the
// value and what is used instead; empty when all are fine.
StringList NetworkSettingsProblems(const Settings& settings);

}  // namespace korvant
