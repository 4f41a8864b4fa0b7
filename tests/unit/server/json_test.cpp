/*
 * Tests the JSON helpers that handlers use. jsonErr and jsonOK write the whole reply envelope:
 * status, application/json type, and an exact body ending in a newline, with earlier headers kept.
 * DecodeJSON fills caller-named fields from a request body, and DecodeJSONObject returns the first
 * value as a generic object. Folder and Login are local records giving the encoder a writeJson
 * hook and the decoder a key table, and the tables pin exact bytes and the accept or refuse rules.
 */
#include "handlers/json.hpp"

#include <gtest/gtest.h>

namespace postvale::handlers {
namespace {

// Flags is optional so that "never filled" (null) and "filled but empty" ([]) stay distinct in the
// output.
struct Folder {
  std::string Name;
  int Unread = 0;
  std::optional<std::vector<std::string>> Flags;
};

// Keys are written in the order of these calls, which is the field order the expected bytes depend
// on.
void writeJson(json::Writer& w, const Folder& f) {
  w.beginObject();
  w.key("Name");
  handlers::writeJson(w, f.Name);
  w.key("Unread");
  handlers::writeJson(w, f.Unread);
  w.key("Flags");
  handlers::writeJson(w, f.Flags);
  w.endObject();
}

TEST(Envelope, ExactBytes) {
  struct Case {
    std::string name;
    std::function<void(server::Response&)> write;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"error", [](auto& r) { jsonErr(r, 403, "csrf token missing or invalid"); }, 403,
       "{\"error\":\"csrf token missing or invalid\"}\n"},
      {"error escapes", [](auto& r) { jsonErr(r, 500, "a<b>&\"c\"\xff"); }, 500,
       "{\"error\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\ufffd\"}\n"},
      {"record in field order, unfilled list null",
       [](auto& r) {
         jsonOK(r, Folder{"INBOX", 3, std::nullopt});
       },
       200, "{\"Name\":\"INBOX\",\"Unread\":3,\"Flags\":null}\n"},
      {"filled empty list",
       [](auto& r) {
         jsonOK(r, Folder{"Sent", 0, std::vector<std::string>{}});
       },
       200, "{\"Name\":\"Sent\",\"Unread\":0,\"Flags\":[]}\n"},
      {"hash map keys sorted",
       [](auto& r) {
         // The map's hash order varies, but keys come out sorted, so the bytes are stable.
         jsonOK(r, std::unordered_map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}});
       },
       200, "{\"a\":1,\"b\":2,\"c\":3}\n"},
      {"callable, separators",
       [](auto& r) {
         jsonOK(r, [](json::Writer& w) {
           w.beginObject();
           w.key("status");
           w.string("ok\xE2\x80\xA8");
           w.endObject();
         });
       },
       200, "{\"status\":\"ok\\u2028\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Response r;
    // Set before the helper writes, to show the envelope leaves unrelated headers in place.
    r.setHeader("X-Frame-Options", "DENY");
    c.write(r);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.bodyData(), c.body);
  }
}

// decode maps JSON keys to fields through pointers. The defaulted == lets a whole decoded record
// be compared with the expected one.
struct Login {
  std::string Username;
  std::string Password;
  int IMAPPort = 0;
  std::int64_t Big = 0;
  bool IMAPTLS = false;
  std::vector<std::string> Add;

  Status decode(std::string_view body) {
    return DecodeJSON(body, {{"username", &Username},
                             {"password", &Password},
                             {"imap_port", &IMAPPort},
                             {"big", &Big},
                             {"imap_tls", &IMAPTLS},
                             {"add", &Add}});
  }
  bool operator==(const Login&) const = default;
};

// The defaults equal a freshly built Login, so login("") is the all-zero result.
Login login(std::string user, std::string pass = "", int port = 0, std::int64_t big = 0,
            bool tls = false, std::vector<std::string> add = {}) {
  Login l;
  l.Username = std::move(user);
  l.Password = std::move(pass);
  l.IMAPPort = port;
  l.Big = big;
  l.IMAPTLS = tls;
  l.Add = std::move(add);
  return l;
}

// Rules shown by the table: key case is ignored, the later of two matching keys wins, unknown keys
// are skipped, and null leaves a field zero. A null list entry becomes "", data after the first
// value is ignored, and invalid UTF-8 becomes U+FFFD. Wrong types, fractions, exponents, values
// past the field's range, and non-object bodies are refused.
TEST(DecodeJSON, TableOfBodies) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    Login want;
  };
  const Case cases[] = {
      {"all kinds",
       R"({"username":"u@x","password":"p","imap_port":993,"big":-5000000000,"imap_tls":true,"add":["\\Seen","a"]})",
       true, login("u@x", "p", 993, -5000000000, true, {"\\Seen", "a"})},
      {"keys in any case", R"({"USERNAME":"u","Imap_Port":143})", true, login("u", "", 143)},
      {"later key wins", R"({"username":"first","UserName":"second"})", true, login("second")},
      {"unknown keys ignored", R"({"other":{"x":[1,2]},"username":"u"})", true, login("u")},
      {"null leaves zero", R"({"username":null,"imap_port":null,"add":null})", true, login("")},
      {"null list entries are empty", R"({"add":["a",null]})", true,
       login("", "", 0, 0, false, {"a", ""})},
      {"trailing data ignored", R"({"username":"u"} garbage {)", true, login("u")},
      {"body of null", "null", true, login("")},
      {"leading space", " \n{\"imap_tls\":false}", true, login("")},
      {"invalid utf-8 replaced", "{\"username\":\"a\xff\"}", true, login("a\xEF\xBF\xBD")},
      {"string for number", R"({"imap_port":"993"})", false, login("")},
      {"fraction for integer", R"({"imap_port":1.5})", false, login("")},
      {"exponent for integer", R"({"imap_port":1e2})", false, login("")},
      {"out of range for int", R"({"imap_port":4294967296})", false, login("")},
      {"out of range for int64", R"({"big":18446744073709551615})", false, login("")},
      {"number for string", R"({"username":5})", false, login("")},
      {"string for bool", R"({"imap_tls":"true"})", false, login("")},
      {"number in string list", R"({"add":["a",1]})", false, login("")},
      {"string for list", R"({"add":"a"})", false, login("")},
      {"array body", R"([{"username":"u"}])", false, login("")},
      {"string body", R"("u")", false, login("")},
      {"empty body", "", false, login("")},
      {"not json", "username=u", false, login("")},
      {"truncated", R"({"username":"u")", false, login("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Login got;
    Status s = got.decode(c.body);
    EXPECT_EQ(s.ok(), c.ok);
    // After a refusal the fields' contents are not checked, only the status.
    if (c.ok) {
      EXPECT_TRUE(got == c.want) << got.Username << " " << got.IMAPPort;
    }
  }
}

// When both spellings are registered, an exact-case key goes to its own field, not the
// case-insensitive match.
TEST(DecodeJSON, ExactCaseMatchPreferred) {
  std::string lower, upper;
  ASSERT_TRUE(DecodeJSON(R"({"Name":"x"})", {{"name", &lower}, {"Name", &upper}}).ok());
  EXPECT_EQ(lower, "");
  EXPECT_EQ(upper, "x");
}

// The result is an optional object: a top-level null decodes successfully but holds no value. An
// array or an empty body fails, and trailing text is ignored.
TEST(DecodeJSONObject, FirstValueAsObject) {
  auto obj = DecodeJSONObject(R"({"to":["a@b"],"subject":"hi"} trailing)");
  ASSERT_TRUE(obj.ok());
  ASSERT_TRUE(obj->has_value());
  EXPECT_EQ((**obj).at("subject").as_string(), "hi");
  auto null = DecodeJSONObject("null");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());
  EXPECT_FALSE(DecodeJSONObject("[1]").ok());
  EXPECT_FALSE(DecodeJSONObject("").ok());
}

}  // namespace
}  // namespace postvale::handlers
