/*
 * Parses request bodies with Boost.JSON and writes JSON replies. parseFirstValue feeds the body to
 * a stream parser that tolerates invalid UTF-8 and stops after the first complete value, then
 * replaces bad bytes in every string and key. DecodeJSON matches the top-level keys of that value
 * to the caller's field list and stores each value through assign, while DecodeJSONObject hands
 * back the whole object. jsonErr builds its {"error":...} text by hand and, like jsonOK, finishes
 * through writeJsonBody.
 */
#include "handlers/json.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <limits>

namespace postvale::handlers {

namespace bj = boost::json;

namespace {

// Valid UTF-8 stays; each invalid byte becomes U+FFFD, as Go's decoder does.
std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = byte(i);
    std::size_t n = 0;
    // lo and hi bound only the second byte; they narrow for E0, ED, F0 and F4 so that overlong
    // forms, UTF-16 surrogates and code points above U+10FFFF are rejected.
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 80 to C1 and F5 to FF match no branch, leave n at 0 and are always replaced.
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A sequence cut off by the end of the input fails here, so its bytes are replaced one at a
    // time; e.g. E2 82 at the very end becomes two U+FFFD, since 82 alone is no lead byte either.
    bool ok = n > 0 && i + n <= s.size();
    if (ok && n > 1) ok = byte(i + 1) >= lo && byte(i + 1) <= hi;
    for (std::size_t k = 2; ok && k < n; ++k) ok = byte(i + k) >= 0x80 && byte(i + k) <= 0xBF;
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only the lead byte is consumed on failure, so the bytes after it are examined again as
      // possible starts of valid sequences.
      ++i;
    }
  }
  return out;
}

void sanitizeStrings(bj::value& v) {
  if (auto* s = v.if_string()) {
    std::string_view sv(s->data(), s->size());
    std::string clean = sanitizeUTF8(sv);
    // The string is rewritten only when something was replaced.
    if (clean != sv) *s = clean;
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) sanitizeStrings(e);
  } else if (auto* o = v.if_object()) {
    // Keys are rebuilt through a copy because an object's keys cannot be changed in place; the
    // object is cleared and refilled only if some key changed.
    std::vector<std::pair<std::string, bj::value>> fixed;
    bool changed = false;
    for (auto& kv : *o) {
      sanitizeStrings(kv.value());
      std::string k = sanitizeUTF8(kv.key());
      changed = changed || k != kv.key();
      fixed.emplace_back(std::move(k), kv.value());
    }
    if (changed) {
      o->clear();
      for (auto& [k, val] : fixed) (*o)[k] = std::move(val);
    }
  }
}

Result<bj::value> parseFirstValue(std::string_view body) {
  bj::parse_options opts;
  // Invalid UTF-8 is let through the parser so that sanitizeStrings can replace it, instead of the
  // whole body being refused.
  opts.allow_invalid_utf8 = true;
  bj::stream_parser p({}, opts);
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  // write_some returns once the first value is complete; finish is needed when the body ends
  // before that, e.g. a bare 42, whose end the parser cannot see until told no more input follows,
  // or a truncated object, which then fails.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Error("invalid json: " + ec.message());
  bj::value v = p.release();
  sanitizeStrings(v);
  return v;
}

// ASCII-only folding: only A to Z are lowered, so every other byte must match exactly.
bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <class Int>
Status assignInt(const bj::value& v, Int* out, std::string_view name) {
  auto bad = [&] { return Error("json: field " + std::string(name) + " needs an integer"); };
  if (v.is_int64()) {
    std::int64_t n = v.get_int64();
    // The range check keeps a field from taking a value it cannot hold; e.g. 3000000000 for an int
    // field fails here instead of wrapping.
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) return bad();
    *out = static_cast<Int>(n);
    return {};
  }
  if (v.is_uint64()) {
    std::uint64_t n = v.get_uint64();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return bad();
    *out = static_cast<Int>(n);
    return {};
  }
  // Doubles, even whole ones such as 3.0, and every non-number land here.
  return bad();
}

Status assign(const bj::value& v, const JSONField& f) {
  // null leaves the target untouched, so a caller's default survives an explicit null.
  if (v.is_null()) return {};
  auto wrongType = [&](std::string_view want) {
    return Error("json: field " + std::string(f.name) + " needs " + std::string(want));
  };
  return std::visit(
      [&](auto* target) -> Status {
        using T = std::remove_pointer_t<decltype(target)>;
        // The variant's pointer type selects the check at compile time; the final branch covers
        // int* and std::int64_t*.
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return wrongType("a string");
          target->assign(v.get_string().data(), v.get_string().size());
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_bool()) return wrongType("a boolean");
          *target = v.get_bool();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (!v.is_array()) return wrongType("a list of strings");
          std::vector<std::string> list;
          for (const auto& e : v.get_array()) {
            // A null element becomes an empty string instead of failing the list.
            if (e.is_null()) {
              list.emplace_back();
            } else if (e.is_string()) {
              list.emplace_back(e.get_string().data(), e.get_string().size());
            } else {
              return wrongType("a list of strings");
            }
          }
          *target = std::move(list);
        } else {
          return assignInt(v, target, f.name);
        }
        return {};
      },
      f.target);
}

}  // namespace

void writeJsonBody(server::Response& resp, std::string body) {
  body += '\n';
  resp.setHeader("Content-Type", "application/json");
  resp.body(std::move(body));
}

void jsonErr(server::Response& resp, int status, std::string_view msg) {
  // The envelope is assembled as text, not with json::Writer; only msg goes through
  // json::appendString.
  std::string out = "{\"error\":";
  json::appendString(out, msg);
  out += '}';
  resp.setStatus(status);
  writeJsonBody(resp, std::move(out));
}

Status DecodeJSON(std::string_view body, std::initializer_list<JSONField> fields) {
  auto v = parseFirstValue(body);
  if (!v) return v.error();
  // A body of just null sets nothing and counts as success.
  if (v->is_null()) return {};
  if (!v->is_object()) return Error("json: body is not an object");
  // Keys are handled in the body's order and the first failure returns at once, so fields assigned
  // before it keep their new values.
  for (const auto& kv : v->get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const JSONField* match = nullptr;
    for (const auto& f : fields) {
      // An exact name is preferred; e.g. with fields named a and A, key A goes to A, not to a.
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        // Otherwise the first field in list order whose name matches ignoring ASCII case is used.
        if (foldEqual(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    if (Status s = assign(kv.value(), *match); !s) return s;
  }
  return {};
}

Result<std::optional<bj::object>> DecodeJSONObject(std::string_view body) {
  auto v = parseFirstValue(body);
  if (!v) return v.error();
  if (v->is_null()) return std::optional<bj::object>();
  if (!v->is_object()) return Error("json: body is not an object");
  // The object is moved out of the parsed value, which is then discarded.
  return std::optional<bj::object>(std::move(v->get_object()));
}

}  // namespace postvale::handlers
