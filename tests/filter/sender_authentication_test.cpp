// Which result headers count for a message, what they say about its From, and how the
// whitelist, the DMARC weight and the reputation teaching use that.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/sender_authentication.h"
#include "filter/spam_filter.h"

namespace korvant {
namespace {

// The second argument, when true, also lets a result header that names no authserv id count as
// trusted. Trust({}, true) trusts only such id-less headers, while Trust({"mx.google.com"}, true)
// trusts both kinds; the default of false limits trust to the listed ids.
AuthservTrust Trust(StringList ids, bool withoutId = false) { return AuthservTrust{std::move(ids), withoutId}; }

// A trust of the single id mx.google.com without id-less headers, used by most rows; the rows
// expect the id to match whatever its letter case, as "MX.Google.com" below shows.
const AuthservTrust kGmail = Trust({"mx.google.com"});

// Appends the empty separator line and a one-line body, so each header list becomes a whole
// message; a header line beginning with blanks continues the one above it, as in the "dmarc pass"
// row.
StringList Message(const StringList& headers) {
  StringList lines = headers;
  lines.push_back("");
  lines.push_back("Hello.");
  return lines;
}

// The result headers of a message, whose servers are trusted, and what must be read of them.
struct ResultRow {
  // Shown with every failed expectation, so a failing row can be found among many.
  const char* name;
  StringList headers;
  AuthservTrust trust;
  bool authenticated;
  // Compared as exact text, so any change to the wording of a verdict breaks these rows.
  const char* verdict;
  // How many result headers the decision read: 1 for the topmost trusted header alone, 2 when a
  // header of the same id sits directly below it and joins its block, 0 when no trusted header was
  // found.
  size_t used;  // headers of the trusted block
};

// N is deduced from the array, so rows stay a plain C array of any length. Every row is checked
// against trustConfigured being true, so a row with an empty trust does not belong in these
// tables.
template <size_t N>
void ExpectResults(const ResultRow (&rows)[N]) {
  for (const ResultRow& row : rows) {
    // Each row is read on its own; nothing carries over between rows.
    const SenderAuthentication auth = ReadSenderAuthentication(Message(row.headers), row.trust);
    EXPECT_TRUE(auth.trustConfigured) << row.name;
    EXPECT_EQ(auth.fromAuthenticated, row.authenticated) << row.name;
    EXPECT_EQ(auth.verdict, row.verdict) << row.name;
    EXPECT_EQ(auth.used.size(), row.used) << row.name;
  }
}

// The block is the topmost result header of a trusted id together with the headers of that same id
// directly below it. In "forged pass further down", the Received line ends the block after the
// fail, so used is 1 and the pass further down is never read.
TEST(SenderAuthentication, TheTopmostTrustedBlockDecides) {
  const std::string from = "From: Bank <service@bank.example>";
  // A fail in the block outweighs any pass beside it; for example, dkim=pass aligned with
  // dmarc=fail gives "dmarc=fail (p=quarantine)". Policies in verdicts come out in lower case, and
  // an unreadable trusted header is not replaced by a readable one of the same id.
  const ResultRow rows[] = {
      {"dmarc pass",
       {"Received: by mx.google.com", "Authentication-Results: mx.google.com;",
        "       dmarc=pass (p=REJECT sp=REJECT dis=NONE) header.from=bank.example", from},
       kGmail, true, "dmarc=pass", 1},
      {"aligned dkim pass through a subdomain signer (header.i)",
       {"Authentication-Results: mx.google.com; dkim=pass header.i=@mail.bank.example header.s=s1", from}, kGmail, true,
       "dkim=pass, aligned (header.d=mail.bank.example)", 1},
      {"dkim pass of another domain only",
       {"Authentication-Results: mx.google.com; dkim=pass header.d=mailer.example; dmarc=none header.from=bank.example", from},
       kGmail, false, "neither dmarc=pass nor an aligned dkim=pass (dkim=pass header.d=mailer.example, dmarc=none)", 1},
      {"dmarc pass for another domain",
       {"Authentication-Results: mx.google.com; dmarc=pass header.from=other.example", from}, kGmail, false,
       "neither dmarc=pass nor an aligned dkim=pass (dmarc=pass)", 1},
      {"dmarc fail outweighs an aligned dkim pass beside it",
       {"Authentication-Results: mx.google.com; dkim=pass header.d=bank.example; dmarc=fail (p=QUARANTINE) header.from=bank.example",
        from},
       kGmail, false, "dmarc=fail (p=quarantine)", 1},
      {"a pass of the same id directly below the fail joins the block and is outweighed",
       {"Authentication-Results: mx.google.com; dmarc=fail (p=REJECT) header.from=bank.example",
        "Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example", from},
       kGmail, false, "dmarc=fail (p=reject)", 2},
      {"forged pass further down",
       {"Authentication-Results: mx.google.com; dmarc=fail header.from=bank.example", "Received: from evil.example",
        "Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example", from},
       kGmail, false, "dmarc=fail", 1},
      {"untrusted headers above are skipped",
       {"Authentication-Results: relay.home.example; dmarc=fail header.from=bank.example",
        "Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example", from},
       kGmail, true, "dmarc=pass", 1},
      {"only an untrusted header, saying pass",
       {"Authentication-Results: evil.example; dmarc=pass header.from=bank.example", from}, kGmail, false,
       "no result header from a trusted server", 0},
      {"no result header", {from}, kGmail, false, "no result header from a trusted server", 0},
      {"the trusted header is garbage: the one of its id below it does not stand in for it",
       {"Authentication-Results: mx.google.com; dmarc=pass (header.from=bank.example",
        "Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example", from},
       kGmail, false, "a trusted result header cannot be read", 2},
      {"without id, chosen",
       {"Authentication-Results: spf=pass (sender IP is 192.0.2.1) smtp.mailfrom=bank.example; dkim=pass (signature was "
        "verified)",
        " header.d=bank.example;dmarc=pass action=none header.from=bank.example;compauth=pass reason=100",
        from},
       Trust({}, true), true, "dmarc=pass", 1},
      {"without id, not chosen",
       {"Authentication-Results: dmarc=pass action=none header.from=bank.example", from}, kGmail, false,
       "no result header from a trusted server", 0},
      {"two From fields", {"Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example", from,
                           "From: other@else.example"},
       kGmail, false, "the From field holds no single address", 1},
      {"two addresses in From",
       {"Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example",
        "From: service@bank.example, other@else.example"},
       kGmail, false, "the From field holds no single address", 1},
      {"display name with a comma and an address in it",
       {"Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example",
        "From: \"Doe, other@else.example\" (comment, x) <service@BANK.example.>"},
       kGmail, true, "dmarc=pass", 1},
  };
  // Each failure names its row, since the loop inside runs every row under one test.
  ExpectResults(rows);
}

// A provider that writes one header per check writes them all under its own id and removes
// forgeries of that id only; anything else below its header may have come with the message.
TEST(SenderAuthentication, OnlyTheTopmostTrustedIdsOwnHeadersCount) {
  // A From without display name, so only the result headers vary between rows.
  const std::string from = "From: service@bank.example";
  // Two trusted ids of one provider; only the one that heads the block owns it, and a header of
  // the other id ends the block.
  const AuthservTrust twoIds = Trust({"mx1.provider.example", "mx2.provider.example"});
  // Trusts mx.google.com and headers without id alike, to show that an id-less header below a
  // trusted one is not part of its block.
  const AuthservTrust idAndNoId = Trust({"mx.google.com"}, true);
  // In "the block ends at another id", the mx2 header between the two mx1 headers closes the block
  // after the first. The dmarc=pass of mx1 below it is therefore never read, and used stays 1.
  const ResultRow rows[] = {
      {"one header per check, all under the provider's id",
       {"Authentication-Results: mx.google.com; spf=pass smtp.mailfrom=bank.example",
        "Authentication-Results: MX.Google.com; dmarc=pass header.from=bank.example", from},
       kGmail, true, "dmarc=pass", 2},
      {"a forged pass of the second trusted id below the real none",
       {"Authentication-Results: mx1.provider.example; dmarc=none header.from=bank.example",
        "Authentication-Results: mx2.provider.example; dmarc=pass header.from=bank.example", from},
       twoIds, false, "neither dmarc=pass nor an aligned dkim=pass (dmarc=none)", 1},
      {"the second trusted id heads the block when it is topmost",
       {"Authentication-Results: mx2.provider.example; dmarc=pass header.from=bank.example",
        "Authentication-Results: mx1.provider.example; dmarc=fail header.from=bank.example", from},
       twoIds, true, "dmarc=pass", 1},
      {"the block ends at another id: the provider's id below it is not read",
       {"Authentication-Results: mx1.provider.example; dmarc=none header.from=bank.example",
        "Authentication-Results: mx2.provider.example; none",
        "Authentication-Results: mx1.provider.example; dmarc=pass header.from=bank.example", from},
       twoIds, false, "neither dmarc=pass nor an aligned dkim=pass (dmarc=none)", 1},
      {"a forged pass without id below the real none",
       {"Authentication-Results: mx.google.com; dmarc=none header.from=bank.example",
        "Authentication-Results: dmarc=pass action=none header.from=bank.example", from},
       idAndNoId, false, "neither dmarc=pass nor an aligned dkim=pass (dmarc=none)", 1},
      {"no-id counts for the topmost header only, not for one below it",
       {"Authentication-Results: dmarc=none action=none header.from=bank.example",
        "Authentication-Results: dmarc=pass action=none header.from=bank.example", from},
       Trust({}, true), false, "neither dmarc=pass nor an aligned dkim=pass (dmarc=none)", 1},
      {"a trusted id below a topmost header without id",
       {"Authentication-Results: dmarc=none action=none header.from=bank.example",
        "Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example", from},
       idAndNoId, false, "neither dmarc=pass nor an aligned dkim=pass (dmarc=none)", 1},
      {"a fail under another trusted id below is not read either",
       {"Authentication-Results: mx1.provider.example; dkim=pass header.d=bank.example",
        "Authentication-Results: mx2.provider.example; dmarc=fail header.from=bank.example", from},
       twoIds, true, "dkim=pass, aligned (header.d=bank.example)", 1},
  };
  // Shares the checks of the table above, including trustConfigured being true.
  ExpectResults(rows);
}

// Even with no trusted ids, the id of the topmost readable result header is noted. The "<<garbage"
// header is skipped, so mx.google.com is the one noted, but nothing is read or judged.
TEST(SenderAuthentication, WithoutTrustOnlyTheTopmostIdIsNoted) {
  const SenderAuthentication auth = ReadSenderAuthentication(
      Message({"Received: x", "Authentication-Results: <<garbage", "Authentication-Results: mx.google.com; dmarc=fail",
               "Authentication-Results: other.example; none", "From: a@bank.example"}),
      AuthservTrust{});
  EXPECT_FALSE(auth.trustConfigured);
  EXPECT_EQ(auth.topmostAuthservId, "mx.google.com");
  // With no trust, no header counts as used, the dmarc=fail below is not taken as a failure, and
  // the verdict stays empty.
  EXPECT_TRUE(auth.used.empty());
  EXPECT_FALSE(auth.dmarcFailed);
  EXPECT_EQ(auth.verdict, "");

  // A result header without an id gives an id that is present but empty.
  EXPECT_EQ(ReadSenderAuthentication(Message({"Authentication-Results: spf=none", "From: a@b.example"}), {}).topmostAuthservId, "");
  // With no result header at all, the id is tested as false; that is how the test tells it apart
  // from the present but empty id above.
  EXPECT_FALSE(ReadSenderAuthentication(Message({"From: a@b.example"}), {}).topmostAuthservId);
}

// Each row fails DMARC; only the way the published policy is reported varies between rows.
TEST(SenderAuthentication, ReportedDmarcPolicy) {
  const struct {
    const char* results;
    const char* from;
    // What the filter takes as the domain's policy, including Unknown when none can be read.
    DmarcPolicy policy;
  } rows[] = {
      {"dmarc=fail (p=REJECT sp=NONE dis=NONE) header.from=bank.example", "bank.example", DmarcPolicy::Reject},
      {"dmarc=fail (p=REJECT sp=NONE dis=NONE) header.from=mail.bank.example", "mail.bank.example", DmarcPolicy::None},
      {"dmarc=fail (p=QUARANTINE dis=NONE) header.from=mail.bank.example", "mail.bank.example", DmarcPolicy::Quarantine},
      {"dmarc=fail policy.published-domain-policy=quarantine (p=reject) header.from=bank.example", "bank.example",
       DmarcPolicy::Quarantine},
      {"dmarc=fail polrec.p=reject header.from=bank.example", "bank.example", DmarcPolicy::Reject},
      {"dmarc=fail (p=reject,d=none,d.eval=none) header.from=bank.example", "bank.example", DmarcPolicy::Reject},
      {"dmarc=fail action=oreject header.from=bank.example", "bank.example", DmarcPolicy::Reject},
      {"dmarc=fail action=pct.quarantine header.from=bank.example", "bank.example", DmarcPolicy::Quarantine},
      {"dmarc=fail action=none header.from=bank.example", "bank.example", DmarcPolicy::None},
      {"dmarc=fail (sp=reject) header.from=bank.example", "bank.example", DmarcPolicy::Unknown},
      {"dmarc=fail header.from=bank.example", "bank.example", DmarcPolicy::Unknown},
      {"dmarc=fail (p=r\xc3\xa9ject) header.from=bank.example", "bank.example", DmarcPolicy::Unknown},
  };
  // The From domain matches header.from in each row, so the fail concerns the From itself.
  for (const auto& row : rows) {
    const SenderAuthentication auth = ReadSenderAuthentication(
        Message({"Authentication-Results: mx.google.com; " + std::string(row.results), "From: a@" + std::string(row.from)}),
        kGmail);
    EXPECT_TRUE(auth.dmarcFailed) << row.results;
    // For a subdomain From such as mail.bank.example, sp= takes the place of p= (so REJECT with
    // sp=NONE gives None), and p= applies when sp= is absent. policy.published-domain-policy wins
    // over p=, and polrec.p= and the action= forms such as "oreject" and "pct.quarantine" are read
    // as well. The rows expect Unknown for sp= alone on the organizational domain, for a missing
    // policy, and for a non-ASCII value.
    EXPECT_EQ(auth.dmarcPolicy, row.policy) << row.results;
  }
}

// Alignment here means a shared registrable domain, found by comparing without letter case or a
// trailing dot. Two names under one public suffix, such as example.co.uk and other.co.uk, do not
// align, and empty names never do.
TEST(SenderAuthentication, AlignmentAndAuthenticatedDomains) {
  EXPECT_TRUE(DomainsAligned("mail.example.co.uk", "EXAMPLE.co.uk."));
  EXPECT_TRUE(DomainsAligned("a.example.com", "b.example.com"));
  EXPECT_FALSE(DomainsAligned("example.co.uk", "other.co.uk"));  // a public suffix is no common domain
  EXPECT_FALSE(DomainsAligned("co.uk", "example.co.uk"));
  // A single-label name aligns with itself.
  EXPECT_TRUE(DomainsAligned("localhost", "LOCALHOST"));
  EXPECT_FALSE(DomainsAligned("", ""));

  // An spf pass, a dkim pass and a dmarc pass together, plus a dkim fail that must add nothing.
  const SenderAuthentication auth = ReadSenderAuthentication(
      Message({"Authentication-Results: mx.google.com; spf=pass smtp.mailfrom=bounce@esp.example;",
               " dkim=pass header.d=esp.example; dkim=fail header.d=fake.example; dmarc=pass header.from=shop.example",
               "From: Shop <news@shop.example>"}),
      kGmail);
  // The SPF mail-from domain and the DKIM signer collapse into one esp.example, and the
  // DMARC-passing header.from adds shop.example; the list comes out sorted.
  EXPECT_EQ(auth.authenticatedDomains, (StringList{"esp.example", "shop.example"}));
  // A subdomain of an authenticated domain counts too, while the failed signer never does.
  EXPECT_TRUE(auth.AuthenticatesDomain("bounces.esp.example"));
  EXPECT_FALSE(auth.AuthenticatesDomain("fake.example"));
  // Only the From address itself counts, with its letters compared without case; another mailbox
  // of the same domain does not.
  EXPECT_TRUE(auth.AuthenticatesAddress("NEWS@shop.example"));
  EXPECT_FALSE(auth.AuthenticatesAddress("other@shop.example"));
}

// Bad input: a megabyte-long result header, a thousand of them, deep comments.
TEST(SenderAuthentication, HostileHeadersAreBoundedAndNeverPass) {
  // A one-mebibyte comment carried over to a continuation line; the test expects the trusted
  // header to be refused as unreadable rather than passed.
  StringList huge = {"Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example (" +
                         std::string(1 << 20, 'x'),
                     " )", "From: a@bank.example"};
  const SenderAuthentication longOne = ReadSenderAuthentication(Message(huge), kGmail);
  EXPECT_FALSE(longOne.fromAuthenticated);
  EXPECT_EQ(longOne.verdict, "a trusted result header cannot be read");

  StringList thousand;
  // A thousand untrusted headers stand above the only trusted pass. The test expects that pass not
  // to authenticate, so the reading stops before reaching it, while the topmost id is still that
  // of the first header.
  for (int i = 0; i < 1000; ++i) thousand.push_back("Authentication-Results: relay" + std::to_string(i) + ".example; none");
  thousand.push_back("Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example");
  thousand.push_back("From: a@bank.example");
  const SenderAuthentication many = ReadSenderAuthentication(Message(thousand), kGmail);
  EXPECT_FALSE(many.fromAuthenticated);
  EXPECT_EQ(many.topmostAuthservId, "relay0.example");

  // Twenty thousand nested but balanced parentheses must still parse, so a deep comment alone does
  // not make a header unreadable.
  StringList deep = {"Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example " +
                         std::string(20000, '(') + std::string(20000, ')'),
                     "From: a@bank.example"};
  EXPECT_TRUE(ReadSenderAuthentication(Message(deep), kGmail).fromAuthenticated);
}

// ---- In the filter ----------------------------------------------------------------------

struct Scored {
  // Set from filter.Whitelisted after the steps have run.
  bool whitelisted = false;
  double index = 0;
  StringList indicators;
  // The domains given to HandicapTeach, in call order; the level passed with each is ignored.
  std::vector<std::string> taught;
  // Every line the filter wrote through Debug during the run.
  StringList debug;
  // The notes the filter keeps about whitelist entries, such as an invalid pattern.
  StringList whitelistNotes;
};

Scored Score(const StringList& headers, const AuthservTrust& trust, StringList whitelist = {"friend@bank\\.example"}) {
  TSpamFilter filter(JoinLines(Message(headers)), {}, std::move(whitelist));
  filter.TrustedAuthserv = trust;
  filter.Network.Offline = true;
  Scored scored;
  filter.Debug = [&scored](const std::string& line) { scored.debug.push_back(line); };
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [&scored](const std::string& domain, SpamLevel) { scored.taught.push_back(domain); };
  // The outer loop follows this list, so the steps run in this order whatever their order in
  // Pipeline. A name that Pipeline lacks is skipped without any error.
  for (const char* step : {"ParseParts", "ReadAuthentication", "CheckSender", "CheckDmarcPolicy", "CheckHandicaps"}) {
    for (const PipelineStep& row : filter.Pipeline)
      if (row.name == step) row.run(filter);
  }
  scored.whitelisted = filter.Whitelisted;
  scored.index = filter.SpamIndex;
  scored.indicators = filter.Indicators;
  scored.whitelistNotes = filter.SenderAuth.whitelistNotes;
  return scored;
}

// The indicators about the whitelist, joined.
std::string WhitelistIndicators(const Scored& scored) {
  // Joined without a separator; the rows expect at most one such indicator, so the result is that
  // one indicator or an empty string.
  std::string about;
  for (const std::string& indicator : scored.indicators)
    if (indicator.starts_with("Whitelist")) about += indicator;
  return about;
}

// With trust and a readable trusted block, only the authenticated From may be whitelisted. Without
// trust, or when no trusted header exists, any sender header still counts.
TEST(SenderAuthenticationInFilter, WhitelistCountsOnlyTheAuthenticatedFrom) {
  const std::string pass = "Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example";
  const std::string fail = "Authentication-Results: mx.google.com; dmarc=fail (p=NONE) header.from=bank.example";
  const struct {
    const char* name;
    StringList headers;
    AuthservTrust trust;
    bool whitelisted;
    // Compared with the whitelist indicators joined by WhitelistIndicators.
    const char* indicator;  // "": none about the whitelist
  } rows[] = {
      {"no trust: any sender header counts, as always",
       {fail, "From: x@evil.example", "Reply-To: friend@bank.example"}, {}, true, ""},
      {"authenticated From", {pass, "From: Friend <friend@bank.example>"}, kGmail, true, ""},
      {"From failing DMARC", {fail, "From: friend@bank.example"}, kGmail, false,
       "Whitelist not applied to \"friend@bank.example\": From not authenticated, dmarc=fail (p=none)"},
      {"no result header: as always", {"From: x@evil.example", "Reply-To: friend@bank.example"}, kGmail, true, ""},
      {"a forged header of another server only: as without one",
       {"Authentication-Results: evil.example; dmarc=pass header.from=bank.example", "From: friend@bank.example"}, kGmail,
       true, ""},
      {"the trusted header unreadable", {"Authentication-Results: mx.google.com; dmarc=pass (", "From: friend@bank.example"},
       kGmail, false,
       "Whitelist not applied to \"friend@bank.example\": From not authenticated, a trusted result header cannot be read"},
      {"through Reply-To", {pass, "From: someone@bank.example", "Reply-To: friend@bank.example"}, kGmail, false,
       "Whitelist not applied to \"friend@bank.example\": not the authenticated From address"},
      {"through Return-Path, while From is authenticated too",
       {"Return-Path: <friend@bank.example>", pass, "From: friend@bank.example"}, kGmail, true, ""},
  };
  for (const auto& row : rows) {
    const Scored scored = Score(row.headers, row.trust);
    EXPECT_EQ(scored.whitelisted, row.whitelisted) << row.name;
    EXPECT_EQ(WhitelistIndicators(scored), row.indicator) << row.name;
  }
}

// A spammer who owns a name built around a friend's address passes DMARC for it; an entry
// must name the authenticated address in full to count.
TEST(SenderAuthenticationInFilter, AnEntryMustNameTheWholeAuthenticatedAddress) {
  // The end of the indicator given when an entry matches only a part of the authenticated From.
  const std::string partial = "\": an entry matches only part of the address";
  const struct {
    const char* name;
    StringList whitelist;
    const char* from;
    bool whitelisted;
    // The expected text is built at the check below as the prefix, then the From, then this tail.
    std::string indicator;  // after "Whitelist not applied to \"FROM"; "": none
    // The result of the same headers and whitelist with no trust at all, where a match anywhere
    // inside the address is enough.
    bool untrusted;         // whitelisted without trusted results: found anywhere, as always
  } rows[] = {
      {"the address, escaped", {R"(friend@bank\.com)"}, "friend@bank.com", true, "", true},
      {"the address as typed, letter case aside", {"friend@bank.com"}, "Friend@BANK.com", true, "", true},
      {"blanks around the entry", {" \tfriend@bank.com  "}, "friend@bank.com", true, "", false},
      {"look-alike: the domain continued", {R"(friend@bank\.com)"}, "friend@bank.com.evil.example", false, partial, true},
      {"look-alike: a longer local part", {"friend@bank.com"}, "best.friend@bank.com", false, partial, true},
      {"look-alike: a typed dot is no wildcard", {"friend@mail.bank.com"}, "friend@mail-bank.com", false, partial, true},
      {"look-alike: under a public suffix", {"friend@bank.co.uk"}, "friend@bank-co.uk", false, partial, true},
      {"a domain entry: the domain", {"@bank.com"}, "anyone@bank.com", true, "", true},
      {"a domain entry: a subdomain", {"@bank.com"}, "anyone@mail.bank.com", true, "", false},
      {"a domain entry: look-alike continued", {"@bank.com"}, "anyone@bank.com.evil.example", false, partial, true},
      {"a domain entry: look-alike prefixed", {"@bank.com"}, "anyone@evilbank.com", false, "", false},
      {"a domain entry as a pattern: a subdomain", {R"(@(bank|shop)\.com)"}, "news@mail.shop.com", true, "", false},
      {"a domain entry as a pattern: look-alike", {R"(@(bank|shop)\.com)"}, "news@shop.com.evil.example", false, partial, true},
      {"a pattern", {R"(.*@bulk-mail\.test)"}, "news@bulk-mail.test", true, "", true},
      {"a pattern: look-alike", {R"(.*@bulk-mail\.test)"}, "news@bulk-mail.test.evil.example", false, partial, true},
      {"a pattern that must backtrack to span the address", {R"(news|news@bulk-mail\.test)"}, "news@bulk-mail.test", true,
       "", true},
      {"a verb that ends the match early spans nothing", {"friend(*ACCEPT)"}, "friend@evil.example", false, partial, true},
      {"a domain without \"@\" names no address", {"bank.com"}, "friend@bank.com", false, partial, true},
      {"\".*\" names every address", {".*"}, "anyone@else.example", true, "", true},
      {"a part match before the whole one", {"bank", "friend@bank.com"}, "friend@bank.com", true, "", true},
      {"nothing in common", {"friend@bank.com"}, "other@shop.example", false, "", false},
      {"an invalid entry loses none of the others", {"friend@(bank", R"(friend@bank\.com)"}, "friend@bank.com", true, "", true},
      // A "+" in an address is the character, not a repetition: the address itself gets in,
      // a look-alike without it does not (without trusted results it is the other way round).
      {"an address with \"+\"", {"friend+news@mail.bank.com"}, "friend+news@mail.bank.com", true, "", false},
      {"an address with \"+\": look-alike", {"friend+news@mail.bank.com"}, "friendnews@mail-bank.com", false, partial,
       true},
      {"an address with \"+\", escaped", {R"(friend\+news@mail\.bank\.com)"}, "friend+news@mail.bank.com", true, "", true},
      {"a \"+\" address: another local part", {"friend+news@bank.com"}, "friend+other@bank.com", false, "", false},
      {"a dotted pattern: the domain", {".*@mail.bank.com"}, "x@mail.bank.com", true, "", true},
      {"a dotted pattern: look-alike", {".*@mail.bank.com"}, "x@mail-bank.com", false, partial, true},
      {"a dotted pattern: its local part's dot is any character", {"a.b.*@bank.com"}, "a-bc@bank.com", true, "", true},
      {"a dotted pattern: a repeated dot is any characters", {"friend@.*bank.com"}, "friend@mail.bank.com", true, "",
       true},
      {"a pattern of two addresses", {"ann@bank.com|friend@mail.bank.com"}, "friend@mail.bank.com", true, "", true},
      {"a pattern of two addresses: look-alike of the first", {"friend@mail.bank.com|ann@bank.com"},
       "friend@mail-bank.com", false, partial, true},
      {"a dotted pattern: look-alike after a repeated dot", {"friend@.*bank.com"}, "friend@mail.bankxcom.net", false, partial,
       true},
  };
  for (const auto& row : rows) {
    const std::string domain = std::string(row.from).substr(std::string(row.from).rfind('@') + 1);
    const StringList headers = {"Authentication-Results: mx.google.com; dmarc=pass header.from=" + LowerCase(domain),
                                "From: " + std::string(row.from)};
    // With trust, the entry must span the whole address, or a domain entry must cover its domain
    // or a subdomain of it.
    const Scored scored = Score(headers, kGmail, row.whitelist);
    EXPECT_EQ(scored.whitelisted, row.whitelisted) << row.name;
    EXPECT_EQ(WhitelistIndicators(scored),
              row.indicator.empty() ? "" : "Whitelist not applied to \"" + std::string(row.from) + row.indicator)
        << row.name;
    // Drops the trust to check the column for untrusted results, which often differs from the
    // trusted one; the look-alike rows, for example, are whitelisted here.
    EXPECT_EQ(Score(headers, {}, row.whitelist).whitelisted, row.untrusted) << row.name;
  }
}

// The whitelist's second entry does not compile. The third entry matches Reply-To, not the
// authenticated From.
TEST(SenderAuthenticationInFilter, AnInvalidEntryIsNamedOnceAndNothingElseChanges) {
  const StringList headers = {"Authentication-Results: mx.google.com; dmarc=pass header.from=bank.example",
                              "From: friend@bank.example", "Reply-To: other@bank.example"};
  // Entries are numbered from 1 in the note, so friend@(bank is entry 2.
  const StringList whitelist = {"nobody@else\\.example", "friend@(bank", "other@bank\\.example"};
  const Scored trusted = Score(headers, kGmail, whitelist);
  const std::string note =
      "Whitelist entry 2 is not a valid pattern and is skipped (missing closing parenthesis): friend@(bank";
  // Both sender addresses are tested against the list, yet the invalid entry is noted only once.
  EXPECT_EQ(trusted.whitelistNotes, StringList{note});  // two sender addresses, one note
  ASSERT_EQ(trusted.debug.size(), 1u);
  // The Debug line carries the note at its end.
  EXPECT_TRUE(trusted.debug[0].ends_with(note)) << trusted.debug[0];
  EXPECT_FALSE(trusted.whitelisted);  // the third entry names Reply-To, not the authenticated From
  EXPECT_EQ(WhitelistIndicators(trusted), "Whitelist not applied to \"other@bank.example\": not the authenticated From address");
  // Without trusted results the entry is no match, silently, as it always was.
  const Scored untrusted = Score(headers, {}, whitelist);
  // Without trust, the valid third entry matching Reply-To is enough, and the invalid entry leaves
  // no note.
  EXPECT_TRUE(untrusted.whitelisted);
  EXPECT_TRUE(untrusted.debug.empty());
  EXPECT_TRUE(untrusted.whitelistNotes.empty());
}

// With trust, a DMARC fail adds 2.5 for p=REJECT, 1.5 for QUARANTINE and nothing for NONE. A fail
// with a weight above zero also adds one indicator.
TEST(SenderAuthenticationInFilter, DmarcFailWeighsByPolicy) {
  const struct {
    const char* policy;
    double weight;
  } rows[] = {{"REJECT", 2.5}, {"QUARANTINE", 1.5}, {"NONE", 0}};
  for (const auto& row : rows) {
    const Scored scored = Score({"Authentication-Results: mx.google.com; dmarc=fail (p=" + std::string(row.policy) +
                                     ") header.from=bank.example",
                                 "From: x@bank.example"},
                                kGmail, {});
    // The index starts at zero and the whitelist is empty, so the weight is the whole index.
    EXPECT_DOUBLE_EQ(scored.index, row.weight) << row.policy;
    EXPECT_EQ(scored.indicators.size(), row.weight > 0 ? 1u : 0u) << row.policy;
  }
  // Read only from a trusted server.
  EXPECT_EQ(Score({"Authentication-Results: mx.google.com; dmarc=fail (p=REJECT) header.from=bank.example",
                   "From: x@bank.example"},
                  {}, {})
                .index,
            0);
}

// HandicapTeach gets a sender domain only when the trusted results vouch for it, unless the trust
// is empty or no trusted header exists.
TEST(SenderAuthenticationInFilter, OnlyAuthenticatedDomainsEarnAGoodName) {
  const StringList headers = {"Authentication-Results: mx.google.com; dkim=pass header.d=shop.example",
                              "From: news@shop.example", "Reply-To: x@forged.example"};
  // dkim=pass for shop.example vouches for the From domain only, so the Reply-To domain is not
  // taught.
  EXPECT_EQ(Score(headers, kGmail, {}).taught, (std::vector<std::string>{"shop.example"}));
  // Without trust, every sender domain is taught in header order: From, then Reply-To.
  EXPECT_EQ(Score(headers, {}, {}).taught, (std::vector<std::string>{"shop.example", "forged.example"}));
  // Trust set but no trusted header: nothing vouches, and nothing is known either way.
  EXPECT_EQ(Score({"From: news@shop.example"}, kGmail, {}).taught, (std::vector<std::string>{"shop.example"}));
  // Spam is counted against every sender domain, as before.
  EXPECT_EQ(Score({"Authentication-Results: mx.google.com; dmarc=fail (p=reject) header.from=shop.example",
                   "From: news@shop.example", "Reply-To: x@forged.example"},
                  kGmail, {})
                .taught,
            (std::vector<std::string>{"shop.example", "forged.example"}));
}

}  // namespace
}  // namespace korvant
