// Reads one IMAP server response from a byte source: the response line, and with each
// literal ("{n}" at a line's end) its n bytes and the line that continues after them. It
// keeps memory bounded whatever the server sends: lines over the source's limit, literals
// beyond what is kept (read past, the response marked truncated), too many literals, values
// or nested lists end the exchange with an error instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "imap/imap_response.h"

namespace korvant {

// Where the bytes of responses come from (the connection, or a buffer in tests and fuzzing).
class ImapInput {
 public:
  virtual ~ImapInput() = default;
  // One line without its line end; false when it was longer than the limit (then dropped).
  virtual bool ReadLine(std::string& line) = 0;
  // Exactly `count` bytes; the first `keep` of them appended to `out`, the rest read past.
  virtual void ReadBytes(size_t count, std::string& out, size_t keep) = 0;
};

struct ImapReadLimits {
  size_t literalKeep = size_t{1} << 20;  // bytes kept of one literal
  size_t totalKeep = size_t{64} << 20;   // bytes kept of all literals of one response
  size_t maxLiterals = 1000;
  size_t maxValues = 200000;
  size_t maxDepth = 64;
  // Asked before a literal's bytes are read, so a text nobody wants is never held: the response
  // as far as it is read (kind, number, name), the list it is an item of when that list is one
  // of the response's top-level values (a FETCH's attributes, the literal's name last among
  // them), the literal's length and what the limits above would keep. Returns the bytes to keep.
  std::function<size_t(const ImapResponse& soFar, const ImapValue* topList, uint64_t size, size_t keep)> literalKeeper;
};

// Throws EMailProtocolError for a response that is not IMAP, EMailLineTooLong for a line
// over the source's limit, and whatever the source throws.
ImapResponse ReadImapResponse(ImapInput& input, const ImapReadLimits& limits = {});

// An ImapInput over bytes in memory (tests, fuzzing); lines over `maxLine` are refused as
// the connection refuses them. At the end of the bytes it throws EMailConnectionClosed.
class ImapBufferInput : public ImapInput {
 public:
  explicit ImapBufferInput(std::string bytes, size_t maxLine = 65536) : bytes_(std::move(bytes)), maxLine_(maxLine) {}
  bool ReadLine(std::string& line) override;
  void ReadBytes(size_t count, std::string& out, size_t keep) override;
  bool AtEnd() const { return pos_ >= bytes_.size(); }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  size_t maxLine_;
};

}  // namespace korvant
