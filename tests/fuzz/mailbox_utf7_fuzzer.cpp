// Modified UTF-7 both ways, and folder names through the command builder.
// Properties: a name that decodes encodes back to itself; any bytes encode to
// a name that decodes; valid UTF-8 survives the round trip; a command built
// from any name is exactly one frame on the wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imap/protocol/command.hpp"
#include "imap/protocol/framer.hpp"
#include "imap/protocol/utf7.hpp"

namespace proto = postvale::imapclient::protocol;

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2, cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3, cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

void oneFrame(const std::vector<std::string>& segments) {
  std::string stream;
  for (const auto& s : segments) stream += s;
  proto::ResponseFramer framer;
  const auto st = framer.next(stream);
  if (st.kind != proto::FrameStatus::Kind::Complete || st.bytes != stream.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto decoded = proto::decodeMailboxName(input);
  if (decoded.ok()) {
    if (!validUtf8(*decoded)) std::abort();
    if (proto::encodeMailboxName(*decoded) != input) std::abort();
  }

  const std::string encoded = proto::encodeMailboxName(input);
  for (const char c : encoded) {
    if (c < 0x20 || c > 0x7e) std::abort();
  }
  const auto back = proto::decodeMailboxName(encoded);
  if (!back.ok()) std::abort();
  if (validUtf8(input) && *back != input) std::abort();

  for (const bool plus : {false, true}) {
    oneFrame(proto::CommandBuilder("a1", "CREATE").mailbox(input).finish(plus));
    oneFrame(proto::CommandBuilder("a2", "LOGIN").string(input).atom(input).finish(plus));
  }
  return 0;
}
