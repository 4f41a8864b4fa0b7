#include "imap/protocol/framer.hpp"

#include <cstring>
#include <string>

namespace postvale::imapclient::protocol {
namespace {

// The literal announced at the end of a line: `line` runs from the line start
// to just before its CRLF. Returns nullopt when the line does not end in
// "{n}" or "{n+}"; a number beyond `max` reports true in `tooLarge`.
std::optional<std::size_t> announcedLiteral(std::string_view line, std::size_t max,
                                            bool& tooLarge) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  std::size_t end = line.size() - 1;
  if (end > 0 && line[end - 1] == '+') --end;  // LITERAL+ form, not legal from a server
  std::size_t begin = end;
  while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9') --begin;
  if (begin == end || begin == 0 || line[begin - 1] != '{') return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = begin; i < end; ++i) {
    n = n * 10 + static_cast<std::size_t>(line[i] - '0');
    if (n > max) {
      tooLarge = true;
      return std::nullopt;
    }
  }
  return n;
}

}  // namespace

void ResponseFramer::reset() {
  scanned_ = 0;
  lineStart_ = 0;
  textBytes_ = 0;
  literalEnd_ = 0;
}

FrameStatus ResponseFramer::next(std::string_view buffered) {
  for (;;) {
    if (literalEnd_ > scanned_) {
      if (buffered.size() < literalEnd_) {
        // The literal, then at least the CRLF that ends the response.
        return FrameStatus::needMore(literalEnd_ - buffered.size() + 2);
      }
      scanned_ = literalEnd_;
      lineStart_ = scanned_;
    }
    const char* base = buffered.data();
    const void* lf = scanned_ < buffered.size()
                         ? std::memchr(base + scanned_, '\n', buffered.size() - scanned_)
                         : nullptr;
    if (lf == nullptr) {
      scanned_ = buffered.size();
      if (textBytes_ + (scanned_ - lineStart_) > limits_.maxLine) {
        return FrameStatus::failed(
            Error("imap: response line exceeds " + std::to_string(limits_.maxLine) + " bytes"));
      }
      return FrameStatus::needMore(1);
    }
    const std::size_t lfPos = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
    textBytes_ += lfPos + 1 - lineStart_;
    if (textBytes_ > limits_.maxLine) {
      return FrameStatus::failed(
          Error("imap: response line exceeds " + std::to_string(limits_.maxLine) + " bytes"));
    }
    if (lfPos == lineStart_ || base[lfPos - 1] != '\r') {
      return FrameStatus::failed(Error("imap: response line ends in a bare LF"));
    }
    bool tooLarge = false;
    const auto literal = announcedLiteral(buffered.substr(lineStart_, lfPos - 1 - lineStart_),
                                          limits_.maxLiteral, tooLarge);
    if (tooLarge) {
      return FrameStatus::failed(Error("imap: literal larger than " +
                                       std::to_string(limits_.maxLiteral) + " bytes refused"));
    }
    scanned_ = lfPos + 1;
    lineStart_ = scanned_;
    if (!literal) {
      const std::size_t length = scanned_;
      reset();
      return FrameStatus::complete(length);
    }
    literalEnd_ = scanned_ + *literal;
  }
}

}  // namespace postvale::imapclient::protocol
