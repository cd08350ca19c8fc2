#include "filter/network_options.h"

#include <limits>
#include <optional>

#include "filter/dns_lookup.h"

namespace korvant {

namespace {
// Whole seconds, at least one; a day at most keeps the milliseconds within range.
std::optional<int> BudgetSeconds(const std::string& text) {
  constexpr int32_t kLongest = 24 * 60 * 60;
  const std::optional<int32_t> seconds = ParseInt32(Trim(text));
  if (!seconds || *seconds < 1 || *seconds > kLongest) return std::nullopt;
  return *seconds;
}

bool DnsServersUsable(const Settings& settings) {
  return settings.DnsServers.empty() || UsableDnsServers(settings.DnsServers);
}
}  // namespace

NetworkOptions NetworkOptionsOf(const Settings& settings, bool offline) {
  NetworkOptions options;
  options.Offline = offline;
  if (DnsServersUsable(settings)) options.DnsServers = settings.DnsServers;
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
                       "\" in KORVANT.INI is not a number of seconds (1 to 86400); " +
                       std::to_string(kDefaultDnsBudgetSeconds) + " s are used");
  return problems;
}

}  // namespace korvant
