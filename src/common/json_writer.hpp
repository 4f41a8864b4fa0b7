// A streaming JSON writer with the escaping every reply of the service uses:
// <, > and & as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8
// written as \ufffd. Objects keep the order in which keys are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace postvale::json {

// Appends `s` as a quoted JSON string.
void appendString(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The next value written becomes the value of this key.
  void key(std::string_view k);

  void string(std::string_view s);
  void number(std::int64_t n);
  void number(std::uint64_t n);
  void number(std::uint32_t n) { number(static_cast<std::uint64_t>(n)); }
  void number(std::int32_t n) { number(static_cast<std::int64_t>(n)); }
  void boolean(bool b);
  void null();
  // A value already serialised as JSON, written as it is.
  void raw(std::string_view json);

 private:
  void beforeValue();

  std::string& out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

}  // namespace postvale::json
