// Incremental framing of IMAP server responses. A response is one line, or
// several lines joined by literals ("{n}\r\n" followed by n raw bytes), and
// only its end tells where the next one starts; the framer finds that end
// without copying or parsing anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <string_view>

#include "common/error.hpp"

namespace postvale::imapclient::protocol {

// A literal announced larger than this is refused before anyone reserves
// memory for it.
inline constexpr std::size_t kMaxLiteral = std::size_t{256} << 20;
// The text of one response outside its literals may not exceed this; a peer
// that sends no CRLF within it is refused rather than buffered forever.
inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;

struct FramerLimits {
  std::size_t maxLiteral = kMaxLiteral;
  std::size_t maxLine = kMaxLine;
};

struct FrameStatus {
  enum class Kind { NeedMore, Complete, Error };
  Kind kind = Kind::NeedMore;
  // NeedMore: the response cannot end before this many more bytes arrive
  // (at least 1; the rest of a declared literal plus its CRLF and so on).
  // Complete: the length of the whole response, from the first byte of the
  // buffer through its final CRLF, literals included.
  std::size_t bytes = 0;
  std::optional<Error> error;  // Error only

  static FrameStatus needMore(std::size_t n) { return {Kind::NeedMore, n, std::nullopt}; }
  static FrameStatus complete(std::size_t n) { return {Kind::Complete, n, std::nullopt}; }
  static FrameStatus failed(Error e) { return {Kind::Error, 0, std::move(e)}; }
};

// Usage: the connection keeps the bytes read from the socket in a buffer and
// calls next() with a view that begins at the first byte of the response not
// yet framed and ends at the last byte received. The view may grow between
// calls but its start must not move until next() answers Complete. After
// Complete(n) the framer has already reset itself: the caller hands the n
// bytes to the parser, advances its start by n (erasing them or keeping an
// offset) and calls next() again for the following response. Bytes are
// scanned once: the framer remembers how far it got and where a literal ends.
// After Error the connection is beyond repair; reset() is only for reuse.
class ResponseFramer {
 public:
  ResponseFramer() = default;
  explicit ResponseFramer(FramerLimits limits) : limits_(limits) {}

  FrameStatus next(std::string_view buffered);
  void reset();

 private:
  FramerLimits limits_;
  std::size_t scanned_ = 0;     // bytes of the current response already scanned
  std::size_t lineStart_ = 0;   // start of the line being scanned
  std::size_t textBytes_ = 0;   // line bytes (not literal bytes) of finished lines
  std::size_t literalEnd_ = 0;  // while > scanned_: end of the literal being skipped
};

}  // namespace postvale::imapclient::protocol
