#include "learn/tokenizer.h"

#include "learn/header_tokens.h"
#include "learn/html_reader.h"
#include "learn/link_hosts.h"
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

void AddBodyTokens(TokenSink& sink, const ReadableMessage& message, const WordLimits& words) {
  auto addWord = [&sink](std::string_view word) { return sink.Add(word); };
  for (const TextPart& part : message.parts) {
    if (sink.Full()) return;
    if (!part.html) {
      ForEachWord(part.text, words, addWord);
      continue;
    }
    const std::string visible = HtmlVisibleText(part.text, [&sink](std::string_view tag) { sink.Add("tag:", tag); });
    ForEachWord(visible, words, addWord);
  }
}

void AddAllTokens(TokenSink& sink, const MessageEvidence& evidence, const TokenLimits& limits) {
  // Rule verdicts and the message's shape first: they must survive the token cap.
  for (const std::string& indicator : evidence.indicators)
    sink.Add("rule:", std::string_view(indicator).substr(0, kMaxIndicatorBytes));
  const ReadableMessage message = evidence.parsed ? ReadMessage(*evidence.parsed, evidence.messageText, limits.reading)
                                                  : ReadMessage(evidence.messageText, limits.reading);
  AddShapeTokens(sink, message);
  AddRelayTokens(sink, message.headers);
  AddHeaderTokens(sink, message.headers, limits.words);
  AddLinkTokens(sink, message, limits.maxLinks);
  AddBodyTokens(sink, message, limits.words);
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
