#include "learn/tokenizer.h"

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
  for (const TextPart& part : message.parts) {
    if (sink.Full()) return;
    previous.clear();
    if (!part.html) {
      ForEachWord(part.text, limits.words, addWord);
      continue;
    }
    const std::string visible = HtmlVisibleText(part.text, [&sink](std::string_view tag) { sink.Add("tag:", tag); });
    ForEachWord(visible, limits.words, addWord);
  }
}

// A list's footer stands under its spam as under its ham: it would teach "list = ham".
void DropListFooters(ReadableMessage& message) {
  const MailingList list = MailingListOf(message.headers);
  for (TextPart& part : message.parts)
    if (!part.html) part.text.resize(WithoutListFooter(part.text, list).size());
}

void AddAllTokens(TokenSink& sink, const MessageEvidence& evidence, const TokenLimits& limits) {
  // Rule verdicts and the message's shape first: they must survive the token cap.
  for (const std::string& indicator : evidence.indicators)
    sink.Add("rule:", std::string_view(indicator).substr(0, kMaxIndicatorBytes));
  ReadableMessage message = evidence.parsed ? ReadMessage(*evidence.parsed, evidence.messageText, limits.reading)
                                            : ReadMessage(evidence.messageText, limits.reading);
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
  AddAllTokens(sink, evidence, limits);
  return sink.TakeTokens();
}

std::vector<uint64_t> TokenHashes(const MessageEvidence& evidence, const TokenLimits& limits) {
  TokenSink sink(limits.maxTokens, /*keepText=*/false);
  AddAllTokens(sink, evidence, limits);
  return sink.TakeHashes();
}

}  // namespace korvant
