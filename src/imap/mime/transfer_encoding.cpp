#include "imap/mime/transfer_encoding.hpp"

#include <array>
#include <cstdint>

namespace postvale::imapclient::mime {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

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
    if (hasBreak && lineEnd > pos && in[lineEnd - 1] == '\r') {
      --lineEnd;
      lineBreak = "\r\n";
    }
    // White space at the end of a line was added in transport (RFC 2045).
    while (lineEnd > pos && isBlank(in[lineEnd - 1])) --lineEnd;
    std::string_view line = in.substr(pos, lineEnd - pos);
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
      int hi = eq + 1 < line.size() ? hexValue(line[eq + 1]) : -1;
      int lo = eq + 2 < line.size() ? hexValue(line[eq + 2]) : -1;
      if (hi < 0 || lo < 0) {
        out.ok = false;
        return out;
      }
      out.bytes.push_back(static_cast<char>(hi * 16 + lo));
      i = eq + 3;
    }
    if (hasBreak && !soft) out.bytes.append(lineBreak);
    pos = hasBreak ? eol + 1 : in.size();
  }
  return out;
}

Decoded decodeBase64(std::string_view in) {
  Decoded out;
  out.bytes.reserve(in.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int held = 0;  // sextets in acc
  bool padded = false;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    int v = kBase64Values[static_cast<unsigned char>(c)];
    if (v < 0 || padded) {
      out.ok = false;
      return out;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++held == 4) {
      out.bytes.push_back(static_cast<char>(acc >> 16));
      out.bytes.push_back(static_cast<char>(acc >> 8));
      out.bytes.push_back(static_cast<char>(acc));
      acc = 0;
      held = 0;
    }
  }
  switch (held) {
    case 1:
      out.ok = false;
      break;
    case 2:
      out.bytes.push_back(static_cast<char>(acc >> 4));
      break;
    case 3:
      out.bytes.push_back(static_cast<char>(acc >> 10));
      out.bytes.push_back(static_cast<char>(acc >> 2));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace postvale::imapclient::mime
