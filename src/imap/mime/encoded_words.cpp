/*
 * Decodes RFC 2047 encoded words in a header text into UTF-8. split cuts the text into plain
 * pieces and encoded words, with parseWord transfer-decoding each word's B or Q text into bytes.
 * convertWords then converts those bytes to UTF-8, joining neighbouring words of one charset
 * first. decodeHeaderText concatenates decoded words and plain text as written, drops white space
 * between decoded words, and passes the result through safeString.
 */
#include "imap/mime/encoded_words.hpp"

#include <optional>
#include <vector>

#include "imap/mime/charset.hpp"
#include "imap/mime/transfer_encoding.hpp"

namespace postvale::imapclient::mime {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// A piece of the header text: plain text, or an encoded word with its
// transfer-decoded bytes (nullopt when the encoding was broken).
struct Piece {
  std::string_view text;  // as written
  bool word = false;
  // The sender's charset name with any RFC 2231 language suffix cut off, in its original case.
  std::string_view charset;
  std::optional<std::string> bytes;
  // nullopt when the word was not converted; an empty string for a word whose bytes went into the
  // first word of a joined run.
  std::optional<std::string> decoded;  // UTF-8, once converted
};

// In Q encoding "_" is a space and "=XY" is one byte, passed through the quoted-printable decoder.
// A "=" with fewer than two characters after it makes the whole word undecodable.
std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      Decoded d = decodeQuotedPrintable(text.substr(i, 3));
      if (!d.ok) return std::nullopt;
      out += d.bytes;
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Parses "=?charset?enc?text?=" at the start of `s`; returns its length, or 0.
std::size_t parseWord(std::string_view s, Piece& piece) {
  if (s.size() < 8 || s[0] != '=' || s[1] != '?') return 0;
  std::size_t q1 = s.find('?', 2);
  // q1 is the "?" that ends the charset. An empty charset, or no "?" right after the one-letter
  // encoding, means this is not a word.
  if (q1 == std::string_view::npos || q1 == 2 || q1 + 3 > s.size() || s[q1 + 2] != '?') return 0;
  std::string_view charset = s.substr(2, q1 - 2);
  char enc = s[q1 + 1];
  std::size_t textStart = q1 + 3;
  // The first "?=" after the encoding ends the word. Encoded text may hold no "?" or white space,
  // so a candidate containing either is rejected rather than read past.
  std::size_t end = s.find("?=", textStart);
  if (end == std::string_view::npos) return 0;
  std::string_view text = s.substr(textStart, end - textStart);
  for (char c : charset) {
    if (isSpace(c)) return 0;
  }
  for (char c : text) {
    if (isSpace(c) || c == '?') return 0;
  }
  // RFC 2231 allows a language after the charset: "utf-8*en".
  charset = charset.substr(0, charset.find('*'));
  piece.text = s.substr(0, end + 2);
  piece.word = true;
  piece.charset = charset;
  // A bad B or Q payload still makes a word of full length, with bytes left nullopt, so its raw
  // text is kept. An unknown encoding letter returns 0, and the text counts as plain.
  if (enc == 'B' || enc == 'b') {
    Decoded d = decodeBase64(text);
    if (d.ok) piece.bytes = std::move(d.bytes);
  } else if (enc == 'Q' || enc == 'q') {
    piece.bytes = decodeQ(text);
  } else {
    return 0;
  }
  return end + 2;
}

Piece plain(std::string_view text) {
  Piece p;
  p.text = text;
  return p;
}

// Where "=?" does not start a valid word, the search moves one character on. Those characters stay
// in the plain text that the next word, or the end, closes off.
std::vector<Piece> split(std::string_view raw) {
  std::vector<Piece> pieces;
  std::size_t textStart = 0;
  std::size_t i = 0;
  while ((i = raw.find("=?", i)) != std::string_view::npos) {
    Piece word;
    std::size_t n = parseWord(raw.substr(i), word);
    if (n == 0) {
      ++i;
      continue;
    }
    if (i > textStart) pieces.push_back(plain(raw.substr(textStart, i - textStart)));
    pieces.push_back(std::move(word));
    i += n;
    textStart = i;
  }
  if (textStart < raw.size()) pieces.push_back(plain(raw.substr(textStart)));
  return pieces;
}

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

// Converts the decodable words. Neighbouring words of one charset are
// converted together first, since senders split multi-byte characters across
// words; words that do not convert that way are tried one by one.
void convertWords(std::vector<Piece>& pieces) {
  std::size_t i = 0;
  while (i < pieces.size()) {
    if (!pieces[i].word || !pieces[i].bytes) {
      ++i;
      continue;
    }
    // run holds word indices. One white-space-only plain piece may sit between two words, but
    // other text, a broken word or another charset ends the run. j ends one past the last word
    // taken.
    std::vector<std::size_t> run{i};
    std::size_t j = i + 1;
    while (j < pieces.size()) {
      std::size_t next = j;
      if (!pieces[next].word && onlySpace(pieces[next].text)) ++next;
      if (next >= pieces.size() || !pieces[next].word || !pieces[next].bytes ||
          !equalsIgnoreCase(pieces[next].charset, pieces[i].charset)) {
        break;
      }
      run.push_back(next);
      j = next + 1;
    }
    std::string joined;
    for (std::size_t k : run) joined += *pieces[k].bytes;
    // The joined bytes convert as one text, so a multi-byte character split across two words is
    // whole again.
    std::optional<std::string> converted = convertCharset(joined, pieces[i].charset);
    if (converted) {
      pieces[run.front()].decoded = std::move(converted);
      // Later words get an empty string rather than nullopt, so they count as decoded and the
      // space before them is still dropped.
      for (std::size_t k = 1; k < run.size(); ++k) pieces[run[k]].decoded = std::string();
    } else if (run.size() > 1) {
      for (std::size_t k : run)
        pieces[k].decoded = convertCharset(*pieces[k].bytes, pieces[i].charset);
    }
    i = j;
  }
}

}  // namespace

std::string decodeHeaderText(std::string_view raw) {
  // Text without "=?" can hold no words, so it only needs repair.
  if (raw.find("=?") == std::string_view::npos) return safeString(raw);
  std::vector<Piece> pieces = split(raw);
  convertWords(pieces);
  auto decodedWord = [&](std::size_t k) {
    return k < pieces.size() && pieces[k].word && pieces[k].decoded.has_value();
  };
  std::string out;
  out.reserve(raw.size());
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    if (decodedWord(k)) {
      out += *p.decoded;
    } else if (!p.word && k > 0 && decodedWord(k - 1) && decodedWord(k + 1) && onlySpace(p.text)) {
      continue;  // white space between two encoded words is not part of the text
    } else {
      out += p.text;
    }
  }
  // Plain pieces and undecoded words are copied as received and may hold invalid UTF-8, which
  // safeString removes.
  return safeString(out);
}

}  // namespace postvale::imapclient::mime
