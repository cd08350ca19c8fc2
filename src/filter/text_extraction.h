// The helpers of MIME parsing and HTML analysis that are not pipeline steps themselves.
// They work on one filter run: its fields, its indicators and its spam index.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace korvant {

class TSpamFilter;
class PatternSteps;

// Added by CheckParts; RemoveHTML reads it to tell an HTML-only posting.
inline constexpr std::string_view kHtmlOnlyIndicator = "Message is HTML-posting with no plaintext version";

// Subject, RawBody, Links and ContentTypes from MessageLines; clears BodyText.
void GetTextContent(TSpamFilter& filter);

// Whitespace only: every run of blanks, TABs, line breaks and form feeds becomes one
// blank, ends trimmed. Otherwise the text is flattened to words; with `score` the
// disguise by punctuation is rated on the way.
std::string NormalizeText(TSpamFilter& filter, std::string_view text, bool score, bool whitespaceOnly);
// The same flattening (not whitespace only) as the pattern rows give it one after the other.
std::string NormalizeTextByRows(TSpamFilter& filter, std::string_view text, bool score);

// Blanks and line breaks dropped, cut to whole groups of four; undecodable text gives "".
// Unless `quiet`, rates the message for carrying Base64 text.
std::string DecodeBase64Text(TSpamFilter& filter, std::string_view text, bool quiet);

// Compares the two halves of BodyText (plain and HTML version of one message).
void CheckAlternativeMatch(TSpamFilter& filter);

// Rates how much of a text consists of URLs.
void CheckURLs(TSpamFilter& filter, std::string_view text);

// Rates and removes script blocks in RawBody.
void ScanScripts(TSpamFilter& filter);
// False only when ScanScripts' expressions cannot match `text`: no "<", blanks and "script".
bool MayHoldScript(std::string_view text);
// False only when `text` holds no "<", blanks and slashes, and `name` (caseless, ASCII).
bool MayHoldTagNamed(std::string_view text, std::string_view name);

// The first stage of RemoveHTML, on RemoveHTML's own regular-expression object.
void AnalyzeHTML(TSpamFilter& filter, PatternSteps& re);

// RawBody without its links and addresses, each search started where the next can begin.
std::string RemoveLinks(TSpamFilter& filter, std::string_view text);

// Written out for speed, each the exact result of the expressions it replaces:
// every run of blanks, TABs, line breaks and form feeds as one blank ("(\ |\t|\n|\r|\f){1,}");
std::string CollapseWhitespace(std::string_view text);
// the marks "!?.,-*" between two ASCII letters or digits taken out, as replacing
// "([a-z0-9])[\!\?\.\,\-\*]([a-z0-9])" (caseless) by "$1$2" until nothing changes.
std::string RemoveMarksBetweenLetters(std::string_view text);
void RemoveMarksBetweenLettersInPlace(std::string& text);
// every run of one mark of "!?.,-*" repeated taken out, as removing "([\!\?\.\,\-\*])\1+" (caseless),
// in place; gives the number of runs, as counting the matches first would;
size_t RemoveRepeatedPunctuation(std::string& text);
// every match of kShortEnglishWords, or of kCommonEnglishWords (rules/body_rules.h; both
// case-sensitive), replaced by a blank;
std::string RemoveShortEnglishWords(std::string_view text);
std::string RemoveCommonEnglishWords(std::string_view text);
// How many bytes RemoveCommonEnglishWords(RemoveShortEnglishWords(text)) takes out, counted
// in one walk without writing either text.
size_t EnglishWordsRemoved(std::string_view text);
// every run of one repeated non-word byte (caseless, as the dialect folds) collapsed to its
// first byte: the replacement of "(\W)\1+" by "$1" under i, written out because the
// expression starts a search at every byte of the body.
std::string CollapseRepeatedNonWord(std::string_view text);
// "'s " to "s " and "n't " to "nt " (caseless) in place, as after the line break row "[\r\n]" and
// the word row "[\!\?\.\,\-\*]" (both to a blank), whose blanks are left to the letter row;
void ApplyApostropheRows(std::string& text);
// every byte outside "[a-zåäöA-ZÅÄÖ0-9]" (caseless) made a blank, then CollapseRepeatedNonWord;
// where asked, a blank it would write as the first byte is left out;
enum class LeadingBlank { Kept, Dropped };
std::string BlankNonLettersAndCollapse(std::string_view text, LeadingBlank leading = LeadingBlank::Kept);
// "^[\ \>\|\:]+" replaced by one blank, written out.
void ReplaceQuotePrefix(std::string& text);

// Compiles the body rules' patterns and builds the prefilters CheckBody asks for.
void PrepareBodyRules();

// Where the next run of Base64 characters long enough for RemoveHTML's Base64 runs starts at
// or after `from` (the leftmost, as "[a-zA-Z0-9\+\/\=]{15}" under i finds it); npos if none.
size_t FindBase64RunStart(std::string_view text, size_t from);
// False only when RemoveHTML's "strange typing" expression cannot match `text`.
bool MayTypeStrangely(std::string_view text);

// Every match of a written-out expression replaced, left to right: `matchAt` gives the length
// of the match starting at a byte (0: none); matches start only at bytes of `starts` (one or two).
using MatchAtFunction = size_t (*)(std::string_view text, size_t at);
void ReplaceWrittenOut(std::string& text, std::string_view starts, MatchAtFunction matchAt, std::string_view replacement);
// The same over the text itself, for a `matchAt` that reads no byte before the start it is given.
void ReplaceWrittenOutInPlace(std::string& text, std::string_view starts, MatchAtFunction matchAt,
                              std::string_view replacement);

// A replacing row of RemoveHTML: its expression, and where `matchAt` is set, the same
// expression written out.
struct WrittenOutRow {
  std::string_view pattern;
  std::string_view replacement;
  std::string_view starts;  // the bytes a match can begin with, one or two
  MatchAtFunction matchAt;  // nullptr: searched by the pattern engine
};
// The quoted-printable rows of AnalyzeHTML, in their order.
std::span<const WrittenOutRow> QuotedPrintableRows();
// The entity rows of AnalyzeHTML, in their order.
std::span<const WrittenOutRow> EntityRows();
// False only where AnalyzeHTML's uuencoded-block row cannot match: no line break followed by
// "begin " in either case.
bool MayHoldUuencodedBlock(std::string_view text);
// Rows of the escapes "=XY" by one byte, which ReplaceEscapesInPlace takes in one scan as if
// one after the other, where they stand side by side.
bool IsEscapeRow(const WrittenOutRow& row);
void ReplaceEscapesInPlace(std::string& text, std::span<const WrittenOutRow> rows);
// Rows of quoted-printable line breaks and the quoting after them (soft breaks, quote marks,
// CR LF pairs), which ReplaceLineBreakRowsInPlace takes in one scan as if one after the other.
bool IsLineBreakRow(const WrittenOutRow& row);
void ReplaceLineBreakRowsInPlace(std::string& text, std::span<const WrittenOutRow> rows);

// The tag removals of RemoveHTML (layout tags, the XML declaration, the known tags) in their
// order on `text`, under `re`'s modifiers as RemoveHTML sets them (i, s, lazy); true when an
// XML declaration was among them. Written out, a row is a byte scan wherever that is exactly
// what the pattern engine would do, its limits included.
enum class TagRowPath { WrittenOutWhereExact, PatternEngineOnly };
bool RemoveTagRows(PatternSteps& re, std::string& text, TagRowPath path);

// "(I|we|you|they|don|can|there)'" (caseless) replaced by "$1", written out.
void RemoveApostrophesAfterWords(std::string& text);

// The bytes a one-class expression matches when repeated `times` times, caseless, asked of
// the pattern engine itself, so the class is the dialect's own (1252 folding included).
using ByteClass = std::array<bool, 256>;
ByteClass ByteClassOf(std::string_view expression, size_t times = 1);

// The look-alike folding table of CleanTypos applied to one text.
std::string FoldTypos(std::string_view text);
void FoldTyposInPlace(std::string& text);

}  // namespace korvant
