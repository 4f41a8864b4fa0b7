/*
 * Turns a command and its arguments into the bytes sent to the server, choosing for each argument
 * bare text, a quoted string or a literal so that it cannot break out of its place. Text builds up
 * in text_, and each literal closes a Piece holding that text and the literal's bytes. finish()
 * then joins the pieces into segments, split after every literal announcement unless LITERAL+ is
 * used. formatSeqSet writes message numbers as sorted ranges.
 */
#include "imap/protocol/command.hpp"

#include <algorithm>

#include "imap/protocol/utf7.hpp"

namespace postvale::imapclient::protocol {
namespace {

// Text that cannot go out bare: a line break would end the command early, and
// a final '}' could make the line end look like a literal announcement
// ("{5}\r\n"), after which the server would swallow what follows as data.
bool unsafeBare(std::string_view s) {
  // The explicit length keeps NUL in the searched set; a view built from the bare character
  // literal would end at that NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
         (!s.empty() && s.back() == '}');
}

bool quotable(std::string_view s) {
  if (s.size() > kMaxQuoted) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Quoted strings hold only 7-bit bytes with no NUL or line break; anything else goes out as a
    // literal.
    if (u == 0 || u == '\r' || u == '\n' || u >= 0x80) return false;
  }
  return true;
}

bool isInbox(std::string_view s) {
  constexpr std::string_view kInbox = "INBOX";
  if (s.size() != kInbox.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Only lower case is folded, so "inbox" or "InBox" matches and is sent as the atom INBOX.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != kInbox[i]) return false;
  }
  return true;
}

}  // namespace

CommandBuilder::CommandBuilder(std::string_view tag, std::string_view name) {
  text_.reserve(64);
  text_.append(tag).append(" ").append(name);
}

// The append* helpers write one argument without a leading separator.
void CommandBuilder::appendAtomLike(std::string_view s) {
  if (unsafeBare(s)) {
    appendString(s);
  } else {
    text_.append(s);
  }
}

void CommandBuilder::appendString(std::string_view s) {
  if (!quotable(s)) {
    appendLiteral(s);
    return;
  }
  text_.push_back('"');
  for (const char c : s) {
    if (c == '"' || c == '\\') text_.push_back('\\');
    text_.push_back(c);
  }
  text_.push_back('"');
}

void CommandBuilder::appendLiteral(std::string_view bytes) {
  // text_ is emptied after the move, so later arguments start after this literal.
  pieces_.push_back(Piece{std::move(text_), std::string(bytes)});
  text_.clear();
}

CommandBuilder& CommandBuilder::atom(std::string_view s) {
  text_.push_back(' ');
  appendAtomLike(s);
  return *this;
}

CommandBuilder& CommandBuilder::raw(std::string_view s) {
  text_.push_back(' ');
  appendAtomLike(s);
  return *this;
}

CommandBuilder& CommandBuilder::number(std::uint64_t n) {
  text_.push_back(' ');
  text_.append(std::to_string(n));
  return *this;
}

CommandBuilder& CommandBuilder::string(std::string_view s) {
  text_.push_back(' ');
  appendString(s);
  return *this;
}

CommandBuilder& CommandBuilder::mailbox(std::string_view utf8Name) {
  text_.push_back(' ');
  if (isInbox(utf8Name)) {
    text_.append("INBOX");
  } else {
    appendString(encodeMailboxName(utf8Name));
  }
  return *this;
}

CommandBuilder& CommandBuilder::list(const std::vector<std::string>& atoms) {
  text_.append(" (");
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (i > 0) text_.push_back(' ');
    appendAtomLike(atoms[i]);
  }
  text_.push_back(')');
  return *this;
}

CommandBuilder& CommandBuilder::literal(std::string_view bytes) {
  text_.push_back(' ');
  appendLiteral(bytes);
  return *this;
}

std::vector<std::string> CommandBuilder::finish(bool literalPlus) {
  std::vector<std::string> segments;
  std::string current;
  for (Piece& piece : pieces_) {
    current.append(piece.text);
    current.append("{").append(std::to_string(piece.literal.size()));
    // For a 5-byte literal this gives "{5+}\r\n" with its bytes in the same segment, or "{5}\r\n"
    // closing the segment.
    current.append(literalPlus ? "+}\r\n" : "}\r\n");
    if (literalPlus) {
      current.append(piece.literal);
    } else {
      segments.push_back(std::move(current));
      // The literal's bytes open the next segment, which is sent after the server's continuation.
      current = std::move(piece.literal);
    }
  }
  current.append(text_).append("\r\n");
  segments.push_back(std::move(current));
  pieces_.clear();
  text_.clear();
  return segments;
}

std::string formatSeqSet(std::vector<std::uint32_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  // Without this, {2,2,3} would come out as "2,2:3".
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::string out;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!out.empty()) out.push_back(',');
    out.append(std::to_string(numbers[i]));
    if (j > i) out.append(":").append(std::to_string(numbers[j]));
    i = j + 1;
  }
  return out;
}

}  // namespace postvale::imapclient::protocol
