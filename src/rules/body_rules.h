// Body rules: the patterns of CheckBody, in evaluation order.
//
// Patterns stand exactly as the rule authors wrote them, quirks included ("{,10}" is
// literal text in the dialect). Every row matches BodyText unless it says otherwise.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "rules/rule_table.h"

namespace korvant::body_rules {

// ---- Patterns of the computed steps ------------------------------------------------------

// Tests without indicator: a signed body, and markup after its signature in the raw body.
inline constexpr std::string_view kPgpSignatureBegin =
    R"(-+(BEGIN\ PGP\ SIGNATURE)-+)";
inline constexpr std::string_view kPgpSignatureEnd =
    R"(-+(END\ PGP\ SIGNATURE)-+)";
inline constexpr std::string_view kMarkupAfterSignature =
    R"(-+(END\ PGP\ SIGNATURE)-+.*\<\/)";
inline constexpr double kMarkupAfterSignatureIncrement = +0.25;
inline constexpr double kSignedBodyIncrement = -2.5;

inline constexpr std::string_view kEmptyBodyIndicator = "Message appears empty";
inline constexpr double kEmptyBodyIncrement = +0.99;

// The English hint, case-sensitive and outside MatchRule: short words, then common words,
// each removed together with the separators on both sides.
inline constexpr std::string_view kShortEnglishWords =
    R"(\W([a-z]{1,3})\W)";
inline constexpr std::string_view kCommonEnglishWords =
    R"(\W(about|after|again|also|answer|back|been|before|between|build|call|came|cause|change|city|close|come|could|country|cover|cross|differ|does|dont|down|draw|each|earth|even|every|farm|father|find|first|follow|food|form|found|four|from|give|good|great|grow|hand|have|head|help|here|high|home|house|just|keep|kind|know|land|large|last|late|learn|left|life|light|like|line|little|live|long|look|made|make|many|mean|might|more|most|mother|move|much|must|name|near|need|never|night|north|number|only|other|over|page|people|picture|place|plant|play|point|port|press|read|real|right|round|said|same|school|self|sentence|she|should|show|side|small|some|sound|spell|stand|start|state|still|story|study|such|take|tell|than|that|their|them|then|there|these|they|thing|think|thought|three|through|time|tree|turn|under|want|water|well|went|were|very|what|when|where|which|while|will|with|word|work|world|would|write|year|your)\W)";
// Share of the body that the English hint removed, divided by this.
inline constexpr double kEnglishShareDivisor = 8;

// ---- The table ---------------------------------------------------------------------------

enum class BodyStage : uint8_t {
  Encoded,            // the Base64 test of an unsigned body
  Phrases,
  MailingListFooter,
  UrlOnly,
  LanguageHints,      // Finnish, Swedish, German; English is computed when none is found
  Fingerprints,       // fingerprints, consonant runs and bounces
  Garbled,            // while "www" is hidden
};

using BodyRule = RuleRow<BodyStage>;

constexpr BodyRule Rule(BodyStage stage, std::string_view indicator, double increment,
                        std::string_view pattern) {
  return BodyRule{.stage = stage, .indicator = indicator, .pattern = pattern,
                  .increment = increment, .text = RuleText::Body};
}

// A consonant run: a bare test whose indicator comes only with the increment, skipped when
// the run sits in a URL (or, for the short runs, when the body has an HTML colour code).
constexpr BodyRule ConsonantRun(std::string_view indicator, double increment, std::string_view run,
                                std::string_view runInUrl) {
  return Rule(BodyStage::Fingerprints, indicator, increment, run)
      .Except(runInUrl, RuleText::Body)
      .IndicatorWhenApplied();
}
inline constexpr std::string_view kColourCode = R"(#[0-9a-f]{6})";

// The weight of a second match of a language's word list.
inline constexpr double kLanguageRepeatWeight = -2.0 / 3;

namespace chain {
enum : int { MailingListFooter = 1, Language, Consonants };
}

// Where the polite-introduction row's attempts can go on: where the repeated group can take
// one turn ("dear" then a title 5 to 19 bytes on, "let" then "introduce" 4 to 33 bytes on)
// or where one of the two phrases begins at most ".{0,20}" on.
inline constexpr SearchStart kPoliteIntroductionStart{{{{"my name is", 20}, {"i am", 20}, {"introduce", 33, "let"},
                                                       {"sir", 19, "dear"}, {"mam", 19, "dear"}, {"ma'am", 19, "dear"},
                                                       {"director", 19, "dear"}}}};
// The unsubscribe row's: after the non-word bytes, "subscribe" (or "un" before it), or "to"
// that goes on to "remove" within 22 bytes or to a blank and "be".
inline constexpr SearchStart kUnsubscribeStart{{{{"subscribe", 2}, {"remove", 22, "to"}, {"be", 3, "to"}}}, true};

using enum BodyStage;

inline constexpr auto kRules = std::to_array<BodyRule>({
    Rule(Encoded, "Message body appears to have Base64-encoded data?", +0.99,
         R"([a-zA-Z0-9\+\/\=]{45})"),

    Rule(Phrases, "Intrafamily relationships", +0.3,
         R"(([^r]son|parent|father|mother|daughter|sister|brother|chic|gay|lesbian|child).{1,40}([^r]son|parent|father|mother|daughter|sister|brother|chic|gay|lesbian|child))").On(RuleText::BodyInBlanks),
    Rule(Phrases, "Reliable person needed", +0.2,
         R"(((reliable|person.{1,10})\W){2})"),
    Rule(Phrases, "Selling drugs or something similar", +1.125,
         R"((legal\w.{1,20})*[^a-z](v.{2,5}gra|valium|xanax|cialis|meridia|prozac|pazil|hormon|drug|pharmacy)[^a-z])"),
    Rule(Phrases, "Drug labels", +0.5,
         R"((valium|xanax|v.{0,4}?(ia|ai).{0,4}?(gr|rg).{0,4}?a|adipex|soma|p.{1,4}termin|ativa|meridia|levitra|paxil|proph*ecia|celebrex).{1,50}?(valium|xanax|v.{0,4}?(ia|ai).{0,4}?(gr|rg).{0,4}?a|adipex|soma|p.{1,4}termin|ativa|meridia|levitra|paxil|proph*ecia|celebrex))").Repeat(0.75),
    Rule(Phrases, "Addresses on CD", +3.5,
         R"(addresses on cd)"),
    Rule(Phrases, "Bulk eMail", +1.5,
         R"(bulk\W*e-*mail)"),
    Rule(Phrases, "Senate Bill 1618 (1)", +4.5,
         R"(Paragraph .a.{0,10}2.{0,10}C. of S. 1618)"),
    Rule(Phrases, "Senate Bill 1618 (2)", +4.5,
         R"(Bill.{0,10}1618.{0,10}TITLE.{0,10}III)"),
    Rule(Phrases, "Senate Bill 1618 (3)", +2.5,
         R"(Bill.{0,10}1618)"),
    Rule(Phrases, "Section 301 (1)", +4.5,
         R"(S..{0,10}1618.{0,10}-.{0,10}SECTION.{0,10}301)"),
    Rule(Phrases, "Section 301 (2)", +4.5,
         R"(SECTION.{0,10}301)"),
    Rule(Phrases, "Offers eMail OPT-OUT", +4.5,
         R"(EU\W*(e-?mail opt.?out|e.?commerce) directive)"),
    Rule(Phrases, "Directive 200.23.CE", +4.5,
         R"(Directive 200.32.CE)").On(RuleText::BodyUnflattened),
    Rule(Phrases, R"("Message sent in compliance"...)", +4.5,
         R"(message .{0,10}sen(d|t) in compliance (of|with))"),
    Rule(Phrases, "Seen on TV", +2.5,
         R"(seen on\W*\s*(TV|A\.*B\.*C|N\.*B\.*C|C\.*B\.*S|C\.*N\.*N|Quendry|USA Today|48 Hours|New York Times|\W+\s+TV|:))"),
    Rule(Phrases, "Offering something amazing for free", +4,
         R"(((free.{,10}(consultation|gift|offer|shipping|sample|test))|(giving.{,10}away.{,10}free)|(special.{,10}(deal|offer|promotion))))"),
    Rule(Phrases, "Offering free lunch", +0.5,
         R"(\W*for FREE\W*)"),
    Rule(Phrases, "Spam regulation law", +4.5,
         R"(H\.\s*R\.\s*3113)"),
    Rule(Phrases, "UCEM-act referred to", +4.5,
         R"(Unsolicited Commercial Electronic Mail Act)"),
    Rule(Phrases, R"("You received this because"...)", +2.1,
         R"((You (were sent|have received|are receiving)|You're receiving).{0,15}(message|e-?mail)s? because)"),
    Rule(Phrases, "This message is not spam - oh really?", +2.1,
         R"(this (e?-?mail|message )(is|was) (not|never) (spam|(sent |)unsolicited))"),
    Rule(Phrases, "Received in error - honestly", -0.5,
         R"(received (this)?.{1,15}(in error|by mistake))"),
    Rule(Phrases, "We do not spam, yeah right", +2.1,
         R"(we do not (spam|send unsolicited))"),
    Rule(Phrases, "We have something to offer", +2.25,
         R"(we offer)"),
    Rule(Phrases, "Mass eMail", +0.8,
         R"(mass e-*mail)"),
    Rule(Phrases, "Tells it is an ad", +0.8,
         R"(This a.?d is produced and sent out by)"),
    Rule(Phrases, "Porn (2)", +2.2,
         R"((([l1].[l1][i1][t7].|\W*slut|\W*whore|\W*porn|\W*(Asian|Japanese|oriental)\s+(girls|schoolgirls)\W*|\W*babes\W*|gang[ -]?bang|\W*skank|\W*tits\W*|\W*titties\W*|\W*pussy\W*|\W*pussies\W*).{0,10}){2,})"),
    Rule(Phrases, "Porn (3)", +2.2,
         R"((([l1].[l1][i1][t7].|\W*se(x|ks)|\W*slut|\W*whore|\W*hottest\W*|hard-?core|\W*horny\W*|\W*horniest\W*|\W*virgin|\W*naughty\W*|\W*naughtiest\W*|\W*web.?cam|\W*le[sz]b(ian|o)|\W*skank|\W*tits\W*|\W*titties\W*|\W*pussy\W*|\W*pussies\W*|\W*adult\W*|\W*fuck).{0,7}){2,})"),
    Rule(Phrases, "Free lunch... ? sex", +1,
         R"(Free\W*XXX)"),
    Rule(Phrases, "Message body offers $$$", +0.5,
         R"(\${3,})").On(RuleText::ExtractedBody),
    Rule(Phrases, "Mr. Velhorn and his millions need transferring (1)", +4,
         R"(\W*(financial|confiden(tial|ce)|safe(ty)?|mutual|secret|success(ful)?|risk-?free|details).{1,30}\W*transaction\W*)"),
    Rule(Phrases, "Mr. Velhorn and his millions need transferring (2)", +4,
         R"(\W*transaction\W*.{1,30}\W*(magnitude|diplomatic|strict|absolute|secret|confiden(tial|ce)?|guarantee))"),
    Rule(Phrases, "Mr. Velhorn and his millions need transferring (3)", +4,
         R"(\W*(son|widow|lawyer|brother|accountant|consultant|member).{,10}of.{,20}(late)*(of.{,120}(nigeria|ghana|kongo|zaire|(south\-)*afri[ck]a|m[ao]ro[ck]{1,2}o|ira[qk]))\W*)"),
    Rule(Phrases, "Attempt of polite introduction", +0.1,
         R"(((((dear.{1,15}(sir|mam|ma'am|director))|(let.{1,30}introduce).{1,20}))*.{0,20}((my name is)|(i am))))")
        .StartsNear(kPoliteIntroductionStart),
    Rule(Phrases, "Warez d00dz", +1,
         R"((video|movie|teen|ware|mp3)z)"),
    Rule(Phrases, "Porn (1)", +2,
         R"(([l1].[l1][i1][t7].|se(x|ks)|gay|slut|whore|cum|f.ck|adult|xxx)[ -]?fest|cum[ -]?shot|cum[ -]?dumpster)"),
    Rule(Phrases, "Barely legal", +1,
         R"(\W*barely\W*.{0,15}\W*legal\W*)"),
    Rule(Phrases, "Wild hardcore", +1,
         R"(\W*wild\W*.{0,15}\W*hard[ -]?core\W*)"),
    Rule(Phrases, "XXX pictures", +1,
         R"((\d+\+? xxx pictures|xxx photos))"),
    Rule(Phrases, "Must be >18 years old", +0.5,
         R"(must be (at least|over) 18)"),
    Rule(Phrases, "Sexy pictures", +0.5,
         R"(se(x|ks)y pictures)"),
    Rule(Phrases, "Adult entertainment (1)", +0.5,
         R"(adult entertainment)"),
    Rule(Phrases, "Adult entertainment (2)", +0.2,
         R"(adults only)"),
    Rule(Phrases, "Increase traffic, yeah right", +0.8,
         R"(increase.{1,15} traffic\W*)"),
    Rule(Phrases, "Stock alert", +1.3,
         R"(stock alert)"),
    Rule(Phrases, "Investor opportunities (1)", +1.3,
         R"(Investor Spec Sheet)"),
    Rule(Phrases, "Investing is highly speculative", +1.3,
         R"(Investing.{1,30}in.{1,30}(highly.{1,30})*speculative)"),
    Rule(Phrases, "Stocks are raising, do what you can", +1.3,
         R"(stock.{1,30}(alert|pick))"),
    Rule(Phrases, "You have too small penis (1)", +4,
         R"(\W*(add\W*|enlarge|increase|grow|lengthen|larger\W*|stronger|bigger\W*|longer\W*|thicker\W*).{0,50}\W*:pen[i1][s5]\W*)"),
    Rule(Phrases, "You have too small penis (2)", +4,
         R"(\W*pen[i1][s5]\W*.{0,50}\W*(add\W*|enlarge|increase|grow|lengthen|larger\W*|stronger|bigger\W*|longer\W*|thicker\W*))"),
    Rule(Phrases, "You don't ejaculate/sell enough", +2.8,
         R"((increase|improve|experience).{0,10}(ejaculation|sale|stamina|pleasure|se(x|ks)ual|desire|powerful))"),
    Rule(Phrases, "You might be impotent", +2.8,
         R"((impotence (problem|cure|solution)|Premature Ejaculation|erectile dysfunction))"),
    Rule(Phrases, "For your sexual satisfaction", +1,
         R"(((orgasm.{1,30})|(satisf.{1,30})|(se(x|ks)ual.{1,30})){2,})"),
    Rule(Phrases, "Make your something-or-another better", +1.7,
         R"(make\syour\s.{4,40}er)"),
    Rule(Phrases, R"("New" domain names available)", +4.7,
         R"(new\s*domain\s*extension)"),
    Rule(Phrases, R"("Register a domain" mentioned in message body)", +1.7,
         R"(register.{1,50}(\.|dot\s+)(info|biz|name)\s)"),
    Rule(Phrases, "Credit application found in message body", +2.7,
         R"(credit.+application)"),
    Rule(Phrases, "Credit cards available, want some?", +3.8,
         R"(\d.{,10}credit.{,10}card.+approve)"),
    Rule(Phrases, "Percents (2)", +0.5,
         R"(((\d\%)|(\d\W*year)){2})"),
    Rule(Phrases, "The body of the message tells it's an advertisement", +1.2,
         R"(\W*ADV:)").On(RuleText::BodyUnflattened),
    Rule(Phrases, "Make money fast", +1,
         R"((WORK|(MAKE|EARN).{1,10}(MONEY|\$+|BUCKS|CASH)).{1,10}(AT|FROM) (YOUR )?HOME)"),
    Rule(Phrases, "Work at home, fire your boss", +4.5,
         R"(HOME.{0,10}(EMPLOYMENT|WORKER|BUSINESS))"),
    Rule(Phrases, "Easy money", +1.2,
         R"(\W*(fast|free|easy|big)\s*(money|\$+|bucks|cash))"),
    Rule(Phrases, "Earn quadrillions a week", +1,
         R"((earn|make).{1,20}\d\d\d+.{1,30}(per week|per month|weekly|monthly))"),
    Rule(Phrases, R"(This is a "once in a lifetime" -mail)", +1.3,
         R"(once in a lifetime opportunity)"),
    Rule(Phrases, R"(Once again a "once in a lifetime" -mail)", +1.3,
         R"(once.{1,10}life)"),
    Rule(Phrases, "Costs nearly nothing (1)", +1.9,
         R"(for (just|only) pennies a day)"),
    Rule(Phrases, "Costs nearly nothing (2)", +1.9,
         R"(for (just|only) \$?\d+\.?\d*[^\.]*!)"),
    Rule(Phrases, "This is pure profit", +2.5,
         R"(PURE PROFIT)"),
    Rule(Phrases, "<IFRAME> found... No use of these in eMail", +2,
         R"(<i?frame\s)").On(RuleText::RawBodyUnflattened),
    Rule(Phrases, "<OBJECT> found... No use of these in eMail", +2,
         R"(<(object|embed)\s)").On(RuleText::RawBodyUnflattened),
    Rule(Phrases, "S.T.R.A.N.G.E  T.Y.P.I.N.G (2)", +4,
         R"(((\[B\]\[I\]\[L\]\[L\]\[I\]\[O\]\[N\])|(\[D\]\[I\]\[F\]\[F\]\[E\]\[R\]\[E\]\[N\]\[T\])|(\[D\]\[I\]\[S\]\[C\]\[O\]\[U\]\[N\]\[T\])|(\[D\]\[O\]\[L\]\[L\]\[A\]\[R\])|(\[F\]\[R\]\[A\]\[N\]\[C\]\[H\]\[I\]\[S\]\[E\])|(\[F\]\[R\]\[E\]\[E\])))"),
    Rule(Phrases, "S.T.R.A.N.G.E  T.Y.P.I.N.G (3)", +4,
         R"(((\[G\]\[U\]\[A\]\[R\]\[A\]\[N\]\[T\]\[E\]\[E\]\[D\])|(\[M\]\[I\]\[L\]\[L\]\[I\]\[O\]\[N\])|(\[N\]\[O\]\[W\])|(\[O\]\[N\]\[L\]\[Y\])|(\[R\]\[E\]\[M\]\[O\]\[V\]\[E\])|(\[V\]\[A\]\[L\]\[U\]\[E\])))"),
    Rule(Phrases, "Message wants to be clicked - is that perv or what", +0.375,
         R"([(just)\W*]*(click)\W+(here|me|this|link|now|below|above)\W*)"),
    Rule(Phrases, "We want to send you more spam, tell us who you are", +0.3,
         R"(\W*(to(\sbe\s)*.{2,20}((remove)d*)|((un){0,1}subscribe))\W*)")
        .StartsNear(kUnsubscribeStart),
    Rule(Phrases, "We have something to download...", +0.5,
         R"(\W*((down){0,1}load)\W*(now|here)\W*)"),
    // Wider than the rows (any gap after "click"; no "to" needed before the verb): Hyperscan
    // followed the bounded gaps after every "click" and "to", a quarter of the body scan on
    // a long newsletter, while the few texts let through in addition cost PCRE2 little.
    Rule(Phrases, "Click-to-remove found in message body", +1.5,
         R"(((click(.{1,40})(to)*.{1,10}(remove|mailto\:)))+)")
        .PrefilteredAs(R"(click..+(remove|mailto\:))"),
    Rule(Phrases, "Reply to unsubscribe found in message body", +1.5,
         R"(\bto\b.{0,20}\b(remove|(un)*subscribe|exclude).{0,20}\breply\b)")
        .PrefilteredAs(R"(\b(remove|(un)*subscribe|exclude).{0,20}\breply\b)"),
    Rule(Phrases, "You need to do something to be approved", +0.2,
         R"(\bto\b.{0,20}\bapprove.{0,5}\b)"),
    Rule(Phrases, "Use of this service is subject to a lot of grief", +0.5,
         R"(use\W*of.{2,40}subject\W*to)"),
    Rule(Phrases, "Unregistered spam tool", +0.8,
         R"(This safeguard is not inserted when using the registered version)"),
    Rule(Phrases, "Unregistered spam tool (2)", +0.8,
         R"(This .{,20} is not inserted when using the registered version)"),
    Rule(Phrases, "Chain letter fingerprint found", +0.5,
         R"(copy.{1,10}name.{1,10}address.{1,10}ACCURATELY)"),
    Rule(Phrases, "Not to everyone", +0.9,
         R"(not intended for residents (of|in))"),
    // The prefilter gets the group every match ends with: the spelt-out words before it, each
    // letter free to stand apart, kept Hyperscan busy at every "m", "p", "b", "c" and "u" of
    // a body (over a quarter of its scan), while bodies with the degree words are few.
    Rule(Phrases, "Have enough diplomas? Need more? (2)", +2,
         R"(\b(m\s*a\s*s\s*t\s*e\s*r|p\s*r\s*o\s*f\s*e\s*s\s*s\s*i\s*o\s*n|b\s*a\s*c\s*h\s*e\s*l\s*o\s*r|c\s*o\s*l\s*l\s*e\s*g\s*e|u\s*n\s*i\s*v\s*e\s*r\s*s\s*i\s*t\s*y\s*).{1,30}(d\s*i\s*p\s*l\s*o\s*m\s*a\s*s|d\s*e\s*g\s*r))")
        .PrefilteredAs(R"(d\s*i\s*p\s*l\s*o\s*m\s*a\s*s|d\s*e\s*g\s*r)"),
    Rule(Phrases, "Message body mentions eMail harvesting", +2.8,
         R"(email.{1,30}harvest)"),
    Rule(Phrases, "Rip your DVDs to CDs (1)", +0.5,
         R"((burn|rip).{1,20}(dvd))"),
    Rule(Phrases, "Rip your DVDs to CDs (2)", +0.5,
         R"(dvd.{1,20}to.{1,20}cd)"),
    Rule(Phrases, "Download what we offer", +0.05,
         R"(download)"),
    Rule(Phrases, "This works with anything", +0.1,
         R"(works.{1,20}any)"),
    Rule(Phrases, "Printer supplies", +0.5,
         R"(print.{1,20}(suppl|cartrid))"),
    Rule(Phrases, "Porn (4)", +4.5,
         R"((bestiality|bestialty|animal|child|kid|youn).{1,10}(p[o0]rn|pr[o0]n|video|pic|ph[o0]t[o0]))"),
    Rule(Phrases, "Porn (5)", +0.75,
         R"(\s+([l1].[l1][i1][t7].([sz])*)|(p[o0]rn)|(p[e3]d[o0])\s+)"),
    // The same texts as the rows' own expressions: "invest.*?" takes in anything up to the
    // second word, and ".*?" before ".{1,20}" is ".+"; Hyperscan follows the repeated groups
    // with ".*?" inside them at every byte after an "invest" (half the body scan on long mails).
    Rule(Phrases, "Investing rates", +3,
         R"((((invest.*?|discount|mortgage)|rates)\W*){2})")
        .PrefilteredAs(R"(invest.*(invest|discount|mortgage|rates)|(discount|mortgage|rates)\W*(invest|discount|mortgage|rates))"),
    Rule(Phrases, "Percents (1)", +0.75,
         R"((((invest.*?|discount|mortgage).{1,20}[0-9]\%)|([0-9]\W*year)){2})")
        .PrefilteredAs(R"((invest.+[0-9]\%|(discount|mortgage).{1,20}[0-9]\%|[0-9]\W*year){2})"),
    Rule(Phrases, "Percents (3)", +0.25,
         R"((([0-9]\%)|([0-9]\W*year)){2})"),
    Rule(Phrases, "Valued customer...", +0.125,
         R"(value.{1,20}(customer|client))"),

    Rule(MailingListFooter, "", -2,
         R"((Yahoo\!\ Groups\ Sponsor).{64,1024}(To\ unsubscribe\ from\ this\ group\,\ send\ an\ email\ to).{1,128}(Your\ use\ of\ Yahoo\!\ Groups\ is\ subject\ to))").Named("mailing-list footer (whole)").InChain(chain::MailingListFooter),
    Rule(MailingListFooter, "", -1,
         R"((Yahoo\!\ Groups\ Sponsor).{64,1024}(To\ unsubscribe\ from\ this\ group\,\ send\ an\ email\ to))").Named("mailing-list footer (sponsor and unsubscribe lines)").InChain(chain::MailingListFooter),
    Rule(MailingListFooter, "", -0.75,
         R"((Yahoo\!\ Groups\ Sponsor))").Named("mailing-list footer (sponsor line)").InChain(chain::MailingListFooter),

    // Anchored at the text's start, PCRE2 tries once and fails at the first byte that is
    // neither a blank nor the link, while Hyperscan read the whole extracted body.
    Rule(UrlOnly, "Message consists of nothing more than a URL", +1.25,
         R"(^[\r\n\t\ ]*https?\:\/+[a-z0-9\_\-\.\/\\\?\&\;\=\+\%]*[\r\n\t\ ]*$)").On(RuleText::ExtractedBody)
        .NotPrefiltered(),

    // Finnish
    Rule(LanguageHints, "", -0.5,
         R"(\W(mutta|niin|kuin|ovat|jotka|sitten|sanoi|olen|minun|sinun|vain|silloin|olisi|vaan|olivat|tulee|vastaan|jonka|koko|olla|tuli|siis|ollut|kanssa|itse|pois|minua|miten|minulle|sanoo|maan|jotta|koska|kun|jos|vaikka|kuin|kunnes|joka|kuka|kumpi|jokainen|kaikki|molemmat|(lahe(tan|tat|ttaa|tin|tit|tti|timme|titte|ttivat))|voiko|onko|(ole(t|n|tte|mme)(ko)))\W)").Named("Finnish words").Repeat(kLanguageRepeatWeight).InChain(chain::Language),
    // Swedish
    Rule(LanguageHints, "", -0.5,
         R"(\W(all[at]|andra|bland|blott|bort|dess|detta|dock|eder|efter|eller|fram|genom|gick|hade|hans|henne|honom|icke|ingen|inte|mitt|sade|sina|sitt|skall|skulle|stod|till|under|utan|vara|vill)\W)").Named("Swedish words").Repeat(kLanguageRepeatWeight).InChain(chain::Language),
    // German
    Rule(LanguageHints, "", -0.5,
         R"(\W(antworten|arbeiten|bedeuten|besuchen|bezahlen|bleiben|bringen|denken|essen|fahren|finden|fragen|geben|gehen|helfen|kaufen|kosten|lesen|machen|probieren|sagen|schlafen|schmecken|schreiben|setzen|sprechen|vergessen|verstehen|warten|wohnen|zeigen)\W)").Named("German words").Repeat(kLanguageRepeatWeight).InChain(chain::Language),

    Rule(Fingerprints, "Message is possibly from a misconfigured spamming tool", +0.33,
         R"((RANDOM_DIGIT)|(\W\%[A-Z\_\-]{3,}\W))").Repeat(0.5).On(RuleText::BodyUnflattened),
    // Once a run matches, the chain ends even when an exception keeps its increment back.
    ConsonantRun("Multiple consonants (1)", +0.4,
         R"([bcdfghjklmnpqrstvwxz]{8,})",
         R"(https?:\/\/[a-z0-9\.\/\?\+\&\;]+[bcdfghjklmnpqrstvwxz]{8,})").InChain(chain::Consonants),
    ConsonantRun("Multiple consonants (2)", +0.2,
         R"([bcdfghjklmnpqrstvwxz]{7,})",
         R"(https?:\/\/[a-z0-9\.\/\?\+\&\;]+[bcdfghjklmnpqrstvwxz]{7,})").InChain(chain::Consonants),
    ConsonantRun("Multiple consonants (3)", +0.1,
         R"([bcdfghjklmnpqrstvwxz]{6,})",
         R"(https?:\/\/[a-z0-9\.\/\?\+\&\;]+[bcdfghjklmnpqrstvwxz]{6,})").Except(kColourCode, RuleText::Body).InChain(chain::Consonants),
    ConsonantRun("Multiple consonants (4)", +0.05,
         R"([bcdfghjklmnpqrstvwxz]{5,})",
         R"(https?:\/\/[a-z0-9\.\/\?\+\&\;]+[bcdfghjklmnpqrstvwxz]{5,})").Except(kColourCode, RuleText::Body).InChain(chain::Consonants),
    Rule(Fingerprints, "Message has millions and millions of something", +0.5,
         R"((mi[l1][l1]i[o0]n).{1,32}((\$+)|(d[o0][l1][l1].+\w)|(d[a4](i[l1])*y)|(mi[l1][l1]i[o0]n)))").Repeat(0.75),
    Rule(Fingerprints, "Profile was in the Internet", +0.375,
         R"(profile.{1,20}internet)"),
    Rule(Fingerprints, "Make her proud", +0.15,
         R"((she|her).{1,10}(want|like|lust|has))"),
    Rule(Fingerprints, "Possible virus bounce", +0.5,
         R"((\W(w32|worm|virus|trojan)([a-z])+\Wmm\W)|\Wvirus.{1,30}detect|infected)").Repeat(0.5),
    Rule(Fingerprints, "Message is propably a bounce", +1.25,
         R"((((mail.{2,20}deliver)|(deliver.{2,20}mail))|((could|can).{2,20}deliver)|(copy.{2,20}message)))").Repeat(0.25),

    // Most bodies of any length match within their first lines, where PCRE2 stops, while
    // Hyperscan read the whole body before it told (its bounded gap after every x, w and z
    // cost a tenth of a long body's rule scans) and ruled out only short bodies.
    Rule(Garbled, "Garbled text", +0.1,
         R"([xwz].{1,10}[xwz])").Repeat(0.025).NotPrefiltered(),
});

// The rows of the stages from Phrases to Fingerprints. CheckBody runs them one after another
// and nothing between them changes a text, so one prefilter pass over each text serves all.
constexpr std::span<const BodyRule> TextStageRows() {
  const std::span<const BodyRule> first = RowsOfStage(kRules, Phrases);
  const std::span<const BodyRule> last = RowsOfStage(kRules, Fingerprints);
  return std::span<const BodyRule>(first.data(), last.data() + last.size());
}
static_assert(std::all_of(TextStageRows().begin(), TextStageRows().end(),
                          [](const BodyRule& row) { return row.stage >= Phrases && row.stage <= Fingerprints; }),
              "the stages from Phrases to Fingerprints stand together in the table");

}  // namespace korvant::body_rules
