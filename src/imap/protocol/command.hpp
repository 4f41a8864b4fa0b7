// Building IMAP commands. Every argument is encoded so that it cannot break
// out of its place in the command: no caller text ever puts a CR or LF into
// the command line outside a literal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace postvale::imapclient::protocol {

// Strings longer than this go out as literals even when they could be quoted.
inline constexpr std::size_t kMaxQuoted = 1024;

class CommandBuilder {
 public:
  // "a1 UID FETCH": `name` may hold several words.
  CommandBuilder(std::string_view tag, std::string_view name);

  // Each call appends one argument, preceded by a space.
  // An atom as given ("\\Seen", "UID", "1:*"). A text holding CR, LF or NUL,
  // or ending in '}' (which could pass for a literal announcement), is not
  // sent bare: it goes out as a string instead, which the server will refuse
  // where an atom belongs, but it cannot inject a command.
  CommandBuilder& atom(std::string_view s);
  CommandBuilder& number(std::uint64_t n);
  // A quoted string with \" and \\ escaped; a literal when the text holds
  // CR, LF, NUL or an 8-bit byte, or is longer than kMaxQuoted.
  CommandBuilder& string(std::string_view s);
  // A folder name given in UTF-8: modified UTF-7, and any case variant of
  // INBOX as the atom INBOX.
  CommandBuilder& mailbox(std::string_view utf8Name);
  // Pre-formatted syntax: "(FLAGS UID)", "1:3,7", "BODY.PEEK[]". Same
  // safety rule as atom().
  CommandBuilder& raw(std::string_view s);
  // "(a b c)"; each element as atom().
  CommandBuilder& list(const std::vector<std::string>& atoms);
  // Always a literal (message data of APPEND).
  CommandBuilder& literal(std::string_view bytes);

  // The bytes to send. With literalPlus every literal is announced "{n+}"
  // and the whole command is one segment. Without it, every segment but the
  // last ends with a "{n}\r\n" announcement and the next segment starts with
  // that literal's bytes: the sender waits for a "+" continuation before
  // each segment after the first. The last segment ends with CRLF.
  // finish() moves the built text out; the builder is empty afterwards.
  std::vector<std::string> finish(bool literalPlus);

 private:
  void appendAtomLike(std::string_view s);
  void appendString(std::string_view s);
  void appendLiteral(std::string_view bytes);

  struct Piece {
    std::string text;     // command text before the literal
    std::string literal;  // the literal's bytes
  };
  std::vector<Piece> pieces_;  // finished pieces, each followed by a literal
  std::string text_;           // text after the last literal
};

// Sequence set of the given numbers, sorted ascending, duplicates removed,
// runs written as ranges: {9, 1, 2, 3, 7, 10} -> "1:3,7,9:10". "" for none.
std::string formatSeqSet(std::vector<std::uint32_t> numbers);

}  // namespace postvale::imapclient::protocol
