/*
 * Parses RFC 5322 header dates and their obsolete forms into a Time that keeps the header's
 * offset. The text is first stripped of parenthesised comments and lowered. A Cursor then walks it
 * token by token, skipping white space before each token: an optional weekday and comma, then day,
 * month name, year, hh:mm[:ss] and zone. Day, month and year may also be joined by hyphens. Fields
 * are range-checked only after the whole string is consumed, and any failure makes parseDate
 * return the zero time.
 */
#include "imap/mime/date.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <string>

namespace postvale::imapclient::mime {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kDays = {"monday", "tuesday",  "wednesday", "thursday",
                                                   "friday", "saturday", "sunday"};

struct NamedZone {
  std::string_view name;
  int hours;
};
// Named zones are whole-hour offsets; the names are lowercase because they are matched against
// normalised text.
constexpr NamedZone kZones[] = {{"ut", 0},   {"utc", 0},  {"gmt", 0},  {"z", 0},
                                {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};

// Comments removed (nested ones too), letters lowered.
std::string normalise(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  int depth = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Inside a comment a backslash quotes the next character, so an escaped ")" does not close it.
    // Outside comments, backslashes and an unmatched ")" are kept as text.
    if (c == '\\' && depth > 0) {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

// A word in full, or its first three letters.
bool matchesName(std::string_view word, std::string_view name) {
  // A three-letter word matches by prefix: "mar" matches "march", but "marc" matches nothing.
  return word == name || (word.size() == 3 && name.substr(0, 3) == word);
}

// A read position over the normalised text. Every reader skips white space first, so tokens may be
// separated by any amount of it, or by none.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool atEnd() {
    skipSpace();
    return i_ == s_.size();
  }
  bool accept(char c) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Gives an empty view when the next character is not a letter; the position then stays just
  // after the skipped space.
  std::string_view word() {
    skipSpace();
    std::size_t start = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return s_.substr(start, i_ - start);
  }
  // Between `min` and `max` digits; nullopt when fewer.
  std::optional<int> number(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    skipSpace();
    std::size_t start = i_;
    int value = 0;
    // At most max digits are consumed. If a further digit follows, the number is rejected rather
    // than split, so "20245" never reads as year 2024. Example: number(2, 4) on "24 " gives 24
    // with count 2.
    while (i_ < s_.size() && i_ - start < max && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      value = value * 10 + (s_[i_++] - '0');
    }
    if (i_ - start < min) return std::nullopt;
    if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) return std::nullopt;
    if (count) *count = i_ - start;
    return value;
  }
  char peek() {
    skipSpace();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // mark and reset let parse back out of a first word that is not a weekday.
  std::size_t mark() const { return i_; }
  void reset(std::size_t m) { i_ = m; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<int> monthNumber(std::string_view w) {
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (matchesName(w, kMonths[m])) return static_cast<int>(m) + 1;
  }
  return std::nullopt;
}

// Offset east of UTC in seconds; nullopt for an unknown zone.
std::optional<int> zoneOffset(Cursor& c) {
  char sign = c.peek();
  if (sign == '+' || sign == '-') {
    c.accept(sign);
    // Numeric zones need exactly four digits, with minutes 00-59. "+0530" gives 5*3600 + 30*60 =
    // 19800, and "-0800" gives -28800.
    std::optional<int> hhmm = c.number(4, 4);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    int offset = (*hhmm / 100) * 3600 + (*hhmm % 100) * 60;
    return sign == '-' ? -offset : offset;
  }
  std::string_view w = c.word();
  // This is also reached when the next character is neither a letter nor a sign; atEnd in parse
  // then rejects any leftover.
  if (w.empty()) return 0;  // no zone at all: read as UTC
  for (const NamedZone& z : kZones) {
    if (w == z.name) return z.hours * 3600;
  }
  // Military letters were defined with the wrong sign in RFC 822; RFC 5322
  // says to read them as -0000.
  if (w.size() == 1 && w[0] != 'j') return 0;
  return std::nullopt;
}

bool validDay(int year, int month, int day) {
  // month is always 1-12 here, because monthNumber yields only those.
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kLengths[month - 1] + (month == 2 && leap ? 1 : 0);
  return day >= 1 && day <= last;
}

std::optional<Time> parse(std::string_view text) {
  std::string norm = normalise(text);
  Cursor c(norm);

  std::size_t start = c.mark();
  std::string_view first = c.word();
  bool weekday = false;
  // The weekday is optional and is not checked against the date. When the first word is not a
  // weekday, the cursor goes back so the day number is read from the start.
  for (std::string_view d : kDays) weekday = weekday || (!first.empty() && matchesName(first, d));
  if (weekday) {
    c.accept(',');
  } else {
    c.reset(start);
  }

  std::optional<int> day = c.number(1, 2);
  if (!day) return std::nullopt;
  // Hyphens are optional, so "5 mar 2024" and "5-mar-2024" both parse.
  c.accept('-');
  std::optional<int> month = monthNumber(c.word());
  if (!month) return std::nullopt;
  c.accept('-');
  std::size_t digits = 0;
  std::optional<int> year = c.number(2, 4, &digits);
  if (!year) return std::nullopt;
  // Two-digit years 00-49 become 2000-2049 and 50-99 become 1950-1999. Three-digit years add 1900,
  // so "124" is 2024.
  if (digits == 2) {
    *year += *year < 50 ? 2000 : 1900;
  } else if (digits == 3) {
    *year += 1900;
  }

  std::optional<int> hour = c.number(1, 2);
  if (!hour || !c.accept(':')) return std::nullopt;
  std::optional<int> minute = c.number(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (c.accept(':')) {
    std::optional<int> s = c.number(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  std::optional<int> offset = zoneOffset(c);
  // Anything left after the zone makes the date unreadable; comments were already removed by
  // normalise.
  if (!offset || !c.atEnd()) return std::nullopt;

  // A second of 60 is let through as a leap second.
  if (!validDay(*year, *month, *day) || *hour > 23 || *minute > 59 || second > 60) {
    return std::nullopt;
  }
  return Time::fromLocal(*year, *month, *day, *hour, *minute, second, *offset);
}

}  // namespace

Time parseDate(std::string_view text) {
  // Unreadable text gives the default-constructed Time.
  return parse(text).value_or(Time{});
}

}  // namespace postvale::imapclient::mime
