// Arbitrary server bytes through the framer and the parser. The first byte
// picks the read size and the budgets; the stream is framed twice, in those
// reads and all at once, and both must cut the same responses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imap/protocol/framer.hpp"
#include "imap/protocol/parser.hpp"

namespace proto = postvale::imapclient::protocol;

namespace {

struct Outcome {
  std::vector<std::size_t> lengths;
  std::string error;
};

Outcome frame(std::string_view stream, std::size_t chunk, proto::FramerLimits limits) {
  Outcome out;
  proto::ResponseFramer framer(limits);
  std::size_t start = 0;
  std::size_t received = 0;
  while (received < stream.size()) {
    received = std::min(stream.size(), received + chunk);
    for (;;) {
      const auto st = framer.next(stream.substr(start, received - start));
      if (st.kind == proto::FrameStatus::Kind::Error) {
        out.error = st.error->text();
        return out;
      }
      if (st.kind == proto::FrameStatus::Kind::NeedMore) {
        if (st.bytes == 0) std::abort();
        break;
      }
      const std::string_view f = stream.substr(start, st.bytes);
      if (st.bytes < 2 || st.bytes > received - start || f.substr(f.size() - 2) != "\r\n") {
        std::abort();
      }
      out.lengths.push_back(st.bytes);
      (void)proto::parseResponse(f);
      start += st.bytes;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  proto::FramerLimits limits;
  if (control & 0x80) limits = {64, 128};  // small budgets reach the refusals
  const std::size_t chunk = (control & 0x7f) + 1;
  const Outcome piecewise = frame(stream, chunk, limits);
  const Outcome whole = frame(stream, stream.size() + 1, limits);
  if (piecewise.lengths != whole.lengths || piecewise.error != whole.error) std::abort();
  return 0;
}
