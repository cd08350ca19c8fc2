#include "learn/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "learn/header_tokens.h"
#include "learn/html_reader.h"
#include "learn/link_hosts.h"
#include "learn/list_footer.h"
#include "learn/token_sink.h"

namespace korvant {

namespace {

constexpr size_t kMaxIndicatorBytes = 200;

void AddShapeTokens(TokenSink& sink, const ReadableMessage& message) {
  for (const std::string& type : message.contentTypes) sink.Add("ctype:", type);
  for (const std::string& charset : message.charsets) sink.Add("charset:", charset);
}

void AddLinkTokens(TokenSink& sink, const ReadableMessage& message, size_t maxLinks) {
  size_t links = 0;
  for (const TextPart& part : message.parts) {
    ForEachLinkHost(part.text, [&](std::string_view host) {
      if (++links > maxLinks || !sink.Add("url:", host)) return false;
      const std::string registrable = RegistrableDomain(host);
      return registrable.empty() || registrable == host || sink.Add("url:", registrable);
    });
  }
}

// The element names a message's HTML has handed to the sink. A page names the same few
// elements hundreds of times, and a "tag:" token given again changes nothing (it is there,
// or the sink was full then and still is), so a name found here is not built, hashed and
// looked up again. One slot a name, chosen by its bytes; a name that meets another in its
// slot is only added again.
class SeenTags {
 public:
  // True when the name was seen; it is remembered otherwise.
  bool Seen(std::string_view name) {
    if (name.empty() || name.size() > 2 * sizeof(uint64_t)) return false;
    Slot key{Packed(name.substr(0, sizeof(uint64_t))), Packed(name.substr(std::min(name.size(), sizeof(uint64_t)))),
             name.size()};
    Slot& slot = slots_[((key.head * 0x9E3779B97F4A7C15ull) ^ key.tail) % kSlots];
    if (slot.head == key.head && slot.tail == key.tail && slot.size == key.size) return true;
    slot = key;
    return false;
  }

 private:
  struct Slot {
    uint64_t head = 0;
    uint64_t tail = 0;
    size_t size = 0;  // 0: free
  };
  static constexpr size_t kSlots = 64;

  static uint64_t Packed(std::string_view bytes) {
    uint64_t packed = 0;
    for (size_t i = 0; i < bytes.size(); ++i) packed |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return packed;
  }

  std::array<Slot, kSlots> slots_{};
};

// Each word, and with wordPairs each word joined to the one before it ("pair:free cash").
void AddBodyTokens(TokenSink& sink, const ReadableMessage& message, const TokenLimits& limits) {
  std::string previous;
  std::string pair;
  auto addWord = [&](std::string_view word) {
    if (!sink.Add(word)) return false;
    if (!limits.wordPairs) return true;
    if (!previous.empty()) {
      pair.assign(previous).append(" ").append(word);
      if (!sink.Add("pair:", pair)) return false;
    }
    previous.assign(word);
    return true;
  };
  SeenTags seenTags;
  for (const TextPart& part : message.parts) {
    if (sink.Full()) return;
    previous.clear();
    if (!part.html) {
      ForEachWord(part.text, limits.words, addWord);
      continue;
    }
    const std::string visible = HtmlVisibleText(part.text, [&](std::string_view tag) {
      if (!seenTags.Seen(tag)) sink.Add("tag:", tag);
    });
    ForEachWord(visible, limits.words, addWord);
  }
}

// A list's footer stands under its spam as under its ham: it would teach "list = ham".
void DropListFooters(ReadableMessage& message) {
  const MailingList list = MailingListOf(message.headers);
  for (TextPart& part : message.parts)
    if (!part.html) part.text.resize(WithoutListFooter(part.text, list).size());
}

// A guess from the length alone: the corpus messages above 8 KB give one distinct token
// for every 21 to 106 bytes (a tenth of them below, a tenth above; 61 the median). A guess
// too high only costs clearing room (at most the cap's), one too low a doubling or two; a
// short message's guess lies under the sink's first table anyway.
size_t ExpectedTokens(size_t messageBytes) { return messageBytes / 64; }

TokenSource SourceOf(const MessageEvidence& evidence) {
  return {evidence.messageText, evidence.indicators, evidence.parsed.get()};
}

void AddAllTokens(TokenSink& sink, const TokenSource& source, const TokenLimits& limits) {
  // Rule verdicts and the message's shape first: they must survive the token cap.
  for (const std::string& indicator : source.indicators)
    sink.Add("rule:", std::string_view(indicator).substr(0, kMaxIndicatorBytes));
  ReadableMessage message = source.parsed ? ReadMessage(*source.parsed, source.messageText, limits.reading)
                                          : ReadMessage(source.messageText, limits.reading);
  if (!limits.keepListFooters) DropListFooters(message);
  AddShapeTokens(sink, message);
  AddRelayTokens(sink, message.headers);
  AddHeaderTokens(sink, message.headers, limits.words);
  AddLinkTokens(sink, message, limits.maxLinks);
  AddBodyTokens(sink, message, limits);
}

}  // namespace

std::vector<std::string> Tokenize(const MessageEvidence& evidence, const TokenLimits& limits) {
  TokenSink sink(limits.maxTokens);
  AddAllTokens(sink, SourceOf(evidence), limits);
  return sink.TakeTokens();
}

std::vector<uint64_t> TokenHashes(const MessageEvidence& evidence, const TokenLimits& limits) {
  return TokenHashes(SourceOf(evidence), limits);
}

std::vector<uint64_t> TokenHashes(const TokenSource& source, const TokenLimits& limits) {
  TokenSink sink(limits.maxTokens, /*keepText=*/false, ExpectedTokens(source.messageText.size()));
  AddAllTokens(sink, source, limits);
  return sink.TakeHashes();
}

}  // namespace korvant
