// Subject rules: the patterns of CheckSubject, in evaluation order.
//
// Patterns stand exactly as the rule authors wrote them, quirks included ("{,10}" is
// literal text in the dialect; chains whose later rows can never win stay as they are).
// Every row matches the cleaned Subject unless it says otherwise.
#pragma once

#include <array>
#include <string_view>

#include "rules/rule_table.h"

namespace korvant::subject_rules {

// ---- Patterns of the computed steps ------------------------------------------------------

// Case-sensitive, "." without line breaks: a capital word, a comma and exactly three words.
inline constexpr std::string_view kWordListConfusion =
    R"(^(Re:\ )*([A-Z]+),(\ [A-Za-z0-9\'\-]+){3}$)";
// The product is 0.99; writing it as 0.33 times 3 keeps the base weight of 0.33 visible beside its
// factor.
inline constexpr double kConfusionWeightPerLetter = 0.33 * 3;

// Matches an equals sign followed by two hexadecimal digits of either case. It is not anchored, so
// it finds such an escape anywhere in the text. For example, "=3D" and "=e9" match, while "=G1"
// and a trailing "=3" do not.
inline constexpr std::string_view kQuotedPrintableEscape =
    R"(=[0-9A-Fa-f][0-9A-Fa-f])";

// The match is anchored at the start. It allows optional non-word bytes, then one or more
// prefixes, each made of two or three lower-case letters, optional blanks, a colon and exactly one
// blank or underscore. For "re: fw: hello" the match is "re: fw: ". For "re:fw: x" there is no
// match, because a blank or underscore must follow "re:". "abcd: x" fails because the colon must
// come right after at most three letters and blanks.
inline constexpr std::string_view kReplyPrefixes =
    R"(^\W*([a-z]{2,3}\ *\:[\ \_])+)";

// Case-sensitive. The six Scandinavian letters are code page 1252 bytes:
// a-ring E5, a-umlaut E4, o-umlaut F6, A-ring C5, A-umlaut C4, O-umlaut D6.
inline constexpr std::string_view kUnrecognizedCharacter =
    "[^a-zA-Z0-9\xE5\xE4\xF6\xC5\xC4\xD6\\ \\,\\-\\[\\]\\(\\)\\.\\%\\:\\?\\!]";

// The common spam words, as used by the chain of that name: W in its first row, W' (with
// "teenfree" for "teen|free") in the others.
inline constexpr std::string_view kCommonSpamWords =
    R"(elimin|expensive|big|small|cock|rape|sweet|pussy|claim|congrat|blow|cum|hot|teen|free|mortgage|friend|chance|win|you(r|rself)*|pending|interest|apply|approved|cheap|(enter.{1,20}sweep))";
// This is identical to kCommonSpamWords, except that the two alternatives "teen" and "free" become
// the single literal "teenfree". Turns of the repeated group must follow one another with nothing
// between them. So "hotfreewin" makes three turns under W, but under W' it gives only runs of one,
// because "free" alone no longer matches. "teenfree" is one turn under W' and two under W.
inline constexpr std::string_view kCommonSpamWordsTeenfree =
    R"(elimin|expensive|big|small|cock|rape|sweet|pussy|claim|congrat|blow|cum|hot|teenfree|mortgage|friend|chance|win|you(r|rself)*|pending|interest|apply|approved|cheap|(enter.{1,20}sweep))";

// One capturing group of drug names, which the Drug labels row writes out twice with a lazy gap of
// 1 to 50 bytes between them, so that row needs two names. The lazy gaps let a name be broken up.
// "vaigra" matches through "ai", and "v--iagr-a" matches with a two-byte gap after the v and a
// one-byte gap before the last a. "proph*ecia" takes "propecia" as well as "prophecia".
inline constexpr std::string_view kDrugLabel =
    R"((valium|xanax|v.{0,4}?(ia|ai).{0,4}?(gr|rg).{0,4}?a|adipex|soma|p.{1,4}termin|ativa|meridia|levitra|paxil|proph*ecia|celebrex))";

// Subjects about domains score only when the body does not name the national domain
// registry; its dot is deliberately left unescaped.
inline constexpr std::string_view kRegistryExclusion = "ficora.fi";
// Matches a "#" followed by six hexadecimal digits. Among those digits only b, c, d and f are
// consonants, so a colour code alone supplies at most six consonants in a row. That is enough for
// rows (2) and (3) of the consonant chain, which carry it as an exception. It is not enough for
// row (1), which needs seven and has no exception.
inline constexpr std::string_view kColourCode = R"(#[0-9a-f]{6})";

// ---- The table ---------------------------------------------------------------------------

enum class SubjectStage : uint8_t {
  // These rows form one chain, tried from the longest run down, so the first row that matches sets
  // the score. For example, five blanks in a row fail the tests for 8, 7 and 6, then take +0.5
  // from row (3). A single tab matches every row, so it takes row (6)'s +0.8.
  Whitespace,  // on the subject as received
  // Holds every row between the whitespace chain and the single garbled row. That covers five
  // chains plus the stand-alone rows. The fingerprint and credit-card rows read the subject before
  // clean-up through On, and the two domain rows carry an exception tested on the body.
  Rules,       // on the decoded and cleaned subject
  // Holds one row. Its pattern [xwz].{1,8}[xwz] would match "www" itself (w, then one w, then w).
  // So each "www" must already be replaced by kWorldWideWebStandIn before this stage runs, because
  // none of its bytes is x, w or z.
  Garbled,     // while "www" is hidden
};

using SubjectRule = RuleRow<SubjectStage>;

// Fills only the stage, indicator, pattern and increment, and sets text to RuleText::Subject.
// Every other field keeps RuleRow's default: no chain, no exceptions, no repeat weight, indicator
// at match, and prefiltered. Rows change these through the modifiers, each of which returns a
// changed copy, so Rule(...).InChain(id).Except(...) still composes within a constant expression.
constexpr SubjectRule Rule(SubjectStage stage, std::string_view indicator, double increment,
                           std::string_view pattern) {
  // Designated initializers must follow the declaration order of RuleRow's fields. That is why
  // .pattern comes before .increment here, even though the parameters take increment before
  // pattern.
  return SubjectRule{.stage = stage, .indicator = indicator, .pattern = pattern,
                     .increment = increment, .text = RuleText::Subject};
}

namespace chain {
// Ids start at 1 because chain 0 marks a row that stands alone. Each chain has its own id, so two
// chains placed side by side never merge into one. The ids sit in their own namespace because the
// stage Whitespace, brought in by the using-enum below, shares a name with the first id. In the
// Investor chain, "stock alert" matches both the first row and the last, but only the first takes
// effect.
enum : int { Whitespace = 1, StrangeTyping, Investor, Potency, Consonants, CommonSpamWords };
}

using enum SubjectStage;

// std::to_array deduces the row count, so rows can be added or removed without touching a size.
// RowsOfStage returns only the first contiguous run of a stage. A row placed after a row of
// another stage would therefore never be evaluated with the rest of its stage, so each stage's
// rows must stay together. Here the Whitespace rows lead and the single Garbled row closes the
// table.
inline constexpr auto kRules = std::to_array<SubjectRule>({
    Rule(Whitespace, "Abnormalities in subject (6)", +0.8,
         R"((\s{8,}|\t))").InChain(chain::Whitespace),
    Rule(Whitespace, "Abnormalities in subject (5)", +0.7,
         R"((\s{7,}|\t))").InChain(chain::Whitespace),
    Rule(Whitespace, "Abnormalities in subject (4)", +0.6,
         R"((\s{6,}|\t))").InChain(chain::Whitespace),
    Rule(Whitespace, "Abnormalities in subject (3)", +0.5,
         R"((\s{5,}|\t))").InChain(chain::Whitespace),
    Rule(Whitespace, "Abnormalities in subject (2)", +0.4,
         R"((\s{4,}|\t))").InChain(chain::Whitespace),
    Rule(Whitespace, "Abnormalities in subject (1)", +0.3,
         R"((\s{3,}|\t))").InChain(chain::Whitespace),

    // The indicators of the two domain rules are added whatever the exclusion decides.
    Rule(Rules, "Domain registration stuff in subject (1)", +0.75,
         R"((\s(\.|dot\s+)(info|biz|name)|domain))").Except(kRegistryExclusion, RuleText::Body),
    Rule(Rules, "Domain registration stuff in subject (2)", +0.15,
         R"((extension|info|regist(ry|ration|er)|submission))").Except(kRegistryExclusion, RuleText::Body),
    Rule(Rules, "Misconfigured spamming tool fingerprint in subject", +0.33,
         R"((RANDOM_DIGIT)|(\W\%[A-Z\_\-]{3,}\W))").Repeat(0.5).On(RuleText::SubjectUncleaned),
    Rule(Rules, "S.U.B.J.E.C.T  S.T.R.A.N.G.E.L.Y  T.Y.P.E.D (1)", +0.7,
         R"(([a-z][-_\.\,\:\;\'\~\*]{1,3}){5,})").InChain(chain::StrangeTyping),
    Rule(Rules, "S.U.B.J.E.C.T  S.T.R.A.N.G.E.L.Y  T.Y.P.E.D (2)", +1.5,
         R"(((\[B\]\[I\]\[L\]\[L\]\[I\]\[O\]\[N\])|(\[D\]\[I\]\[F\]\[F\]\[E\]\[R\]\[E\]\[N\]\[T\])|(\[D\]\[I\]\[S\]\[C\]\[O\]\[U\]\[N\]\[T\])|(\[D\]\[O\]\[L\]\[L\]\[A\]\[R\])|(\[F\]\[R\]\[A\]\[N\]\[C\]\[H\]\[I\]\[S\]\[E\])|(\[F\]\[R\]\[E\]\[E\])))").InChain(chain::StrangeTyping),
    Rule(Rules, "S.U.B.J.E.C.T  S.T.R.A.N.G.E.L.Y  T.Y.P.E.D (3)", +1.5,
         R"(((\[G\]\[U\]\[A\]\[R\]\[A\]\[N\]\[T\]\[E\]\[E\]\[D\])|(\[M\]\[I\]\[L\]\[L\]\[I\]\[O\]\[N\])|(\[N\]\[O\]\[W\])|(\[O\]\[N\]\[L\]\[Y\])|(\[R\]\[E\]\[M\]\[O\]\[V\]\[E\])|(\[V\]\[A\]\[L\]\[U\]\[E\])))").InChain(chain::StrangeTyping),
    Rule(Rules, "Subject says this is advertisement", +2,
         R"(ADV:)"),
    Rule(Rules, "Read me, please...", +1.2,
         R"((please|read){2})"),
    // Both rows hold "[^x]" and "\s", which keeps their own expressions from Hyperscan; each
    // of their two or more turns holds one of the words, so two of them in order stand in.
    Rule(Rules, "Porn subject (1)", +1.22,
         R"((([l1].[l1][i1][t7].|\W*slut|\W*nym(ph|f)|\W*whore|([^x]|\W*)xxx([^x]|\W*)|\W*porn|\W*hot|\W*(Asian|Japanese|oriental)\s+(girls|schoolgirls)\W*|\W*babes\W*|gang[ -]?bang|\W*skank|\W*tits\W*|\W*titties\W*|\W*pussy\W*|\W*pussies\W*).{0,10}){2,})")
        .PrefilteredAs(R"(([l1].[l1][i1][t7]|slut|nym(ph|f)|whore|xxx|porn|hot|(Asian|Japanese|oriental)\s+(girls|schoolgirls)|babes|gang[ -]?bang|skank|tits|titties|pussy|pussies).*([l1].[l1][i1][t7]|slut|nym(ph|f)|whore|xxx|porn|hot|(Asian|Japanese|oriental)\s+(girls|schoolgirls)|babes|gang[ -]?bang|skank|tits|titties|pussy|pussies))"),
    Rule(Rules, "Porn subject (2)", +1.22,
         R"((([l1].[l1][i1][t7].|([^x]|\W*)xxx([^x]|\W*)|\W*se(x|ks)|\W*hot|\W*slut|\W*whore|\W*hottest\W*|hard-?core|\W*horny\W*|\W*horniest\W*|\W*virgin|\W*naughty\W*|\W*naughtiest\W*|\W*nym(ph|f)|\W*web.?cam|\W*le[sz]b(ian|o)|\W*skank|\W*tits\W*|\W*titties\W*|\W*pussy\W*|\W*pussies\W*|\W*adult\W*|\W*fuck).{0,7}){2,})")
        .PrefilteredAs(R"(([l1].[l1][i1][t7]|xxx|se(x|ks)|hot|slut|whore|hard-?core|horny|horniest|virgin|naughty|naughtiest|nym(ph|f)|web.?cam|le[sz]b(ian|o)|skank|tits|titties|pussy|pussies|adult|fuck).*([l1].[l1][i1][t7]|xxx|se(x|ks)|hot|slut|whore|hard-?core|horny|horniest|virgin|naughty|naughtiest|nym(ph|f)|web.?cam|le[sz]b(ian|o)|skank|tits|titties|pussy|pussies|adult|fuck))"),
    Rule(Rules, R"("MESSAGE SUBJECT" - Possibly misconfigured spamming tool)", +2.5,
         R"(message subject)"),
    Rule(Rules, "Bounce subject", +1.875,
         R"((deliver.{3,20}return)|(return.{3,20}deliver))"),
    Rule(Rules, "Mr. Velhorn subject", +1.4,
         R"(\W*(financial|confiden(tial|ce)|safe(ty)?|mutual|secret|success(ful)?|risk-?free|details).{1,30}\W*transaction\W*)"),
    Rule(Rules, "Warez d00dz subject", +0.25,
         R"((video|movie|teen|ware|mp3)[zs])"),
    Rule(Rules, "Porn subject (3)", +1.2,
         R"((lolita|se(x|ks)|gay|slut|whore|cum|f.ck|adult|xxx)[ -]?fest|cum[ -]?shot|cum[ -]?dumpster)"),
    Rule(Rules, "Barely legal subject", +1.1,
         R"(\W*barely\W*.{0,15}\W*legal\W*)"),
    Rule(Rules, "Wild hardcore subject", +1.1,
         R"(\W*wild\W*.{0,15}\W*hard[ -]?core\W*)"),
    Rule(Rules, "XXX pictures subject", +1,
         R"((\d+\+? xxx pictures|xxx photos))"),
    Rule(Rules, "Sexy pictures subject", +1.05,
         R"(se(x|ks)y pictures)"),
    Rule(Rules, "Adult entertainment subject", +1.05,
         R"(adult entertainment)"),
    Rule(Rules, "Increase traffic subject", +1.08,
         R"(increase.{1,15} traffic\W*)"),
    Rule(Rules, "Stock alert subject", +1.13,
         R"(stock alert)").InChain(chain::Investor),
    Rule(Rules, "Investor subject (1)", +1.13,
         R"(Investor Spec Sheet)").InChain(chain::Investor),
    Rule(Rules, "Investor subject (2)", +1.13,
         R"(Investing.{1,30}in.{1,30}(highly.{1,30})*speculative)").InChain(chain::Investor),
    Rule(Rules, "Investor subject (3)", +1.13,
         R"(stock.{1,30}(alert|pick))").InChain(chain::Investor),
    Rule(Rules, R"("You have too small penis" subject (1))", +2.5,
         R"(\W*(add\W*|enlarge|increase|grow|lengthen|stronger|larger\W*|bigger\W*|longer\W*|thicker\W*).{0,50}\W*:pen[i1][s5]\W*)").InChain(chain::Potency),
    Rule(Rules, R"("You have too small penis" subject (2))", +2.5,
         R"(\W*pen[i1][s5]\W*.{0,50}\W*(add\W*|enlarge|increase|suck|grow|lengthen|stronger|larger\W*|bigger\W*|longer\W*|thicker\W*))").InChain(chain::Potency),
    Rule(Rules, R"("You don't ejaculate/sell enough" subject)", +1.28,
         R"((increase|improve).{0,10}(ejaculation|sale))").InChain(chain::Potency),
    Rule(Rules, R"("You might be impotent" subject)", +1.28,
         R"((impotence (problem|cure|solution)|Premature Ejaculation|erectile dysfunction))").InChain(chain::Potency),
    Rule(Rules, "Sexual satisfaction subject", +1.1,
         R"(((orgasm.{1,30})|(satisf.{1,30})|(se(x|ks)ual.{1,30})){2,})"),
    Rule(Rules, R"("Make your something-or-another better" subject)", +0.75,
         R"(make\syour\s.{4,40}er)"),
    Rule(Rules, R"("New" domain names subject)", +1.47,
         R"(new\s*domain\s*extension)"),
    Rule(Rules, R"("Register a domain" mentioned in message body)", +1.17,
         R"(register.{1,50}(\.|dot\s+)(info|biz|name)\s)"),
    Rule(Rules, "Credit application found in subject", +1.27,
         R"(credit.+application)"),
    Rule(Rules, "Credit cards available in subject", +1.38,  // each "{,10}" is literal text
         R"(\d.{,10}credit.{,10}card.+approve)").On(RuleText::SubjectUncleaned),
    Rule(Rules, "Make money fast subject (1)", +1.47,
         R"((WORK|(MAKE|EARN).{1,10}(MONEY|\$+|BUCKS|CASH)).{1,10}(AT|FROM) (YOUR )?HOME)"),
    Rule(Rules, "Make money fast subject (2)", +1.45,
         R"(HOME.{0,10}(EMPLOYMENT|WORKER|BUSINESS))"),
    Rule(Rules, "Make money fast subject (3)", +1.4,
         R"(\W*(fast|free|easy|big)\s*(money|\$+|bucks|cash))"),
    Rule(Rules, "Make money fast subject (4)", +1.47,
         R"((earn|make).{1,20}\d\d\d+.{1,30}(per week|per month|weekly|monthly))"),
    Rule(Rules, R"(This is a "once in a lifetime" -mail)", +1.13,
         R"(once in a lifetime opportunity)"),
    Rule(Rules, "Costs nearly nothing subject (1)", +1.19,
         R"(for (just|only) pennies a day)"),
    Rule(Rules, "Costs nearly nothing subject (2)", +1.19,
         R"(for (just|only) \$?\d+\.?\d*[^\.]*!)"),
    Rule(Rules, "Profitable subject", +1.25,
         R"(PURE PROFIT)"),
    Rule(Rules, "Porn subject (4)", +0.25,
         R"((lolita|slut|xxx))"),
    Rule(Rules, "Porn subject (5)", +4.5,
         R"(([l1].[l1][i1][t7].)|p[o0]rn|p[e3]d[o0])"),
    Rule(Rules, "This is a newsletter", -0.25,
         R"((newsletter))"),
    Rule(Rules, "Diplomas in subject", +2,
         R"(\b(m\s*a\s*s\s*t\s*e\s*r|p\s*r\s*o\s*f\s*e\s*s\s*s\s*i\s*o\s*n|b\s*a\s*c\s*h\s*e\s*l\s*o\s*r|c\s*o\s*l\s*l\s*e\s*g\s*e|u\s*n\s*i\s*v\s*e\s*r\s*s\s*i\s*t\s*y\s*).{1,30}(d\s*i\s*p\s*l\s*o\s*m\s*a\s*s|d\s*e\s*g\s*r))"),
    Rule(Rules, "Mortgage rates or similar in subject", +1.5,
         R"((((discount|mortgage|interest)|rate(s*))\W*){2,}|quote)"),
    // The colour-code exception tests the cleaned subject, which has no "#" left, so it never
    // applies; it is kept so that the rows read as the rule authors wrote them.
    Rule(Rules, "Multiple consonants in subject (1)", +0.8,
         R"([bcdfghjklmnpqrstvwxz]{7,})").InChain(chain::Consonants),
    Rule(Rules, "Multiple consonants in subject (2)", +0.4,
         R"([bcdfghjklmnpqrstvwxz]{6,})").InChain(chain::Consonants).Except(kColourCode, RuleText::Subject),
    Rule(Rules, "Multiple consonants in subject (3)", +0.2,
         R"([bcdfghjklmnpqrstvwxz]{5,})").InChain(chain::Consonants).Except(kColourCode, RuleText::Subject),
    Rule(Rules, "S/E/M - Save,Earn,Make in subject", +0.2,
         R"((save|earn|make).{1,10}(money|time))"),
    // Level (3) repeats the count of level (4), so it never takes effect.
    Rule(Rules, "Common spam words is subject (5)", +3,
         R"((elimin|expensive|big|small|cock|rape|sweet|pussy|claim|congrat|blow|cum|hot|teen|free|mortgage|friend|chance|win|you(r|rself)*|pending|interest|apply|approved|cheap|(enter.{1,20}sweep)){4,})").InChain(chain::CommonSpamWords),
    Rule(Rules, "Common spam words is subject (4)", +2.25,
         R"((elimin|expensive|big|small|cock|rape|sweet|pussy|claim|congrat|blow|cum|hot|teenfree|mortgage|friend|chance|win|you(r|rself)*|pending|interest|apply|approved|cheap|(enter.{1,20}sweep)){3,})").InChain(chain::CommonSpamWords),
    Rule(Rules, "Common spam words is subject (3)", +1.5,
         R"((elimin|expensive|big|small|cock|rape|sweet|pussy|claim|congrat|blow|cum|hot|teenfree|mortgage|friend|chance|win|you(r|rself)*|pending|interest|apply|approved|cheap|(enter.{1,20}sweep)){3,})").InChain(chain::CommonSpamWords),
    Rule(Rules, "Common spam words is subject (2)", +0.75,
         R"((elimin|expensive|big|small|cock|rape|sweet|pussy|claim|congrat|blow|cum|hot|teenfree|mortgage|friend|chance|win|you(r|rself)*|pending|interest|apply|approved|cheap|(enter.{1,20}sweep)){2,})").InChain(chain::CommonSpamWords),
    Rule(Rules, "Common spam words in subject (1)", +0.15,
         R"((elimin|expensive|big|small|cock|rape|sweet|pussy|claim|congrat|blow|cum|hot|teenfree|mortgage|friend|chance|win|you(r|rself)*|pending|interest|apply|approved|cheap|(enter.{1,20}sweep)))").InChain(chain::CommonSpamWords),
    Rule(Rules, "Drugs or something similar found in subject", +1.5,
         R"((legal\w.{1,20})*[^a-z](v.{2,5}gra|valium|xanax|cialis|meridia|prozac|pazil|hormon|drug|pharmacy)[^a-z])"),
    Rule(Rules, "Drug labels in subject", +0.5,
         R"((valium|xanax|v.{0,4}?(ia|ai).{0,4}?(gr|rg).{0,4}?a|adipex|soma|p.{1,4}termin|ativa|meridia|levitra|paxil|proph*ecia|celebrex).{1,50}?(valium|xanax|v.{0,4}?(ia|ai).{0,4}?(gr|rg).{0,4}?a|adipex|soma|p.{1,4}termin|ativa|meridia|levitra|paxil|proph*ecia|celebrex))").Repeat(0.75),
    Rule(Rules, "Intrafamily relationships in subject", +1,
         R"((parent|father|mother|daughter|son|sister|brother|chic|gay|lesbian|child).{1,40}(parent|father|mother|daughter|son|sister|brother|chic|gay|lesbian|child))"),
    Rule(Rules, "Upodates heading your way in the subject", +0.6,
         R"((microsoft.{1,20}update)|(update.{1,20}microsoft))"),
    Rule(Rules, "Profile was in the Internet found in subject", +0.375,
         R"(profile.{1,20}internet)"),
    Rule(Rules, "Make her proud found in subject", +3,
         R"((she|her|I).{1,10}(want|like|lust|ha(s|ve)))"),

    Rule(Garbled, "Garbled text in subject", +0.1,
         R"([xwz].{1,8}[xwz])").Repeat(0.5),
});

}  // namespace korvant::subject_rules
