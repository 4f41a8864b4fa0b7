// The JSON reply envelope every endpoint answers with, and the one reader of
// JSON request bodies.
#pragma once

#include <algorithm>
#include <boost/json/object.hpp>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "server/response.hpp"

namespace postvale::handlers {

// A status and a message handed from a request reader to its endpoint,
// which answers jsonErr(resp, e.status, e.msg).
struct httpErr {
  int status = 0;
  std::string msg;
};

// writeJson overloads for the building blocks of records. A record type gets
// its own `void writeJson(json::Writer&, const Record&)` writing its fields
// in declaration order.
inline void writeJson(json::Writer& w, std::string_view s) {
  w.string(s);
}
inline void writeJson(json::Writer& w, const std::string& s) {
  w.string(s);
}
inline void writeJson(json::Writer& w, const char* s) {
  w.string(s);
}
inline void writeJson(json::Writer& w, bool b) {
  w.boolean(b);
}
template <std::integral T>
requires(!std::same_as<T, bool>) void writeJson(json::Writer& w, T n) {
  if constexpr (std::is_signed_v<T>) {
    w.number(static_cast<std::int64_t>(n));
  } else {
    w.number(static_cast<std::uint64_t>(n));
  }
}
template <class T>
void writeJson(json::Writer& w, const std::optional<T>& v);
template <class T>
void writeJson(json::Writer& w, const std::vector<T>& v);
template <class T, class Compare>
void writeJson(json::Writer& w, const std::map<std::string, T, Compare>& m);
template <class T>
void writeJson(json::Writer& w, const std::unordered_map<std::string, T>& m);

// nullopt is written as null: a list "never filled" is an empty optional.
template <class T>
void writeJson(json::Writer& w, const std::optional<T>& v) {
  if (v) {
    writeJson(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void writeJson(json::Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& e : v) writeJson(w, e);
  w.endArray();
}
template <class T, class Compare>
void writeJson(json::Writer& w, const std::map<std::string, T, Compare>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    writeJson(w, v);
  }
  w.endObject();
}
// Hash maps are written with their keys sorted.
template <class T>
void writeJson(json::Writer& w, const std::unordered_map<std::string, T>& m) {
  std::vector<const std::pair<const std::string, T>*> sorted;
  sorted.reserve(m.size());
  for (const auto& e : m) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.beginObject();
  for (auto* e : sorted) {
    w.key(e->first);
    writeJson(w, e->second);
  }
  w.endObject();
}

// Sets Content-Type application/json and the body: the value, then "\n".
// The status stays as it is (200 unless set).
void writeJsonBody(server::Response& resp, std::string body);

// A success reply. `value` is either a callable taking json::Writer& or a
// value with a writeJson overload.
template <class T>
void jsonOK(server::Response& resp, const T& value) {
  std::string out;
  json::Writer w(out);
  if constexpr (std::invocable<const T&, json::Writer&>) {
    value(w);
  } else {
    writeJson(w, value);
  }
  writeJsonBody(resp, std::move(out));
}

// An error reply: the status and {"error":msg} followed by "\n".
void jsonErr(server::Response& resp, int status, std::string_view msg);

// One field of a record-shaped JSON request body.
struct JSONField {
  using Target = std::variant<std::string*, int*, std::int64_t*, bool*, std::vector<std::string>*>;
  std::string_view name;
  Target target;
};

// Decodes the first JSON value of `body` into `fields`. Keys match field
// names in any letter case (an exact match is preferred), unknown keys are
// ignored, null leaves a field as it is, and a value of the wrong type (text
// for a number, a fraction or an out-of-range number for an integer, a
// non-object body) makes the whole body invalid. A body of just null is
// valid and sets nothing. Anything after the first value is ignored.
Status DecodeJSON(std::string_view body, std::initializer_list<JSONField> fields);

// The first JSON value of `body` as an object; nullopt for a body of null.
// Anything after the first value is ignored. Strings keep invalid UTF-8
// replaced by U+FFFD.
Result<std::optional<boost::json::object>> DecodeJSONObject(std::string_view body);

}  // namespace postvale::handlers
