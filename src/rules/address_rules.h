// Sender, recipient, route and list rules: patterns, weights and indicator texts.
//
// Patterns stand exactly as the rule authors wrote them, quirks included ("{,1}" and
// "{,3}" are literal text in the dialect, so the IP-literal branches never match a
// bracketed address). The checks that use them live in src/filter.
#pragma once

#include <array>
#include <string_view>

namespace korvant::address_rules {

// ---- Outside services the rules name -----------------------------------------------------

inline constexpr std::string_view kFreeMailDomain = R"(hotmail\.com)";        // H, escaped
inline constexpr std::string_view kFreeMailDomainPlain = "hotmail.com";        // H as written
inline constexpr std::string_view kGroupsHostDomain = R"(groups\.yahoo\.com)";  // G
inline constexpr std::string_view kGroupsShortDomain = R"(yahoogroups\.com)";   // Y

// ---- Addresses ---------------------------------------------------------------------------

inline constexpr std::string_view kValidAddress =
    R"(^([a-z0-9\.\-\_\+\"]+)(\@)(([a-z0-9\-\.]+\.[a-z]{2,10})|(\[{,1}([0-9]{1,3}\.{,3}[0-9]{1,3})\]{,1}))$)";

// ---- CheckSender -------------------------------------------------------------------------

inline constexpr std::string_view kMxIndicatorStart = "Unable to find MX-record for host \"";
inline constexpr std::string_view kMxIndicatorEnd = "\"";
inline constexpr double kNoMailExchanger = +0.75;

inline constexpr std::string_view kMailerDaemon = R"(^mailer\-*daemon@)";
inline constexpr std::string_view kMailerDaemonIndicator = "Sent by a misbehaving client";
inline constexpr double kMailerDaemonIncrement = +0.5;

// A free-mail local part without double quotes that ends in something other than a
// letter or digit; H follows the pattern.
inline constexpr std::string_view kFreeMailOddLocalPart = R"(^[^"]+[^a-zA-Z0-9]+\@)";
inline constexpr std::string_view kFreeMailIndicatorStart = "Address \"";
inline constexpr std::string_view kFreeMailIndicatorMiddle = "\" is not a valid for ";
inline constexpr std::string_view kFreeMailIndicatorEnd = " -account";
inline constexpr double kFreeMailOddLocalPartIncrement = +0.5;
// A free-mail sender writing HTML only, as that service's web mail does.
inline constexpr double kFreeMailHtmlOnlyIncrement = -0.6;

inline constexpr std::string_view kInvestor = R"(^Investor)";
inline constexpr std::string_view kInvestorIndicator = "Message originates from \"investor\"-account";
inline constexpr double kInvestorIncrement = +1;

// "(\@(.+\." G ")|(" Y "))$"; the list's name in a subject tag lowers it further.
inline constexpr std::string_view kGroupsServiceStart = R"((\@(.+\.)";
inline constexpr std::string_view kGroupsServiceMiddle = R"()|()";
inline constexpr std::string_view kGroupsServiceEnd = R"())$)";
inline constexpr double kGroupsServiceIncrement = -1.25;
inline constexpr std::string_view kSubjectTagStart = R"(^.{0,6})";
inline constexpr double kSubjectTagIncrement = -0.75;

inline constexpr std::string_view kListAddress = R"((mailman|list))";
inline constexpr double kListAddressIncrement = -0.375;

inline constexpr std::string_view kBizDomain = R"(\@.+\.biz$)";
inline constexpr double kBizDomainIncrement = +0.33;

// ---- CheckRecipientLinks -----------------------------------------------------------------

inline constexpr std::string_view kRecipientAddress =
    R"(([a-z0-9\.\-\_\+]+)(\@)(([a-z0-9\-\.]+\.[a-z]{2,10})|(\[{,1}([0-9]{1,3}\.{,3}[0-9]{1,3})\]{,1})))";
// Every recipient beyond one counts; the weight is per recipient.
inline constexpr double kPerRecipient = 0.0025 * 1.5;

// A domain prefix that recurs at least nine (eight, ...) further times in the sorted,
// comma-joined recipient list. The first row that matches takes effect; its weights are
// per recipient.
struct SimilarDomainsRow {
  std::string_view pattern;
  double repeatWeightPerRecipient;
  std::string_view indicator;
  double incrementPerRecipient;
};
inline constexpr std::array<SimilarDomainsRow, 5> kSimilarDomains = {{
    {R"((((@[a-z0-9\-\_]*?)[^\.])\.)(.+?(\2)){9,})", 0.0025 * 1.5, "Multiple similar domains for recipients (3)", 0.025 * 1.5},
    {R"((((@[a-z0-9\-\_]*?)[^\.])\.)(.+?(\2)){8,})", 0.0015 * 1.5, "Multiple similar domains for recipients (2)", 0.015 * 1.5},
    {R"((((@[a-z0-9\-\_]*?)[^\.])\.)(.+?(\2)){7,})", 0.0005 * 1.5, "Multiple similar domains for recipients (2)", 0.005 * 1.5},
    {R"((((@[a-z0-9\-\_]*?)[^\.])\.)(.+?(\2)){6,})", 0.0002 * 1.5, "Multiple similar domains for recipients (2)", 0.002 * 1.5},
    {R"((((@[a-z0-9\-\_]*?)[^\.])\.)(.+?(\2)){5,})", 0.0001 * 1.5, "Multiple similar domains for recipients (1)", 0.001 * 1.5},
}};

inline constexpr std::string_view kRecipientIndicatorStart = "Recipient \"";
inline constexpr std::string_view kRecipientInLinkEnd = "\" found from message - spamtracking HTML-element";
inline constexpr std::string_view kRecipientInSubjectEnd = "\" found on subject line";
inline constexpr double kRecipientInLink = +1.5;              // for every such link
inline constexpr double kRecipientInSubjectPerGroup = +0.15;  // x 1 in order, x 2 swapped

// ---- CheckRoute --------------------------------------------------------------------------

inline constexpr std::string_view kMayBeForged = "(may be forged)";
inline constexpr double kForgedHop = +0.15;
inline constexpr std::string_view kForgedOnceIndicator = "Route from sender to recipient may be forged";
inline constexpr std::string_view kForgedTwiceIndicator = "Route from sender to recipient is propably forged";

inline constexpr std::string_view kLocalhost = "localhost";
inline constexpr std::string_view kLocalhostIndicator = "Route from sender to recipient goes through \"localhost\"";
inline constexpr double kLocalhostHop = +0.03;

inline constexpr std::string_view kHostBrackets = R"([\[\]\(\)])";
inline constexpr std::string_view kResolvableHost = R"((localhost|(\.(([a-z]{2,4})|([0-9]{1,3}))))$)";
inline constexpr std::string_view kDottedAddress = R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)";
inline constexpr std::string_view kBracketedAddress = R"(\[\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\])";
inline constexpr std::string_view kInvalidHostIndicator = "Invalid host on route from sender to recipient";
inline constexpr double kInvalidHost = +0.06;

// Unlisted routes keep one third of a high index.
inline constexpr double kCutFrom = 1.5;
inline constexpr double kCutDivisor = 1.5;

inline constexpr std::string_view kLoopbackPrefix = "127.";

enum class Blacklist { SpamCop, Spamhaus, Ordb, Dnsrbl, Habeas };

struct BlacklistRow {
  Blacklist list;
  std::string_view displayName;
  std::string_view expected;  // "*": any "127.0.0." answer
  double weight;              // divided by 3 at or after the recipient's exchanger
  double unlistedWeight;      // added when the list does not list the address
};
inline constexpr std::array<BlacklistRow, 5> kBlacklists = {{
    {Blacklist::SpamCop, "SpamCop", "127.0.0.2", +0.5, 0},
    {Blacklist::Spamhaus, "Spamhaus SBL/XBL", "*", +1.5, 0},
    {Blacklist::Ordb, "ORDB", "127.0.0.2", +1, 0},
    {Blacklist::Dnsrbl, "DNSRBL", "127.0.0.2", +10.0 / 3.0, 0},
    {Blacklist::Habeas, "Habeas Infrigers list", "127.0.0.2", +4, -0.15},  // only for Habeas-marked mail
}};
inline constexpr std::string_view kAnyListedAnswer = "127.0.0.";
inline constexpr double kNearDivisor = 3;

inline constexpr std::string_view kRouteIndicatorStart = "Route goes through \"";
inline constexpr std::string_view kRouteIndicatorSeveral = "\" which is listed on internet blacklists (";
inline constexpr std::string_view kRouteIndicatorOne = "\" which is listed on internet blacklist (";
inline constexpr std::string_view kRouteIndicatorEnd = ")";

// ---- Sender authentication (the provider's Authentication-Results) ----------------------

// A DMARC fail of a domain that asks receivers to reject or quarantine such mail: strong
// evidence of a forged From, but mail through lists that keep the author's From fails too,
// so it scores (level 2 on its own) instead of deciding.
inline constexpr std::string_view kDmarcFailStart = "Sender domain \"";
inline constexpr std::string_view kDmarcFailRejectEnd = "\" fails DMARC and asks to reject such mail";
inline constexpr std::string_view kDmarcFailQuarantineEnd = "\" fails DMARC and asks to quarantine such mail";
inline constexpr double kDmarcFailReject = +2.5;
inline constexpr double kDmarcFailQuarantine = +1.5;

inline constexpr std::string_view kWhitelistRefusedStart = "Whitelist not applied to \"";
inline constexpr std::string_view kWhitelistRefusedNotFrom = "\": not the authenticated From address";
inline constexpr std::string_view kWhitelistRefusedUnauthenticated = "\": From not authenticated, ";
inline constexpr std::string_view kWhitelistRefusedPartial = "\": an entry matches only part of the address";

// ---- Personal and built-in lists ---------------------------------------------------------

inline constexpr std::string_view kBadKarmaStart = "The user \"";
inline constexpr std::string_view kBadKarmaEnd = "\" has bad karma";
inline constexpr double kBuiltInListed = +2.5;

inline constexpr std::string_view kSearchUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
inline constexpr std::string_view kSearchPath = "/groups";
inline constexpr std::string_view kSearchQueryStart = "as_epq=";
inline constexpr std::string_view kSearchQueryEnd =
    "&safe=images&ie=ISO-8859-1&oe=ISO-8859-1&as_ugroup=news.admin.net-abuse.sightings&as_usubject=email&lr=&hl=en";
inline constexpr std::string_view kSearchResultLine =
    R"(Results\s+\<B\>\d+\<\/B\>\s+\-\s+\<B\>\d+\<\/B\>\s+of\s+about*\s+\<B\>(\d+)\<\/B\>)";
inline constexpr double kPerSighting = +0.3;
inline constexpr int kUnreadableSightings = 2;

}  // namespace korvant::address_rules
