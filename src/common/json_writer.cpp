/*
 * Serialises JSON into a string the caller owns. appendString copies runs of plain bytes with one
 * append each and escapes the bytes between them. Writer places commas using a stack with one flag
 * per open container, plus a flag for a pending key. Callers must pair each begin with its end and
 * follow each key with exactly one value; Writer does not check either.
 */
#include "common/json_writer.hpp"

#include <charconv>

namespace postvale::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 if invalid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0, C1 and F5 to FF are rejected outright. The narrowed second-byte ranges below
  // exclude overlong forms and, for F4, values above U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // start of the pending run copied verbatim
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Printable ASCII stays in the verbatim run; controls, the quote, the backslash and the
      // HTML-sensitive <, > and & end it.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          appendEscape(out, c);
      }
      start = ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      // The low bit of the third byte picks the code point: A8 gives 0x2028 and A9 gives 0x2029.
      appendEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      start = i += 3;
      continue;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

// Right after a key the colon already separates key and value, so no comma is written. Otherwise a
// comma goes before every element of the open container except the first. At top level nothing is
// added.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_ += ',';
    hasElement_.back() = true;
  }
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  hasElement_.push_back(false);
}

void Writer::endObject() {
  hasElement_.pop_back();
  out_ += '}';
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  hasElement_.push_back(false);
}

void Writer::endArray() {
  hasElement_.pop_back();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendString(out_, k);
  out_ += ':';
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::number(std::int64_t n) {
  beforeValue();
  char buf[24];
  // 24 bytes hold any 64-bit integer in decimal (at most 20 digits plus a sign), so to_chars
  // always fits.
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::number(std::uint64_t n) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::raw(std::string_view json) {
  beforeValue();
  out_ += json;
}

}  // namespace postvale::json
