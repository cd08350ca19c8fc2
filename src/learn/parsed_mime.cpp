#include "learn/parsed_mime.h"

namespace korvant {

std::string_view WithoutEndOfData(std::string_view text) {
  constexpr std::string_view kEndOfData = ".\r\n";
  constexpr std::string_view kEndOfDataLine = "\r\n.\r\n";
  if (text == kEndOfData) return {};
  if (text.ends_with(kEndOfDataLine)) text.remove_suffix(kEndOfData.size());
  return text;
}

ParsedMime::ParsedMime(std::string_view messageText, GMimeParserOptions* options) {
  InitMimeLibrary();
  messageText = WithoutEndOfData(messageText);
  if (messageText.empty()) return;
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(messageText.data(), messageText.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  message_.reset(g_mime_parser_construct_message(parser.get(), options));
}

}  // namespace korvant
