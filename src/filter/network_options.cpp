/*
 * Turns the stored settings into the options for a filter's network look-ups, and reports the
 * settings that cannot be used. Both go through the same two checks, so a value
 * NetworkSettingsProblems names is exactly one that NetworkOptionsOf replaces with its default.
 */
#include "filter/network_options.h"

#include <limits>
#include <optional>

#include "filter/dns_lookup.h"

namespace korvant {

namespace {
// Surrounding blanks are allowed. A value that is not a whole number, or lies outside the bounds,
// gives no budget.
std::optional<int> BudgetSeconds(const std::string& text) {
  const std::optional<int32_t> seconds = ParseInt32(Trim(text));
  if (!seconds || *seconds < kMinDnsBudgetSeconds || *seconds > kMaxDnsBudgetSeconds) return std::nullopt;
  return *seconds;
}

// An empty list is not a problem: it means the system's name servers.
bool DnsServersUsable(const Settings& settings) {
  return settings.DnsServers.empty() || UsableDnsServers(settings.DnsServers);
}
}  // namespace

NetworkOptions NetworkOptionsOf(const Settings& settings, bool offline) {
  NetworkOptions options;
  options.Offline = offline;
  if (DnsServersUsable(settings)) options.DnsServers = settings.DnsServers;
  // An unusable value such as "abc" gives 20 s, that is 20000 ms.
  options.DnsBudgetMs = BudgetSeconds(settings.DnsBudgetSeconds).value_or(kDefaultDnsBudgetSeconds) * 1000;
  options.NewsSearchHost = settings.NewsSearchHost;
  options.Zones = {settings.BlacklistSpamCop, settings.BlacklistSpamhaus, settings.BlacklistOrdb,
                   settings.BlacklistDnsrbl, settings.BlacklistHabeas};
  return options;
}

StringList NetworkSettingsProblems(const Settings& settings) {
  StringList problems;
  if (!DnsServersUsable(settings))
    problems.push_back("DnsServers value \"" + settings.DnsServers +
                       "\" in KORVANT.INI is not a list of ip[:port] servers; the system's name servers are used");
  if (!BudgetSeconds(settings.DnsBudgetSeconds))
    problems.push_back("DnsBudgetSeconds value \"" + settings.DnsBudgetSeconds +
                       "\" in KORVANT.INI is not a number of seconds (" + std::to_string(kMinDnsBudgetSeconds) + " to " +
                       std::to_string(kMaxDnsBudgetSeconds) + "); " +
                       std::to_string(kDefaultDnsBudgetSeconds) + " s are used");
  return problems;
}

}  // namespace korvant
