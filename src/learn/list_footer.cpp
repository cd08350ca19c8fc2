#include "learn/list_footer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace korvant {

namespace {

// A footer sits at the very end: list managers append a handful of lines, a list host's
// advertisement a few more. A section longer than this is the writer's own text.
constexpr size_t kFooterWindowLines = 40;
constexpr size_t kMaxSectionLines = 10;  // non-blank lines after one separator
constexpr size_t kMaxTrailingLines = 6;  // list lines appended without a separator
constexpr size_t kMinNameBytes = 4;      // shorter names would match ordinary words
// Hostile mail must not cost unbounded time: footer lines are short, lists have few names.
constexpr size_t kMaxLineBytes = 1000;
constexpr size_t kMaxNames = 32;

// Words of the list managers' own footers; only list mail is searched for them.
constexpr std::array<std::string_view, 6> kListPhrases = {"unsubscribe", "mailing list", "listinfo", "mailman",
                                                          "subscription", "subscribed"};
// A list host's advertisement announces itself ("This email is sponsored by").
constexpr std::array<std::string_view, 2> kAdvertisementWords = {"sponsor", "advertis"};
// The one form that needs no List-* field to be recognised.
constexpr std::string_view kListinfoLink = "/listinfo";

constexpr std::array<std::string_view, 5> kListFieldsWithLinks = {"list-unsubscribe", "list-subscribe", "list-post",
                                                                  "list-help", "list-archive"};
// Suffixes of a list's command addresses ("foo-request@") that name the list address.
constexpr std::array<std::string_view, 6> kCommandSuffixes = {"-request", "-unsubscribe", "-subscribe",
                                                              "-help", "-owner", "-admin"};


void AddName(MailingList& list, std::string name) {
  if (name.size() < kMinNameBytes || list.ownNames.size() >= kMaxNames) return;
  if (std::find(list.ownNames.begin(), list.ownNames.end(), name) == list.ownNames.end())
    list.ownNames.push_back(std::move(name));
}

// "foo-request@lists.example" names "foo@lists.example" too.
void AddAddress(MailingList& list, std::string address) {
  const size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) return;
  const std::string_view local = std::string_view(address).substr(0, at);
  for (std::string_view suffix : kCommandSuffixes)
    if (local.size() > suffix.size() && local.ends_with(suffix))
      AddName(list, std::string(local.substr(0, local.size() - suffix.size())) + address.substr(at));
  AddName(list, std::move(address));
}

// Each "<mailto:...>" or "<http://...>" of a field value: its address or its host.
void AddLinks(MailingList& list, std::string_view value) {
  for (size_t open = value.find('<'); open != std::string_view::npos; open = value.find('<', open + 1)) {
    const size_t close = value.find('>', open);
    if (close == std::string_view::npos) return;
    const std::string link = AsciiLowered(value.substr(open + 1, close - open - 1));
    if (link.starts_with("mailto:")) {
      AddAddress(list, link.substr(7, link.find_first_of("?>", 7) - 7));
      continue;
    }
    const size_t scheme = link.find("://");
    if (scheme == std::string::npos) continue;
    const size_t hostStart = scheme + 3;
    AddName(list, link.substr(hostStart, link.find_first_of("/:?#", hostStart) - hostStart));
  }
}

// "Name <foo.lists.example>": the id, and "foo@lists.example", which most list managers
// build it from.
void AddListId(MailingList& list, std::string_view value) {
  const size_t open = value.rfind('<');
  const size_t close = value.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
  std::string id = AsciiLowered(value.substr(open + 1, close - open - 1));
  const size_t dot = id.find('.');
  if (dot != std::string::npos && dot > 0 && id.find('.', dot + 1) != std::string::npos)
    AddName(list, id.substr(0, dot) + "@" + id.substr(dot + 1));
  AddName(list, std::move(id));
}

struct Line {
  size_t begin;
  std::string_view raw;  // without its line end
  // Its beginning (kMaxLineBytes) lower-cased, made only for the few lines whose words are
  // looked at.
  const std::string& Lower() const {
    if (!lower) lower = AsciiLowered(raw.substr(0, kMaxLineBytes));
    return *lower;
  }
  mutable std::optional<std::string> lower;
};

bool IsSpacesAndTabs(std::string_view line) { return line.find_first_not_of(" \t") == std::string::npos; }

// The lines a footer is sought in: the last kFooterWindowLines up to the last one that is
// not blank, in order. Read from the end, so a long text is not split into all its lines
// to look at its last few. A final line break opens no line, as reading forward.
std::vector<Line> WindowLines(std::string_view text) {
  std::vector<Line> window;
  size_t lineEnd = text.size();
  if (lineEnd > 0 && text[lineEnd - 1] == '\n') --lineEnd;
  for (;;) {
    // The C library's backward search: string_view's rfind goes a byte at a time.
    const void* newline = lineEnd == 0 ? nullptr : memrchr(text.data(), '\n', lineEnd);
    const size_t begin = newline ? static_cast<const char*>(newline) - text.data() + 1 : 0;
    std::string_view line = text.substr(begin, lineEnd - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!window.empty() || !IsSpacesAndTabs(line)) window.push_back({begin, line});
    if (begin == 0 || window.size() == kFooterWindowLines) break;
    lineEnd = begin - 1;
  }
  std::reverse(window.begin(), window.end());
  return window;
}

bool IsSeparatorChar(char c) { return c == '-' || c == '_' || c == '=' || c == '*' || c == '~'; }

// "-- ", "--", or a line opening with three or more of one of "-_=*~" (a title may follow:
// "------ Sponsor ------"). None of these bytes is a letter, so the line as written says
// the same as lower-cased.
bool IsSeparator(std::string_view line) {
  if (line == "--" || line == "-- ") return true;
  return line.size() >= 3 && IsSeparatorChar(line[0]) && line[1] == line[0] && line[2] == line[0];
}

bool ContainsAny(const std::string& line, const auto& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const auto& needle) { return line.find(needle) != std::string::npos; });
}

bool NamesList(const std::string& line, const MailingList& list) {
  return ContainsAny(line, list.ownNames) || ContainsAny(line, kListPhrases);
}

struct Section {
  size_t separator;  // the line that opens it
  size_t last;       // its last line
};

std::vector<size_t> NonBlankLines(const std::vector<Line>& lines, size_t first, size_t last) {
  std::vector<size_t> found;
  for (size_t i = first; i <= last; ++i)
    if (!IsSpacesAndTabs(lines[i].raw)) found.push_back(i);
  return found;
}

// A footer says what it is in its first line: the separator's own title ("---- Groups
// Sponsor ----") or the line below it. A section that only ends with the list's link is the
// writer's text (a forwarded article) with the link appended: the trailing lines find that.
// A title of another kind ("-----Original Message-----") opens the writer's text.
bool IsFooterSection(const std::vector<Line>& lines, Section section, const MailingList& list) {
  const std::vector<size_t> content = NonBlankLines(lines, section.separator + 1, section.last);
  if (content.size() > kMaxSectionLines) return false;
  if (!list.announced) return !content.empty() && lines[content.back()].Lower().find(kListinfoLink) != std::string::npos;
  const std::string& separator = lines[section.separator].Lower();
  const bool titled = std::any_of(separator.begin(), separator.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const std::string& first = titled || content.empty() ? separator : lines[content.front()].Lower();
  return NamesList(first, list) || ContainsAny(first, kAdvertisementWords);
}

// The first line of the footer, by separators; lines.size() when there is none. Closing
// rules under the footer ("====") open sections of their own with nothing in them.
size_t FooterBySeparators(const std::vector<Line>& lines, size_t windowFirst, size_t lastLine, const MailingList& list) {
  std::vector<size_t> separators;
  for (size_t i = windowFirst; i <= lastLine; ++i)
    if (IsSeparator(lines[i].raw.substr(0, kMaxLineBytes))) separators.push_back(i);
  size_t footer = lines.size();
  size_t sectionEnd = lastLine;
  for (size_t k = separators.size(); k-- > 0;) {
    const Section section{separators[k], sectionEnd};
    const bool empty = NonBlankLines(lines, section.separator + 1, section.last).empty();
    if (!empty && !IsFooterSection(lines, section, list)) break;
    if (!empty) footer = separators[k];
    if (separators[k] == 0) break;
    sectionEnd = separators[k] - 1;
  }
  return footer;
}

// Lists that append their lines straight under the text: the last lines, each naming the
// list, up to the first that does not.
size_t FooterByTrailingLines(const std::vector<Line>& lines, size_t windowFirst, size_t lastLine,
                             const MailingList& list) {
  size_t footer = lines.size();
  size_t named = 0;
  for (size_t i = lastLine + 1; i-- > windowFirst;) {
    if (IsSpacesAndTabs(lines[i].raw)) continue;
    if (++named > kMaxTrailingLines || !NamesList(lines[i].Lower(), list)) break;
    footer = i;
  }
  return footer;
}

}  // namespace

MailingList MailingListOf(const std::vector<HeaderField>& headers) {
  MailingList list;
  for (const HeaderField& field : headers) {
    if (!field.name.starts_with("list-")) continue;
    list.announced = true;
    if (field.name == "list-id") AddListId(list, field.value);
    if (std::find(kListFieldsWithLinks.begin(), kListFieldsWithLinks.end(), field.name) != kListFieldsWithLinks.end())
      AddLinks(list, field.value);
  }
  return list;
}

std::string_view WithoutListFooter(std::string_view text, const MailingList& list) {
  const std::vector<Line> lines = WindowLines(text);
  if (lines.empty()) return text;
  const size_t lastLine = lines.size() - 1;
  size_t footer = FooterBySeparators(lines, 0, lastLine, list);
  if (footer == lines.size() && list.announced) footer = FooterByTrailingLines(lines, 0, lastLine, list);
  return footer == lines.size() ? text : text.substr(0, lines[footer].begin);
}

}  // namespace korvant
