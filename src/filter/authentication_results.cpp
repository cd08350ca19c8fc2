#include "filter/authentication_results.h"

#include <utility>

#include "base/text.h"

namespace korvant {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHighByte(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; }

// Method, result, property type and name: letters, digits and "-".
bool IsKeywordByte(char c) { return IsAsciiLetterOrDigit(c) || c == '-'; }

// RFC 2045 token bytes; bytes above 127 pass too, as RFC 6532 allows UTF-8 in values.
bool IsTokenByte(char c) {
  if (IsHighByte(c)) return true;
  if (IsControlOrBlank(c)) return false;
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) == std::string_view::npos;
}

// A property value runs up to a blank, a ";", a comment or a quote: domains, addresses and
// the Base64 of a signature ("=", "/" and "+" included).
bool IsPropertyValueByte(char c) {
  if (IsHighByte(c)) return true;
  return !IsControlOrBlank(c) && c != ';' && c != '(' && c != ')' && c != '"';
}

// A cursor over the field's value. Folded lines need no unfolding: CR and LF count as
// blanks, as they do within CFWS.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  bool At(char c) const { return !AtEnd() && text_[pos_] == c; }
  bool Take(char c) {
    if (!At(c)) return false;
    ++pos_;
    return true;
  }
  size_t Position() const { return pos_; }
  void Rewind(size_t position) { pos_ = position; }

  template <typename Predicate>
  std::string_view Run(Predicate accepts) {
    const size_t start = pos_;
    while (!AtEnd() && accepts(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Blanks, folds and comments. False when a comment is left open. Each outermost comment's
  // text goes to `comments` while it has room.
  bool SkipCfws(std::vector<std::string>* comments = nullptr) {
    for (;;) {
      Run(IsBlank);
      if (!At('(')) return true;
      if (!SkipComment(comments)) return false;
    }
  }

  // At a '"': its content with the quoted pairs resolved; nothing when it stays open or
  // outgrows a value.
  std::optional<std::string> QuotedString() {
    if (!Take('"')) return std::nullopt;
    std::string content;
    while (!AtEnd()) {
      char c = text_[pos_++];
      if (c == '"') return content;
      if (c == '\\') {
        if (AtEnd()) break;
        c = text_[pos_++];
      }
      if (content.size() >= kMaxAuthValueBytes) return std::nullopt;
      content += c;
    }
    return std::nullopt;
  }

  // A token or a quoted string; nothing when neither starts here.
  std::optional<std::string> Value() {
    if (At('"')) return QuotedString();
    const std::string_view token = Run(IsTokenByte);
    if (token.empty() || token.size() > kMaxAuthValueBytes) return std::nullopt;
    return std::string(token);
  }

 private:
  // Nesting is counted, not recursed into, so a million "(" cost no stack.
  bool SkipComment(std::vector<std::string>* comments) {
    size_t depth = 0;
    std::string text;
    while (!AtEnd()) {
      char c = text_[pos_++];
      if (c == '\\') {
        if (AtEnd()) return false;
        c = text_[pos_++];
      } else if (c == '(') {
        if (++depth == 1) continue;
      } else if (c == ')') {
        if (--depth == 0) {
          if (comments != nullptr && comments->size() < kMaxAuthCommentsPerResult) comments->push_back(std::move(text));
          return true;
        }
      }
      if (text.size() < kMaxAuthCommentBytes) text += c;
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

std::string Keyword(Reader& reader) { return LowerCase(reader.Run(IsKeywordByte)); }

// pvalue: [CFWS] (value / [[local-part] "@"] domain-name) [CFWS]. An empty value is taken
// ("header.d="): it can only fail to match.
std::optional<std::string> PropertyValue(Reader& reader, std::vector<std::string>& comments) {
  if (!reader.SkipCfws(&comments)) return std::nullopt;
  std::string value;
  if (reader.At('"')) {
    std::optional<std::string> quoted = reader.QuotedString();
    if (!quoted) return std::nullopt;
    value = std::move(*quoted);
    if (reader.Take('@')) value += "@" + std::string(reader.Run(IsPropertyValueByte));
  } else {
    value = reader.Run(IsPropertyValueByte);
  }
  if (value.size() > kMaxAuthValueBytes) return std::nullopt;
  return value;
}

// What follows "method=result": a reason, "ptype.property=value" pairs, and the bare
// "name=value" pairs some servers add.
bool ReadResultDetails(Reader& reader, AuthMethodResult& result) {
  for (;;) {
    if (!reader.SkipCfws(&result.comments)) return false;
    if (reader.AtEnd() || reader.At(';')) return true;
    const std::string key = Keyword(reader);
    if (key.empty() || !reader.SkipCfws(&result.comments)) return false;
    if (reader.Take('.')) {
      if (!reader.SkipCfws(&result.comments)) return false;
      std::string name = Keyword(reader);
      if (name.empty() || !reader.SkipCfws(&result.comments) || !reader.Take('=')) return false;
      std::optional<std::string> value = PropertyValue(reader, result.comments);
      if (!value) return false;
      result.properties.push_back({key, std::move(name), std::move(*value)});
    } else if (reader.Take('=')) {
      if (key == "reason") {
        if (!reader.SkipCfws(&result.comments)) return false;
        std::optional<std::string> reason = reader.Value();
        if (!reason) return false;
        result.reason = std::move(*reason);
        continue;
      }
      std::optional<std::string> value = PropertyValue(reader, result.comments);
      if (!value) return false;
      result.properties.push_back({"", key, std::move(*value)});
    } else {
      return false;
    }
    if (result.properties.size() > kMaxAuthPropertiesPerResult) return false;
  }
}

// methodspec [reasonspec] [propspecs], up to the next ";" or the end.
bool ReadResult(Reader& reader, AuthResultsHeader& header) {
  AuthMethodResult result;
  result.method = Keyword(reader);
  if (result.method.empty() || !reader.SkipCfws()) return false;
  if (reader.Take('/')) {
    if (!reader.SkipCfws() || reader.Run(IsDigit).empty() || !reader.SkipCfws()) return false;
  }
  if (!reader.Take('=') || !reader.SkipCfws()) return false;
  result.result = Keyword(reader);
  if (result.result.empty() || !ReadResultDetails(reader, result)) return false;
  header.results.push_back(std::move(result));
  return header.results.size() <= kMaxAuthResultsPerHeader;
}

// The authserv-id, or "" (and the reader back at the start) when the header begins with a
// result instead: "spf=pass ..." reads as the token "spf" followed by "=" or "/".
std::optional<std::string> ReadAuthservId(Reader& reader) {
  if (!reader.SkipCfws()) return std::nullopt;
  const size_t start = reader.Position();
  const bool quoted = reader.At('"');
  std::optional<std::string> id = reader.Value();
  if (!id || id->empty()) return std::nullopt;
  const size_t afterId = reader.Position();
  if (!reader.SkipCfws()) return std::nullopt;
  if (!quoted && (reader.At('=') || reader.At('/'))) {
    reader.Rewind(start);
    return std::string();
  }
  reader.Rewind(afterId);
  return id;
}

// Only version 1 exists; a field of another version must not be read as if it were one.
bool ReadVersion(Reader& reader) {
  if (!reader.SkipCfws()) return false;
  std::string_view digits = reader.Run(IsDigit);
  if (digits.empty()) return true;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits == "1" && reader.SkipCfws();
}

// "; none" as the whole result list.
bool ReadNoResult(Reader& reader) {
  const size_t start = reader.Position();
  if (Keyword(reader) == "none" && reader.SkipCfws() && reader.AtEnd()) return true;
  reader.Rewind(start);
  return false;
}

}  // namespace

const std::string* AuthMethodResult::Property(std::string_view type, std::string_view name) const {
  for (const AuthProperty& property : properties)
    if (property.type == type && property.name == name) return &property.value;
  return nullptr;
}

std::optional<AuthResultsHeader> ParseAuthenticationResults(std::string_view value) {
  if (value.size() > kMaxAuthResultsHeaderBytes) return std::nullopt;
  Reader reader(value);
  std::optional<std::string> id = ReadAuthservId(reader);
  if (!id) return std::nullopt;
  AuthResultsHeader header;
  header.authservId = std::move(*id);
  if (header.authservId.empty()) {
    if (!ReadResult(reader, header)) return std::nullopt;
  } else {
    if (!ReadVersion(reader)) return std::nullopt;
    if (!reader.Take(';') || !reader.SkipCfws()) return std::nullopt;
    if (ReadNoResult(reader)) return header;
    if (!reader.AtEnd() && !reader.At(';') && !ReadResult(reader, header)) return std::nullopt;
  }
  // Further results; a stray ";" (doubled, or at the end) is tolerated.
  while (!reader.AtEnd()) {
    if (!reader.Take(';') || !reader.SkipCfws()) return std::nullopt;
    if (reader.AtEnd() || reader.At(';')) continue;
    if (!ReadResult(reader, header)) return std::nullopt;
  }
  return header;
}

std::optional<std::string> LeadingAuthservId(std::string_view value) {
  Reader reader(value);
  return ReadAuthservId(reader);
}

}  // namespace korvant
