#include "learn/tokenizer.h"

#include "learn/token_store.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace korvant {

namespace {

// Header fields whose values say something about the sending software or the message's
// shape, wherever it was relayed; addresses and relay names would only identify one
// user's own mail routes.
constexpr std::string_view kValueHeaders[] = {"x-mailer", "user-agent", "content-transfer-encoding",
                                              "x-priority", "importance", "precedence"};
constexpr std::string_view kOwnHeaderPrefix = "x-korvant-";
constexpr size_t kMaxHeaderValueBytes = 200;
constexpr size_t kLongWordBucket = 10;

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 || c == '$' ||
         c == '\'' || c == '-' || c == '_';
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// A token is built in one buffer and copied only when it is new: most words of a message
// repeat. Tokens are told apart by their hash (which the store needs anyway) in an open
// table, and by their text when two hashes agree.
class TokenSink {
 public:
  explicit TokenSink(const TokenLimits& limits) : limits_(limits) {
    size_t slots = 16;
    while (slots < 2 * limits_.maxTokens) slots *= 2;
    slots_.assign(slots, 0);
  }

  bool Full() const { return tokens_.size() >= limits_.maxTokens; }

  void Add(std::string_view token) {
    if (Full()) return;
    const uint64_t hash = TokenHash(token);
    const size_t mask = slots_.size() - 1;
    size_t slot = hash & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
      const size_t known = slots_[slot] - 1;
      if (hashes_[known] == hash && tokens_[known] == token) return;
    }
    slots_[slot] = static_cast<uint32_t>(tokens_.size() + 1);
    tokens_.emplace_back(token);
    hashes_.push_back(hash);
  }

  // Words of a text; punctuation at a word's ends is not part of it.
  void AddWords(std::string_view prefix, std::string_view text) {
    text = text.substr(0, limits_.maxTextBytes);
    size_t i = 0;
    while (i < text.size() && !Full()) {
      while (i < text.size() && !IsWordByte(static_cast<unsigned char>(text[i]))) ++i;
      size_t end = i;
      while (end < text.size() && IsWordByte(static_cast<unsigned char>(text[end]))) ++end;
      AddWord(prefix, TrimmedWord(text.substr(i, end - i)));
      i = end;
    }
  }

  std::vector<std::string> TakeTokens() { return std::move(tokens_); }
  std::vector<uint64_t> TakeHashes() { return std::move(hashes_); }

 private:
  static std::string_view TrimmedWord(std::string_view word) {
    while (!word.empty() && (word.front() == '\'' || word.front() == '-' || word.front() == '_')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '\'' || word.back() == '-' || word.back() == '_')) word.remove_suffix(1);
    return word;
  }

  void AddWord(std::string_view prefix, std::string_view word) {
    if (word.size() < limits_.minWordLength) return;
    word_.assign(prefix);
    if (word.size() > limits_.maxWordLength) {
      // The length and first letter of long runs still tell encoded junk from prose.
      word_.append("long:").append(1, AsciiLower(word.front())).append(":");
      word_.append(std::to_string(word.size() / kLongWordBucket));
    } else {
      for (char c : word) word_ += AsciiLower(c);
    }
    Add(word_);
  }

  const TokenLimits& limits_;
  std::vector<uint32_t> slots_;  // index + 1 into tokens_ and hashes_; 0 is free
  std::vector<std::string> tokens_;
  std::vector<uint64_t> hashes_;
  std::string word_;  // the token being built
};

void AddHeaderTokens(TokenSink& sink, const StringList& headerLines) {
  for (const std::string& line : headerLines) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;  // continuation lines
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::string name = Lowered(std::string_view(line).substr(0, std::min(colon, kMaxHeaderValueBytes)));
    if (name.starts_with(kOwnHeaderPrefix)) continue;
    sink.Add("header:" + name);
    for (std::string_view valued : kValueHeaders) {
      if (name == valued) sink.AddWords(name + ":", std::string_view(line).substr(colon + 1, kMaxHeaderValueBytes));
    }
  }
}

// Mail software writes its own markup; the tag names survive a change of relays.
void AddMarkupTokens(TokenSink& sink, std::string_view raw) {
  raw = raw.substr(0, size_t{256} << 10);
  for (size_t open = raw.find('<'); open != std::string_view::npos && !sink.Full(); open = raw.find('<', open + 1)) {
    size_t end = open + 1;
    while (end < raw.size() && end - open <= 12 && ((raw[end] >= 'a' && raw[end] <= 'z') || (raw[end] >= 'A' && raw[end] <= 'Z')))
      ++end;
    if (end - open >= 2 && end - open <= 12) sink.Add("tag:" + Lowered(raw.substr(open + 1, end - open - 1)));
  }
}

std::string HostOf(std::string_view link) {
  const size_t scheme = link.find("://");
  if (scheme != std::string_view::npos) link.remove_prefix(scheme + 3);
  const size_t end = link.find_first_of("/?#:\"'> ");
  link = link.substr(0, end);
  const size_t at = link.rfind('@');
  if (at != std::string_view::npos) link.remove_prefix(at + 1);
  return Lowered(link.substr(0, kMaxHeaderValueBytes));
}

// "www.example.co.uk" also counts as "example.co.uk" and "co.uk": the parent names
// catch the next host of the same sender.
void AddDomainTokens(TokenSink& sink, std::string_view prefix, std::string_view host) {
  if (host.empty()) return;
  sink.Add(std::string(prefix) + std::string(host));
  size_t dot = host.find('.');
  for (int parents = 0; dot != std::string_view::npos && parents < 2; ++parents) {
    host.remove_prefix(dot + 1);
    if (host.find('.') == std::string_view::npos) break;
    sink.Add(std::string(prefix) + std::string(host));
    dot = host.find('.');
  }
}

// Relays are counted by network (/16), not by name: a spam network rents many hosts.
void AddRelayTokens(TokenSink& sink, const std::string& received) {
  const std::string_view text = std::string_view(received).substr(0, kMaxHeaderValueBytes * 4);
  for (size_t i = text.find_first_of("[("); i != std::string_view::npos; i = text.find_first_of("[(", i + 1)) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char close = 0;
    const std::string candidate(text.substr(i + 1, 16));
    if (std::sscanf(candidate.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &close) < 4) continue;
    if (a > 255 || b > 255 || a == 127 || a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b < 32)) continue;
    sink.Add("relay-net:" + std::to_string(a) + "." + std::to_string(b));
  }
}

void AddAllTokens(TokenSink& sink, const MessageEvidence& evidence) {
  // Rule verdicts and the message's shape first: they must survive the token cap.
  for (const std::string& indicator : evidence.indicators) sink.Add("rule:" + indicator.substr(0, kMaxHeaderValueBytes));
  for (const std::string& type : evidence.contentTypes) sink.Add("ctype:" + Lowered(std::string_view(type).substr(0, 80)));
  for (const std::string& domain : evidence.senderDomains) AddDomainTokens(sink, "from-domain:", Lowered(domain));
  for (const std::string& received : evidence.receivedHeaders) AddRelayTokens(sink, received);
  AddHeaderTokens(sink, evidence.headerLines);
  sink.AddWords("subject:", evidence.subject);
  for (const std::string& link : evidence.links) AddDomainTokens(sink, "url:", HostOf(link));
  AddMarkupTokens(sink, evidence.rawBody);
  sink.AddWords("", evidence.bodyText);
}

}  // namespace

std::vector<std::string> Tokenize(const MessageEvidence& evidence, const TokenLimits& limits) {
  TokenSink sink(limits);
  AddAllTokens(sink, evidence);
  return sink.TakeTokens();
}

std::vector<uint64_t> TokenHashes(const MessageEvidence& evidence, const TokenLimits& limits) {
  TokenSink sink(limits);
  AddAllTokens(sink, evidence);
  return sink.TakeHashes();
}

}  // namespace korvant
