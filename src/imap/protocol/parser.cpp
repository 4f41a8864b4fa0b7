/*
 * Parses one framed IMAP response into a Response by recursive descent over a byte range.
 * parseResponse builds a Parser over the frame, and response() looks at the first byte to choose
 * continuation, untagged or tagged handling. untagged() picks a data kind from a leading number or
 * keyword and calls the matching reader. Most readers end with finish(), which requires the final
 * CRLF to be the frame's last bytes, but unknown untagged responses return early and leave data as
 * std::monostate. All readers share the cursor p_ and report problems through fail(), which keeps
 * the first message and its byte offset for error().
 */
#include "imap/protocol/parser.hpp"

#include <array>

namespace postvale::imapclient::protocol {
namespace {

// Bytes that end a bare token (atom, number, NIL, flag, tag).
constexpr std::array<bool, 256> makeTokenStops(bool bracket) {
  // Control bytes, space, parentheses, double quote and DEL end a token; bytes 0x80 and above do
  // not, so raw 8-bit atoms are read whole.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[' '] = t['('] = t[')'] = t['"'] = t[0x7f] = true;
  if (bracket) t['['] = t[']'] = true;
  return t;
}
constexpr auto kTokenStop = makeTokenStops(false);
// Stopping at brackets lets "BODY[1]" yield the name "BODY" and leave '[' for the section code,
// and "OK[ALERT]" yield "OK".
constexpr auto kNameStop = makeTokenStops(true);  // FETCH item names, code names

// Bytes that need attention inside a quoted string.
constexpr std::array<bool, 256> makeQuotedSpecials() {
  std::array<bool, 256> t{};
  // Flagging NUL, CR and LF makes the fast path fall through to the slow loop, which reports them
  // as errors.
  t['"'] = t['\\'] = t['\0'] = t['\r'] = t['\n'] = true;
  return t;
}
constexpr auto kQuotedSpecial = makeQuotedSpecials();

char upper(char c) {
  // ASCII letters only; every other byte, including 8-bit ones, is returned unchanged.
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Case-insensitive equality with an upper-case keyword.
bool is(std::string_view s, std::string_view keyword) {
  // Only `s` is folded, so `keyword` must already be upper case: "ok" matches "OK", but nothing
  // matches a lower-case keyword.
  if (s.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (upper(s[i]) != keyword[i]) return false;
  }
  return true;
}

std::string upperCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

class Parser {
 public:
  explicit Parser(std::string_view in) : begin_(in.data()), p_(in.data()), end_(p_ + in.size()) {}

  bool response(Response& r);
  Error error() const {
    return Error("imap: parse error: " + std::string(what_ ? what_ : "invalid response") +
                 " at byte " + std::to_string(where_));
  }

 private:
  bool fail(const char* what) {
    // Only the first failure is recorded, so error() points at the innermost place where parsing
    // stopped, not at outer callers that fail after it.
    if (what_ == nullptr) {
      what_ = what;
      where_ = static_cast<std::size_t>(p_ - begin_);
    }
    return false;
  }
  bool more() const { return p_ < end_; }
  // Returning '\0' at the end lets callers compare against any expected byte without a separate
  // bounds check.
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  void spaces() {
    while (p_ < end_ && *p_ == ' ') ++p_;
  }
  bool expect(char c, const char* what) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return fail(what);
  }
  // Both bytes must be present, so a lone '\r' at the end of the frame is not a line end.
  bool atLineEnd() const { return end_ - p_ >= 2 && p_[0] == '\r' && p_[1] == '\n'; }
  // Trailing spaces, then the final CRLF and nothing after it.
  bool finish() {
    spaces();
    if (!atLineEnd()) return fail("unexpected data before end of line");
    p_ += 2;
    // The frame must hold exactly one response; trailing bytes mean the framer and parser
    // disagree.
    if (p_ != end_) return fail("data after end of response");
    return true;
  }

  std::string_view token(const std::array<bool, 256>& stops) {
    const char* s = p_;
    while (p_ < end_ && !stops[static_cast<unsigned char>(*p_)]) ++p_;
    return {s, static_cast<std::size_t>(p_ - s)};
  }
  template <class T>
  bool number(T& out) {
    const char* s = p_;
    T v = 0;
    // All bits set, the maximum of an unsigned T.
    constexpr T kMax = static_cast<T>(~T{0});
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const T d = static_cast<T>(*p_ - '0');
      // Overflow test before multiplying. For uint32_t, v = 429496729 with d = 5 gives (4294967295
      // - 5) / 10 = 429496729, not exceeded, so 4294967295 is accepted; with d = 6 the limit is
      // 429496728 and the number fails.
      if (v > (kMax - d) / 10) return fail("number out of range");
      v = static_cast<T>(v * 10 + d);
      ++p_;
    }
    if (p_ == s) return fail("number expected");
    out = v;
    return true;
  }
  bool isNil() const {
    // NIL must be followed by a token stop or the frame end, so "NILS" is read as an atom, not
    // NIL.
    return end_ - p_ >= 3 && upper(p_[0]) == 'N' && upper(p_[1]) == 'I' && upper(p_[2]) == 'L' &&
           (end_ - p_ == 3 || kTokenStop[static_cast<unsigned char>(p_[3])]);
  }

  bool quoted(std::string* out);
  bool literal(std::string* out);
  // string = quoted / literal (also literal8); out may be null to skip.
  bool string(std::string* out);
  bool nstring(NString* out);
  bool astring(std::string& out);
  bool skipValue(int depth);
  bool flagList(std::vector<std::string>& out);
  bool respText(StatusResponse& s);
  bool untagged(Response& r);
  bool fetch(FetchData& f);
  bool fetchItem(FetchData& f);
  bool envelope(std::optional<Envelope>& out);
  bool addressList(std::vector<Address>& out);
  bool list(ListData& l);
  bool statusData(StatusData& s);
  bool search(SearchData& s);
  bool quota(QuotaData& q);
  bool quotaRoot(QuotaRootData& q);
  bool capability(CapabilityData& c);

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* what_ = nullptr;
  std::size_t where_ = 0;
  const char* noCloseUntil_ = nullptr;  // no ']' closes a '[' before this point
};

bool Parser::quoted(std::string* out) {
  // Callers reach this only with p_ on a double quote.
  ++p_;  // opening quote
  const char* s = p_;
  // Fast path: no escapes, one copy.
  while (p_ < end_ && !kQuotedSpecial[static_cast<unsigned char>(*p_)]) ++p_;
  // Closing quote found with no escapes: one assign and done.
  if (p_ < end_ && *p_ == '"') {
    if (out) out->assign(s, static_cast<std::size_t>(p_ - s));
    ++p_;
    return true;
  }
  std::string slow;
  // With a null `out` the bytes go to a local string only to keep one code path; pushes are
  // skipped anyway.
  std::string& dst = out ? *out : slow;
  dst.assign(s, static_cast<std::size_t>(p_ - s));
  while (p_ < end_) {
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\0') return fail("NUL in quoted string");
    if (c == '\r' || c == '\n') return fail("line break in quoted string");
    if (c == '\\') {
      // A backslash as the last byte leaves the loop and reports an unterminated string.
      if (end_ - p_ < 2) break;
      const char e = p_[1];
      if (e == '"' || e == '\\') {
        if (out) dst.push_back(e);
        p_ += 2;
        continue;
      }
      // Only the backslash is consumed, so the next iteration sees the forbidden byte and fails
      // with the matching message.
      if (e == '\0' || e == '\r' || e == '\n') {
        ++p_;
        continue;  // reported by the loop
      }
      // Other escapes are not defined; keep both bytes as sent.
    }
    if (out) dst.push_back(c);
    ++p_;
  }
  return fail("unterminated quoted string");
}

bool Parser::literal(std::string* out) {
  // A leading '~' marks literal8 ("~{n}"); it is read like an ordinary literal.
  if (*p_ == '~') ++p_;
  if (!expect('{', "literal expected")) return false;
  std::size_t n = 0;
  if (!number(n)) return false;
  // The non-synchronising '+' form is tolerated here.
  if (peek() == '+') ++p_;
  if (!expect('}', "'}' expected after literal length")) return false;
  if (!atLineEnd()) return fail("CRLF expected after literal length");
  p_ += 2;
  // The length is checked against the bytes left in the frame: "{5}\r\nhello" needs five bytes
  // after the CRLF, and "{9}\r\nhello" fails.
  if (static_cast<std::size_t>(end_ - p_) < n) return fail("literal runs past end of response");
  if (out) out->assign(p_, n);
  p_ += n;
  return true;
}

bool Parser::string(std::string* out) {
  const char c = peek();
  if (c == '"') return quoted(out);
  if (c == '{' || (c == '~' && end_ - p_ >= 2 && p_[1] == '{')) return literal(out);
  return fail("string expected");
}

bool Parser::nstring(NString* out) {
  // NIL clears the output; a null `out` means the value is parsed and discarded.
  if (isNil()) {
    p_ += 3;
    if (out) out->reset();
    return true;
  }
  if (out == nullptr) return string(nullptr);
  out->emplace();
  // The optional is engaged first so the string is written in place; on failure it stays engaged
  // with partial content.
  return string(&**out);
}

bool Parser::astring(std::string& out) {
  const char c = peek();
  if (c == '"' || c == '{' || (c == '~' && end_ - p_ >= 2 && p_[1] == '{')) return string(&out);
  // The atom form uses kTokenStop, so brackets stay inside the name, as in a mailbox called
  // "[Gmail]".
  const std::string_view t = token(kTokenStop);
  if (t.empty()) return fail("string expected");
  out.assign(t);
  return true;
}

// One value of any shape: atom, number, NIL, string, literal or a nested
// list. `depth` counts the lists already open around it.
bool Parser::skipValue(int depth) {
  const char c = peek();
  if (c == '(') {
    // Depth counts enclosing lists; FETCH items start at 1 and LIST extensions at 0, so at most
    // kMaxDepth levels are accepted.
    if (depth + 1 > kMaxDepth) return fail("lists nested too deeply");
    ++p_;
    for (;;) {
      spaces();
      if (peek() == ')') {
        ++p_;
        return true;
      }
      // Reaching the CRLF or the frame end before ')' means the list is unclosed.
      if (!more() || atLineEnd()) return fail("')' expected");
      if (!skipValue(depth + 1)) return false;
    }
  }
  if (c == '"' || c == '{' || (c == '~' && end_ - p_ >= 2 && p_[1] == '{')) return string(nullptr);
  // Atoms here may hold brackets: BODY[HEADER.FIELDS (X)] inside a
  // BODYSTRUCTURE extension, or [Gmail] in a label.
  const char* s = p_;
  while (p_ < end_ && !kTokenStop[static_cast<unsigned char>(*p_)]) {
    // noCloseUntil_ lives for the whole parse: once a search found no ']' up to q, any later '['
    // before q skips the search, so "[[[[" repeated cannot make the scan quadratic.
    if (*p_ == '[' && p_ >= noCloseUntil_) {
      // A section may contain spaces and parentheses up to its ']'. Where
      // none closes it before the line ends, later '[' up to there need no
      // second search: that keeps hostile input linear.
      const char* q = p_ + 1;
      while (q < end_ && *q != ']' && *q != '\r' && *q != '\n') ++q;
      if (q < end_ && *q == ']') {
        // Jumping to the ']' and then past it with ++p_ keeps "BODY[HEADER.FIELDS (X)]" as one
        // value despite its space and parentheses.
        p_ = q;
      } else {
        noCloseUntil_ = q;
      }
    }
    ++p_;
  }
  if (p_ == s) return fail("value expected");
  return true;
}

// "(" flag *(SP flag) ")": flags are kept as sent; '\*' and oddities such as
// a ']' inside a keyword are accepted.
bool Parser::flagList(std::vector<std::string>& out) {
  if (!expect('(', "'(' expected")) return false;
  for (;;) {
    spaces();
    if (peek() == ')') {
      ++p_;
      return true;
    }
    // Quoted flags are accepted and stored without their quotes.
    if (peek() == '"') {
      std::string s;
      if (!quoted(&s)) return false;
      out.push_back(std::move(s));
      continue;
    }
    const std::string_view t = token(kTokenStop);
    // An empty token means a stop byte such as '(' or CR where a flag or ')' should be.
    if (t.empty()) return fail("')' expected after flags");
    out.emplace_back(t);
  }
}

// [SP] ["[" code "]"] [SP] text CRLF
bool Parser::respText(StatusResponse& s) {
  spaces();
  if (peek() == '[') {
    // Kept so a bracket that turns out not to be a code can be re-read as text.
    const char* save = p_;
    ++p_;
    const std::string_view name = token(kNameStop);
    // Arguments run to the first ']' outside parentheses and quotes, so
    // "[PERMANENTFLAGS (\Seen k]w)]" keeps its list whole.
    const char* argStart = p_;
    int parens = 0;
    bool closed = false;
    // The search stops at CR or LF, so a code never spans past the line.
    while (p_ < end_ && *p_ != '\r' && *p_ != '\n') {
      const char c = *p_;
      if (c == '"') {
        // A malformed quoted string inside a would-be code is not an error: the recorded failure
        // is cleared and the bracket falls back to text.
        if (!quoted(nullptr)) {
          what_ = nullptr;  // not a code after all: read it as text below
          break;
        }
        continue;
      }
      if (c == '(') ++parens;
      // An unmatched ')' is ignored rather than driving the count negative.
      if (c == ')' && parens > 0) --parens;
      if (c == ']' && parens == 0) {
        closed = true;
        break;
      }
      ++p_;
    }
    if (closed && !name.empty()) {
      ResponseCode code;
      code.name = upperCopy(name);
      code.args = trim({argStart, static_cast<std::size_t>(p_ - argStart)});
      s.code = std::move(code);
      ++p_;  // ']'
    } else {
      // For example "[ALERT no close" becomes text that keeps its '['; an empty name as in "[]" is
      // treated the same way.
      p_ = save;  // an unterminated code is just text
    }
    spaces();
  }
  const char* t = p_;
  while (p_ < end_ && *p_ != '\r' && *p_ != '\n') ++p_;
  // Text is trimmed of spaces only; finish() then demands the CRLF.
  s.text = trim({t, static_cast<std::size_t>(p_ - t)});
  return finish();
}

bool Parser::response(Response& r) {
  if (!more()) return fail("empty response");
  // Continuation: the optional single space after '+' is dropped and the rest of the line is the
  // text.
  if (*p_ == '+') {
    ++p_;
    r.kind = Response::Kind::Continuation;
    if (peek() == ' ') ++p_;
    const char* t = p_;
    while (p_ < end_ && *p_ != '\r' && *p_ != '\n') ++p_;
    r.status.text = trim({t, static_cast<std::size_t>(p_ - t)});
    return finish();
  }
  if (*p_ == '*') {
    ++p_;
    if (!expect(' ', "space expected after '*'")) return false;
    r.kind = Response::Kind::Untagged;
    return untagged(r);
  }
  // Any non-empty token can be a tag; its form is not checked further.
  const std::string_view tag = token(kTokenStop);
  if (tag.empty()) return fail("tag expected");
  if (!expect(' ', "space expected after tag")) return false;
  spaces();
  const std::string_view word = token(kNameStop);
  if (is(word, "OK")) {
    r.status.status = Status::Ok;
  } else if (is(word, "NO")) {
    r.status.status = Status::No;
  } else if (is(word, "BAD")) {
    r.status.status = Status::Bad;
  } else {
    return fail("OK, NO or BAD expected after tag");
  }
  r.kind = Response::Kind::Tagged;
  r.tag.assign(tag);
  return respText(r.status);
}

bool Parser::untagged(Response& r) {
  spaces();
  // A leading digit marks the "* n KEYWORD" family.
  if (peek() >= '0' && peek() <= '9') {
    std::uint32_t n = 0;
    if (!number(n)) return false;
    if (!expect(' ', "space expected after number")) return false;
    spaces();
    const std::string_view word = token(kNameStop);
    if (is(word, "FETCH")) {
      FetchData& f = r.data.emplace<FetchData>();
      f.seq = n;
      spaces();
      // FETCH needs its item list and then the line end.
      return fetch(f) && finish();
    }
    if (is(word, "EXISTS")) {
      r.data.emplace<ExistsData>().count = n;
    } else if (is(word, "RECENT")) {
      r.data.emplace<RecentData>().count = n;
    } else if (is(word, "EXPUNGE")) {
      r.data.emplace<ExpungeData>().seq = n;
    } else {
      // Unknown numbered responses return without checking the rest of the line, leaving data as
      // std::monostate.
      return true;  // unknown: skipped
    }
    return finish();
  }
  const std::string_view word = token(kNameStop);
  Status st = Status::None;
  if (is(word, "OK")) {
    st = Status::Ok;
  } else if (is(word, "NO")) {
    st = Status::No;
  } else if (is(word, "BAD")) {
    st = Status::Bad;
  } else if (is(word, "BYE")) {
    st = Status::Bye;
  } else if (is(word, "PREAUTH")) {
    st = Status::Preauth;
  }
  // Untagged status responses share respText with tagged ones.
  if (st != Status::None) {
    StatusResponse& s = r.data.emplace<StatusResponse>();
    s.status = st;
    return respText(s);
  }
  if (is(word, "CAPABILITY")) return capability(r.data.emplace<CapabilityData>());
  if (is(word, "LIST") || is(word, "LSUB") || is(word, "XLIST")) {
    return list(r.data.emplace<ListData>());
  }
  if (is(word, "STATUS")) return statusData(r.data.emplace<StatusData>());
  if (is(word, "SEARCH")) return search(r.data.emplace<SearchData>());
  if (is(word, "QUOTA")) return quota(r.data.emplace<QuotaData>());
  if (is(word, "QUOTAROOT")) return quotaRoot(r.data.emplace<QuotaRootData>());
  if (is(word, "FLAGS")) {
    spaces();
    return flagList(r.data.emplace<FlagsData>().flags) && finish();
  }
  // An empty word, as in "* (", is an error; any other unknown word is skipped like a numbered
  // one.
  if (word.empty()) return fail("response name expected");
  return true;  // unknown: skipped
}

bool Parser::fetch(FetchData& f) {
  if (!expect('(', "'(' expected after FETCH")) return false;
  for (;;) {
    spaces();
    if (peek() == ')') {
      ++p_;
      return true;
    }
    if (!more() || atLineEnd()) return fail("')' expected after FETCH items");
    if (!fetchItem(f)) return false;
  }
}

bool Parser::fetchItem(FetchData& f) {
  const std::string_view name = token(kNameStop);
  if (name.empty()) return fail("FETCH item name expected");
  // BODY.PEEK is counted as BODY, and BINARY.PEEK as BINARY.
  const bool bodyName = is(name, "BODY") || is(name, "BODY.PEEK");
  const bool binaryName = is(name, "BINARY") || is(name, "BINARY.PEEK");
  if (peek() == '[') {
    ++p_;
    const char* s = p_;
    while (p_ < end_ && *p_ != ']' && *p_ != '\r' && *p_ != '\n') ++p_;
    if (peek() != ']') return fail("']' expected after section");
    const std::string_view section(s, static_cast<std::size_t>(p_ - s));
    ++p_;
    std::optional<std::uint32_t> origin;
    if (peek() == '<') {
      ++p_;
      std::uint32_t o = 0;
      // A partial fetch answers with "<origin>", for example BODY[]<0>.
      if (!number(o) || !expect('>', "'>' expected after origin")) return false;
      origin = o;
    }
    if (!expect(' ', "space expected after FETCH item name")) return false;
    spaces();
    // Bracketed items other than BODY and BINARY, such as BINARY.SIZE[1], are parsed and dropped.
    if (!bodyName && !binaryName) return skipValue(1);  // BINARY.SIZE[...] and others
    BodySection& b = f.bodies.emplace_back();
    b.section = upperCopy(section);
    b.origin = origin;
    b.binary = binaryName;
    return nstring(&b.content);
  }
  if (!expect(' ', "space expected after FETCH item name")) return false;
  spaces();
  if (is(name, "UID")) return number(f.uid.emplace());
  if (is(name, "FLAGS")) return flagList(f.flags.emplace());
  if (is(name, "RFC822.SIZE")) {
    std::uint64_t n = 0;
    if (!number(n)) return false;
    // A 32-bit number in IMAP4rev1; a larger one (64-bit in later revisions)
    // is clamped rather than refused.
    f.size = n > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(n);
    return true;
  }
  if (is(name, "ENVELOPE")) return envelope(f.envelope);
  if (is(name, "INTERNALDATE")) return nstring(&f.internalDate);
  if (is(name, "MODSEQ")) {
    if (!expect('(', "'(' expected after MODSEQ")) return false;
    spaces();
    // Only the single-value form "MODSEQ (n)" is read.
    if (!number(f.modseq.emplace())) return false;
    spaces();
    return expect(')', "')' expected after MODSEQ value");
  }
  return skipValue(1);
}

bool Parser::envelope(std::optional<Envelope>& out) {
  // A NIL envelope leaves `out` as it was, empty on a fresh FetchData.
  if (isNil()) {
    p_ += 3;
    return true;
  }
  if (!expect('(', "'(' expected for ENVELOPE")) return false;
  Envelope& e = out.emplace();
  spaces();
  if (!nstring(&e.date)) return false;
  spaces();
  if (!nstring(&e.subject)) return false;
  // The six address lists come in this fixed order: from, sender, reply-to, to, cc, bcc.
  for (auto* l : {&e.from, &e.sender, &e.replyTo, &e.to, &e.cc, &e.bcc}) {
    spaces();
    if (!addressList(*l)) return false;
  }
  spaces();
  if (!nstring(&e.inReplyTo)) return false;
  spaces();
  if (!nstring(&e.messageId)) return false;
  spaces();
  return expect(')', "')' expected after ENVELOPE");
}

bool Parser::addressList(std::vector<Address>& out) {
  if (isNil()) {
    p_ += 3;
    return true;
  }
  if (!expect('(', "'(' or NIL expected for address list")) return false;
  for (;;) {
    spaces();
    if (peek() == ')') {
      ++p_;
      return true;
    }
    if (!expect('(', "'(' expected for address")) return false;
    Address& a = out.emplace_back();
    // Each address holds exactly four nstrings in this order.
    for (NString* field : {&a.name, &a.adl, &a.mailbox, &a.host}) {
      spaces();
      if (!nstring(field)) return false;
    }
    spaces();
    if (!expect(')', "')' expected after address")) return false;
  }
}

bool Parser::list(ListData& l) {
  spaces();
  if (!flagList(l.attributes)) return false;
  spaces();
  // A NIL delimiter leaves the field untouched, so it stays empty.
  if (isNil()) {
    p_ += 3;
  } else if (!string(&l.delimiter)) {
    return false;
  }
  spaces();
  if (!astring(l.mailbox)) return false;
  // LIST-EXTENDED data such as ("CHILDINFO" ("SUBSCRIBED")) is not used.
  for (;;) {
    spaces();
    if (atLineEnd() || !more()) break;
    if (!skipValue(0)) return false;
  }
  return finish();
}

bool Parser::statusData(StatusData& s) {
  spaces();
  if (!astring(s.mailbox)) return false;
  spaces();
  if (!expect('(', "'(' expected for STATUS items")) return false;
  for (;;) {
    spaces();
    if (peek() == ')') {
      ++p_;
      return finish();
    }
    const std::string_view name = token(kTokenStop);
    if (name.empty()) return fail("')' expected after STATUS items");
    spaces();
    std::uint64_t v = 0;
    if (!number(v)) return false;
    // Names are upper-cased so callers can match "messages" and "MESSAGES" alike.
    s.items.emplace_back(upperCopy(name), v);
  }
}

bool Parser::search(SearchData& s) {
  for (;;) {
    spaces();
    if (atLineEnd() || !more()) return finish();
    // A "(MODSEQ n)" group may appear between the numbers; a repeat overwrites the earlier value.
    if (peek() == '(') {
      ++p_;
      spaces();
      if (!is(token(kTokenStop), "MODSEQ")) return fail("MODSEQ expected");
      spaces();
      if (!number(s.modseq.emplace())) return false;
      spaces();
      if (!expect(')', "')' expected after MODSEQ")) return false;
      continue;
    }
    // Numbers are uint32_t, so a value above 4294967295 fails the whole response.
    if (!number(s.numbers.emplace_back())) return false;
  }
}

bool Parser::quota(QuotaData& q) {
  spaces();
  if (!astring(q.root)) return false;
  spaces();
  if (!expect('(', "'(' expected for QUOTA resources")) return false;
  for (;;) {
    spaces();
    if (peek() == ')') {
      ++p_;
      return finish();
    }
    const std::string_view name = token(kTokenStop);
    if (name.empty()) return fail("')' expected after QUOTA resources");
    QuotaResource& res = q.resources.emplace_back();
    res.name.assign(name);
    spaces();
    if (!number(res.usage)) return false;
    spaces();
    if (!number(res.limit)) return false;
  }
}

bool Parser::quotaRoot(QuotaRootData& q) {
  spaces();
  if (!astring(q.mailbox)) return false;
  for (;;) {
    spaces();
    if (atLineEnd() || !more()) return finish();
    // Each further astring becomes one quota root; none at all leaves the list empty.
    if (!astring(q.roots.emplace_back())) return false;
  }
}

bool Parser::capability(CapabilityData& c) {
  for (;;) {
    spaces();
    if (atLineEnd() || !more()) return finish();
    const std::string_view t = token(kTokenStop);
    if (t.empty()) return fail("capability expected");
    // Upper-cased, unlike flags, so capability checks can compare directly.
    c.capabilities.push_back(upperCopy(t));
  }
}

}  // namespace

// On failure the partly filled Response is dropped and only the error is returned.
Result<Response> parseResponse(std::string_view frame) {
  Parser parser(frame);
  Response r;
  if (!parser.response(r)) return parser.error();
  return r;
}

std::optional<std::uint64_t> codeNumber(const ResponseCode& code) {
  const std::string_view a = code.args;
  // Twenty digits is the most a uint64_t can need, so longer arguments are refused before any
  // arithmetic; "" and "42 7" also give nullopt.
  if (a.empty() || a.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : a) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Same overflow test as Parser::number: 18446744073709551615 is accepted and
    // 18446744073709551616 is refused.
    if (v > (~std::uint64_t{0} - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string> codeWords(const ResponseCode& code) {
  std::vector<std::string> out;
  const std::string_view a = code.args;
  std::size_t i = 0;
  while (i < a.size()) {
    while (i < a.size() && (a[i] == ' ' || a[i] == '(' || a[i] == ')')) ++i;
    const std::size_t s = i;
    while (i < a.size() && a[i] != ' ' && a[i] != '(' && a[i] != ')') ++i;
    if (i > s) out.emplace_back(a.substr(s, i - s));
  }
  return out;
}

}  // namespace postvale::imapclient::protocol
