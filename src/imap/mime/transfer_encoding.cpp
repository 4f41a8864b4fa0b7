/*
 * Decodes quoted-printable and base64 transfer encodings into raw bytes, with Decoded.ok reporting
 * whether the input was well formed. Quoted-printable is decoded line by line, and each hard line
 * break is kept as written. Base64 takes a four-character fast path and falls back to one
 * character at a time for white space, padding and the tail.
 */
#include "imap/mime/transfer_encoding.hpp"

#include <array>
#include <cstdint>

namespace postvale::imapclient::mime {
namespace {

// Gives -1 for any non-hex character; callers treat a negative value as an error.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Every byte outside the alphabet, "=" and white space included, maps to -1, so one lookup both
// decodes and validates.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}();

}  // namespace

Decoded decodeQuotedPrintable(std::string_view in) {
  Decoded out;
  out.bytes.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t eol = in.find('\n', pos);
    bool hasBreak = eol != std::string_view::npos;
    std::size_t lineEnd = hasBreak ? eol : in.size();
    std::string_view lineBreak = "\n";
    // A CRLF break is kept as CRLF and a bare LF as LF.
    if (hasBreak && lineEnd > pos && in[lineEnd - 1] == '\r') {
      --lineEnd;
      lineBreak = "\r\n";
    }
    // White space at the end of a line was added in transport (RFC 2045).
    while (lineEnd > pos && isBlank(in[lineEnd - 1])) --lineEnd;
    std::string_view line = in.substr(pos, lineEnd - pos);
    // A "=" left at the end after trimming is a soft break, so the line joins the next with no
    // break. Example: "a=3D=\r\nb" gives "a=b".
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);

    std::size_t i = 0;
    while (i < line.size()) {
      std::size_t eq = line.find('=', i);
      if (eq == std::string_view::npos) {
        out.bytes.append(line.substr(i));
        break;
      }
      out.bytes.append(line.substr(i, eq - i));
      // Missing digits at the line end count as -1, so a "=" with fewer than two hex digits after
      // it stops decoding with ok false and the bytes so far.
      int hi = eq + 1 < line.size() ? hexValue(line[eq + 1]) : -1;
      int lo = eq + 2 < line.size() ? hexValue(line[eq + 2]) : -1;
      if (hi < 0 || lo < 0) {
        out.ok = false;
        return out;
      }
      out.bytes.push_back(static_cast<char>(hi * 16 + lo));
      i = eq + 3;
    }
    // The last line, which has no break after it, adds none.
    if (hasBreak && !soft) out.bytes.append(lineBreak);
    pos = hasBreak ? eol + 1 : in.size();
  }
  return out;
}

Decoded decodeBase64(std::string_view in) {
  Decoded out;
  // Written through a pointer into a buffer sized for the worst case: this
  // loop carries every attachment of every message that is opened.
  out.bytes.resize(in.size() / 4 * 3 + 3);
  char* w = out.bytes.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  std::uint32_t acc = 0;
  int held = 0;  // sextets in acc
  bool padded = false;
  while (p < end) {
    // Fast path: four alphabet characters at a sextet boundary decode straight to three bytes.
    // OR-ing the four values is negative when any of them is -1, since -1 sets the sign bit.
    if (held == 0 && end - p >= 4) {
      int a = kBase64Values[p[0]], b = kBase64Values[p[1]];
      int c = kBase64Values[p[2]], d = kBase64Values[p[3]];
      if ((a | b | c | d) >= 0 && !padded) {
        std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                          (std::uint32_t(c) << 6) | std::uint32_t(d);
        *w++ = static_cast<char>(v >> 16);
        *w++ = static_cast<char>(v >> 8);
        *w++ = static_cast<char>(v);
        p += 4;
        continue;
      }
    }
    unsigned char ch = *p++;
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    // Padding is not counted; it only marks that any data character after it is an error.
    if (ch == '=') {
      padded = true;
      continue;
    }
    int v = kBase64Values[ch];
    if (v < 0 || padded) {
      out.ok = false;
      break;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++held == 4) {
      *w++ = static_cast<char>(acc >> 16);
      *w++ = static_cast<char>(acc >> 8);
      *w++ = static_cast<char>(acc);
      acc = 0;
      held = 0;
    }
  }
  if (out.ok) {
    // Leftover sextets: 1 holds only 6 bits, not a whole byte; 2 hold 12 bits, one byte; 3 hold 18
    // bits, two bytes. Example: "QQ==" leaves acc = 16<<6 | 16 = 1040, and 1040 >> 4 = 65, which
    // is "A".
    if (held == 1) {
      out.ok = false;
    } else if (held == 2) {
      *w++ = static_cast<char>(acc >> 4);
    } else if (held == 3) {
      *w++ = static_cast<char>(acc >> 10);
      *w++ = static_cast<char>(acc >> 2);
    }
  }
  // Trims the buffer to what was written, after an error as well.
  out.bytes.resize(static_cast<std::size_t>(w - out.bytes.data()));
  return out;
}

}  // namespace postvale::imapclient::mime
