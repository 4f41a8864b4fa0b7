/*
 * Tests JSON string escaping case by case, and a Writer building nested containers.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

namespace postvale::json {
namespace {

TEST(JsonString, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFFx", R"("bad\ufffdx")"},
      {"\xC3", R"("\ufffd")"},                      // truncated sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},         // U+2027 stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, NestedContainersAndOrder) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.key("b");
  w.number(std::int64_t{-1});
  w.key("a");
  w.beginArray();
  w.boolean(true);
  w.null();
  w.beginObject();
  w.endObject();
  w.number(std::uint64_t{18446744073709551615u});
  w.endArray();
  w.key("s");
  w.string("x");
  w.endObject();
  // Keys keep the order they were written, commas go between siblings, and the largest uint64
  // prints in full.
  EXPECT_EQ(out, R"({"b":-1,"a":[true,null,{},18446744073709551615],"s":"x"})");
}

}  // namespace
}  // namespace postvale::json
