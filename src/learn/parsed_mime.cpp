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

std::optional<std::string_view> MemoryStreamBytes(GMimeStream* stream) {
  if (G_OBJECT_TYPE(stream) != GMIME_TYPE_STREAM_MEM) return std::nullopt;
  GByteArray* buffer = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (!buffer) return std::nullopt;
  const gint64 size = buffer->len;
  const gint64 end = stream->bound_end == -1 ? size : stream->bound_end;
  if (stream->bound_start < 0 || stream->bound_start > end || end > size) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(buffer->data) + stream->bound_start,
                          static_cast<size_t>(end - stream->bound_start));
}

namespace {
// The encodings GMime's data wrapper puts a decoding filter in for; any other content it
// writes out as its stream holds it.
bool WrapperDecodes(GMimeContentEncoding encoding) {
  return encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
         encoding == GMIME_CONTENT_ENCODING_UUENCODE;
}
}  // namespace

std::string DecodedPartContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  // Content that needs no decoding is copied once from the parse's buffer instead of being
  // written into a memory stream of its own and copied out of that.
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (stream && !WrapperDecodes(g_mime_data_wrapper_get_encoding(content)))
    if (std::optional<std::string_view> bytes = MemoryStreamBytes(stream)) return std::string(*bytes);
  GPtr<GMimeStream> decoded(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, decoded.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded.get()));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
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
