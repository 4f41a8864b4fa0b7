/*
 * Converts IMAP mailbox names between UTF-8 and modified UTF-7. Encoding reads UTF-8 code points
 * with nextCodePoint and copies printable ASCII as itself, writing '&' as "&-". Every other code
 * point becomes one or two UTF-16 units, which Base64Writer packs into a "&...-" run. Decoding
 * reverses this and returns an error for several forms the encoder never writes: bytes outside
 * printable ASCII, two runs back to back, printable characters or lone surrogates inside a run,
 * and padding that is not canonical.
 */
#include "imap/protocol/utf7.hpp"

#include <cstdint>

namespace postvale::imapclient::protocol {
namespace {

// Modified base64 alphabet, indexed by a 6-bit value; ',' takes the place of '/' at index 63, and
// there is no '=' padding character.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Inverse of kAlphabet. It returns -1 for every other byte, including the '-' that ends a run, so
// the caller checks for '-' before calling it.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Only 0x20 through 0x7e are written as themselves; control characters, DEL and everything above
// go into a base64 run. '&' is direct too, but callers escape it.
bool isDirect(std::uint32_t c) {
  return c >= 0x20 && c <= 0x7e;
}

// Decodes one code point at s[i], advancing i; an invalid sequence yields
// U+FFFD and consumes one byte.
std::uint32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  // Lead bytes 0xc0, 0xc1 and those above 0xf4 are rejected here because they can only begin
  // overlong or out-of-range sequences.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xfffd;
  }
  // A sequence cut off at the end gives U+FFFD for its lead byte alone. Each byte left after it is
  // then decoded on its own, so it gives its own U+FFFD.
  if (i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects overlong forms (E0 80 80 yields 0, below min 0x800), values above U+10FFFF that an F4
  // lead can reach, and surrogate values, which UTF-8 may not carry.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  // Only a complete, valid sequence moves past all of its bytes; every failure moves one byte, so
  // decoding picks up again at the next byte.
  i += len;
  return cp;
}

// Expects a scalar value no greater than 0x10FFFF, which both callers supply; anything at or above
// 0x10000 takes the four-byte form.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Accumulates UTF-16 code units and writes them as modified base64.
class Base64Writer {
 public:
  explicit Base64Writer(std::string& out) : out_(out) {}
  // At most 5 leftover bits plus 16 new ones sit in bits_, and higher bits shift out unused. Three
  // units give 2, 3 and 3 characters, with 4, 2 and then 0 bits left over.
  void unit(std::uint16_t u) {
    bits_ = (bits_ << 16) | u;
    nbits_ += 16;
    while (nbits_ >= 6) {
      nbits_ -= 6;
      out_.push_back(kAlphabet[(bits_ >> nbits_) & 0x3f]);
    }
  }
  // Pads the last partial group with zero bits on the right, which is the only padding the decoder
  // accepts. The reset lets the next run start with no leftover bits.
  void flush() {
    if (nbits_ > 0) out_.push_back(kAlphabet[(bits_ << (6 - nbits_)) & 0x3f]);
    bits_ = 0;
    nbits_ = 0;
  }

 private:
  std::string& out_;
  std::uint32_t bits_ = 0;
  int nbits_ = 0;
};

Error invalid(const char* why) {
  return Error(std::string("imap: invalid modified UTF-7 mailbox name: ") + why);
}

}  // namespace

std::string encodeMailboxName(std::string_view utf8) {
  std::string out;
  // Only a size hint; a name made mostly of non-ASCII characters can grow past it.
  out.reserve(utf8.size() + utf8.size() / 2);
  Base64Writer b64(out);
  bool shifted = false;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::uint32_t cp = nextCodePoint(utf8, i);
    if (isDirect(cp)) {
      // A direct character closes any open run with its padding and '-'. "é&" encodes as
      // "&AOk-&-": unit 0x00E9 splits into 000000, 001110, and 1001 padded to 100100.
      if (shifted) {
        b64.flush();
        out.push_back('-');
        shifted = false;
      }
      out.push_back(static_cast<char>(cp));
      // Writing "&-" keeps a literal ampersand from being read as the start of a run.
      if (cp == '&') out.push_back('-');
      continue;
    }
    if (!shifted) {
      out.push_back('&');
      shifted = true;
    }
    // Code points above U+FFFF become a surrogate pair. U+1F600 gives v = 0xF600, high 0xD83D and
    // low 0xDE00.
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      b64.unit(static_cast<std::uint16_t>(0xd800 | (v >> 10)));
      b64.unit(static_cast<std::uint16_t>(0xdc00 | (v & 0x3ff)));
    } else {
      b64.unit(static_cast<std::uint16_t>(cp));
    }
  }
  // A name that ends in a non-direct character still needs its run padded and closed.
  if (shifted) {
    b64.flush();
    out.push_back('-');
  }
  return out;
}

Result<std::string> decodeMailboxName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool afterShift = false;  // the previous byte closed a base64 run
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Outside a run only printable ASCII is accepted, so raw UTF-8 or control bytes are errors.
    if (c != '&') {
      if (!isDirect(c)) return invalid("byte outside printable ASCII");
      out.push_back(static_cast<char>(c));
      ++i;
      afterShift = false;
      continue;
    }
    ++i;
    // "&-" is the escaped ampersand and does not count as a run, so it clears afterShift.
    if (i < name.size() && name[i] == '-') {
      out.push_back('&');
      ++i;
      afterShift = false;
      continue;
    }
    // The encoder writes one run for consecutive non-direct characters.
    if (afterShift) return invalid("adjacent encoded runs");
    // Per-run state: pending bits (fewer than 16 after each unit), a count of base64 characters
    // for the length check, and a high surrogate waiting for its low half.
    std::uint32_t bits = 0;
    int nbits = 0;
    std::size_t chars = 0;
    std::uint32_t highSurrogate = 0;
    std::size_t units = 0;
    for (;; ++i) {
      if (i == name.size()) return invalid("unterminated encoded run");
      const auto d = static_cast<unsigned char>(name[i]);
      if (d == '-') break;
      const int v = base64Value(d);
      if (v < 0) return invalid("bad base64 character");
      ++chars;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      // Every 16 bits gathered make one UTF-16 unit. Masking then keeps only the leftover bits, so
      // bits never holds more than 21.
      if (nbits < 16) continue;
      nbits -= 16;
      const auto unit = static_cast<std::uint16_t>(bits >> nbits);
      bits &= (1u << nbits) - 1;
      ++units;
      if (highSurrogate != 0) {
        if (unit < 0xdc00 || unit > 0xdfff) return invalid("unpaired surrogate");
        // Joins the pair. 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // U+1F600.
        appendUtf8(out, 0x10000 + ((highSurrogate - 0xd800) << 10) + (unit - 0xdc00));
        highSurrogate = 0;
      } else if (unit >= 0xd800 && unit <= 0xdbff) {
        highSurrogate = unit;
      } else if (unit >= 0xdc00 && unit <= 0xdfff) {
        return invalid("unpaired surrogate");
      } else if (isDirect(unit)) {
        // A printable character must appear as itself, or re-encoding would produce different
        // bytes.
        return invalid("printable character encoded");
      } else {
        appendUtf8(out, unit);
      }
    }
    ++i;  // the closing '-'
    if (units == 0) return invalid("empty encoded run");
    if (highSurrogate != 0) return invalid("unpaired surrogate");
    // Canonical padding: fewer than 6 leftover bits, all zero.
    if (nbits >= 6 || bits != 0 || chars != (units * 16 + 5) / 6) {
      return invalid("bad base64 padding");
    }
    // Set only after a real run, so a run that starts right after this '-' is rejected.
    afterShift = true;
  }
  return out;
}

}  // namespace postvale::imapclient::protocol
