// Where the filter's network look-ups go: name servers, blacklist zones, the newsgroup
// search host, and whether to ask the network at all.
#pragma once

#include <cstddef>
#include <string>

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
  // The newsgroup search must not hold a filter thread for ever, nor fill its memory.
  long HttpTimeoutMs = 20000;
  size_t HttpMaxBytes = size_t{4} << 20;
};

// The options a filter of the running program gets from the settings.
inline NetworkOptions NetworkOptionsOf(const Settings& settings, bool offline) {
  NetworkOptions options;
  options.Offline = offline;
  options.DnsServers = settings.DnsServers;
  options.NewsSearchHost = settings.NewsSearchHost;
  options.Zones = {settings.BlacklistSpamCop, settings.BlacklistSpamhaus, settings.BlacklistOrdb,
                   settings.BlacklistDnsrbl, settings.BlacklistHabeas};
  return options;
}

}  // namespace korvant
