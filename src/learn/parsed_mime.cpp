#include "learn/parsed_mime.h"

namespace korvant {

std::string_view WithoutEndOfData(std::string_view text) {
  constexpr std::string_view kEndOfData = ".\r\n";
  constexpr std::string_view kEndOfDataLine = "\r\n.\r\n";
  if (text == kEndOfData) return {};
  if (text.ends_with(kEndOfDataLine)) text.remove_suffix(kEndOfData.size());
  return text;
}

ParsedMime::ParsedMime(std::string_view messageText, GMimeParserOptions* options, Parse parse) {
  InitMimeLibrary();
  messageText = WithoutEndOfData(messageText);
  if (messageText.empty()) return;
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(messageText.data(), messageText.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  if (parse == Parse::AsPart) {
    part_.reset(g_mime_parser_construct_part(parser.get(), options));
    if (part_) {
      root_ = part_.get();
      messageHeaders_ = g_mime_object_get_header_list(root_);
      return;
    }
    // Only the message parser passes over a mailbox "From " line before the header; on
    // any other text both give up alike. Read it afresh as a message.
    g_mime_stream_reset(stream.get());
    parser.reset(g_mime_parser_new_with_stream(stream.get()));
  }
  message_.reset(g_mime_parser_construct_message(parser.get(), options));
  if (!message_) return;
  root_ = g_mime_message_get_mime_part(message_.get());
  messageHeaders_ = g_mime_object_get_header_list(GMIME_OBJECT(message_.get()));
}

bool ParsedMime::IsMessageField(GMimeHeader* header) {
  const char* name = g_mime_header_get_name(header);
  return name && g_ascii_strncasecmp(name, "Content-", 8) != 0;
}

GMimeHeader* ParsedMime::MessageHeader(const char* name) const {
  GMimeHeader* found = nullptr;
  ForEachMessageHeader([&](GMimeHeader* header) {
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) found = header;
    return found == nullptr;
  });
  return found;
}

}  // namespace korvant
