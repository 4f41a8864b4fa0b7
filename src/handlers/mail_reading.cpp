// The six reading endpoints. Values are read and checked before the session
// is looked at; the pooled connection goes back after the reply is written
// (the Lease's release at the end of each endpoint).
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/json.hpp"
#include "handlers/mail.hpp"

namespace postvale::handlers {

namespace asio = boost::asio;
using imapclient::MailboxInfo;
using imapclient::MessageSummary;
using imapclient::Time;

namespace {

// An unsigned decimal of type T: digits only, the whole text.
template <class T>
std::optional<T> parseUnsigned(std::string_view s) {
  T n = 0;
  // Empty text, or a first character that is not a digit (a sign, a space), yields nullopt.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing characters and values too large for T both fail; e.g. 12x, or 4294967296 when T is
  // uint32_t.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A signed decimal integer with an optional sign.
std::optional<std::int64_t> parseSigned(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseUnsigned<std::uint64_t>(s);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side allows one more than INT64_MAX; e.g. -9223372036854775808 parses while
  // 9223372036854775808 does not.
  if (*magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // The negation is done in unsigned arithmetic so INT64_MIN does not overflow; the conversion
  // back to int64 wraps to the negative value.
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

std::string queryValue(const server::Request& req, std::string_view name) {
  // An absent parameter and an empty one both become empty text.
  return req.query(name).value_or("");
}

// YYYY-MM-DD as 00:00 UTC of that day; nullopt for any other form and for
// days the calendar does not have.
std::optional<Time> parseDay(std::string_view s) {
  // Only length and dash positions are checked here; parseUnsigned checks that each group is all
  // digits.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = parseUnsigned<unsigned>(s.substr(0, 4));
  auto m = parseUnsigned<unsigned>(s.substr(5, 2));
  auto d = parseUnsigned<unsigned>(s.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day day{std::chrono::year(static_cast<int>(*y)), std::chrono::month(*m),
                                  std::chrono::day(*d)};
  // ok() rejects days the calendar lacks; e.g. 2023-02-29 and month 13 fail, 2024-02-29 passes.
  if (!day.ok()) return std::nullopt;
  auto seconds = std::chrono::sys_days(day).time_since_epoch();
  // e.g. 1970-01-02 becomes 86400 seconds since the epoch.
  return Time::fromUnix(std::chrono::duration_cast<std::chrono::seconds>(seconds).count());
}

// An empty list is written as null, as every list the layer returns empty.
template <class T>
void writeList(json::Writer& w, const std::vector<T>& rows) {
  if (rows.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& row : rows) imapclient::writeJson(w, row);
  w.endArray();
}

}  // namespace

std::string sanitizeFilename(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') c = '_';
  }
  return out;
}

asio::awaitable<void> MailHandler::ListMailboxes(server::Request& req, server::Response& resp) {
  // When acquire returns nothing it has already written the 401 or 503 reply.
  auto lease = co_await acquire(req, resp);
  if (!lease) co_return;
  auto folders = co_await lease->client().ListMailboxes();
  if (!folders) {
    // A failed IMAP operation is answered 500 with the client's error text.
    jsonErr(resp, 500, folders.error().text());
    co_return;
  }
  jsonOK(resp, [&](json::Writer& w) {
    w.beginObject();
    w.key("mailboxes");
    writeList(w, *folders);
    w.endObject();
  });
}

asio::awaitable<void> MailHandler::ListMessages(server::Request& req, server::Response& resp) {
  std::string folder = folderParam(req);
  // Values that do not parse fall back to their defaults; none is an error.
  std::uint32_t limit = parseUnsigned<std::uint32_t>(queryValue(req, "limit")).value_or(50);
  std::uint32_t beforeUID = parseUnsigned<std::uint32_t>(queryValue(req, "before_uid")).value_or(0);
  std::uint64_t sinceModSeq =
      parseUnsigned<std::uint64_t>(queryValue(req, "since_modseq")).value_or(0);

  auto lease = co_await acquire(req, resp);
  if (!lease) co_return;
  auto list = co_await lease->client().ListMessages(folder, limit, beforeUID, sinceModSeq);
  if (!list) {
    jsonErr(resp, 500, list.error().text());
    co_return;
  }
  jsonOK(resp, [&](json::Writer& w) {
    w.beginObject();
    w.key("has_more");
    w.boolean(list->HasMore);
    w.key("highest_modseq");
    w.number(list->HighestModSeq);
    w.key("messages");
    // Unlike the other lists in these endpoints, this one goes through imapclient::writeJson, not
    // writeList.
    imapclient::writeJson(w, list->Messages);
    // unchanged is written only when true; otherwise the key is left out.
    if (list->Unchanged) {
      w.key("unchanged");
      w.boolean(true);
    }
    w.endObject();
  });
}

asio::awaitable<void> MailHandler::SearchMessages(server::Request& req, server::Response& resp) {
  std::string folder = folderParam(req);
  std::string text = queryValue(req, "q");
  std::string from = queryValue(req, "from");
  // Only the exact text true turns the filter on; 1 or TRUE leave it off.
  bool unseen = queryValue(req, "unseen") == "true";
  // A date that does not parse counts as absent, not as an error.
  std::optional<Time> since = parseDay(queryValue(req, "since"));
  std::optional<Time> before = parseDay(queryValue(req, "before"));
  // This runs before the session lookup, so a search with no criterion is 400 even without a
  // session.
  if (text.empty() && from.empty() && !since && !before && !unseen) {
    jsonErr(resp, 400, "at least one search criterion is required");
    co_return;
  }

  auto lease = co_await acquire(req, resp);
  if (!lease) co_return;
  // A missing date is passed as a default-constructed Time.
  auto rows = co_await lease->client().SearchMessages(folder, text, from, since.value_or(Time{}),
                                                      before.value_or(Time{}), unseen);
  if (!rows) {
    jsonErr(resp, 500, rows.error().text());
    co_return;
  }
  jsonOK(resp, [&](json::Writer& w) {
    w.beginObject();
    w.key("messages");
    writeList<MessageSummary>(w, *rows);
    w.endObject();
  });
}

asio::awaitable<void> MailHandler::GetMessage(server::Request& req, server::Response& resp) {
  auto seq = parseSeq(req);
  if (!seq) {
    jsonErr(resp, 400, "invalid seq");
    co_return;
  }
  std::string folder = folderParam(req);

  auto lease = co_await acquire(req, resp);
  if (!lease) co_return;
  auto message = co_await lease->client().GetMessage(folder, *seq);
  if (!message) {
    // Any failure to fetch the message is answered 404 with the client's error text.
    jsonErr(resp, 404, message.error().text());
    co_return;
  }
  jsonOK(resp, *message);
}

asio::awaitable<void> MailHandler::GetAttachment(server::Request& req, server::Response& resp) {
  auto seq = parseSeq(req);
  if (!seq) {
    jsonErr(resp, 400, "invalid seq");
    co_return;
  }
  auto index = parseSigned(req.pathParam("index"));
  // parseSigned accepts a sign, so -1 parses and is then refused with the same message as text
  // that is no number.
  if (!index || *index < 0) {
    jsonErr(resp, 400, "invalid attachment index");
    co_return;
  }
  std::string folder = folderParam(req);

  auto lease = co_await acquire(req, resp);
  if (!lease) co_return;
  auto part = co_await lease->client().GetAttachment(folder, *seq, *index);
  if (!part) {
    jsonErr(resp, 404, part.error().text());
    co_return;
  }
  std::string name = part->Filename;
  // e.g. index 2 with no filename downloads as attachment2.bin.
  if (name.empty()) name = "attachment" + std::to_string(*index) + ".bin";
  resp.setHeader("Content-Type",
                 part->ContentType.empty() ? "application/octet-stream" : part->ContentType);
  // The name is sanitized after the fallback, so both kinds of name get the same treatment inside
  // the quotes.
  resp.setHeader("Content-Disposition", "attachment; filename=\"" + sanitizeFilename(name) + "\"");
  // The attachment is sent as raw bytes with its own headers, outside the JSON envelope.
  resp.setHeader("Content-Length", std::to_string(part->Content.size()));
  resp.setStatus(200);
  resp.body(std::move(part->Content));
}

asio::awaitable<void> MailHandler::GetQuota(server::Request& req, server::Response& resp) {
  std::string folder = folderParam(req);
  auto lease = co_await acquire(req, resp);
  if (!lease) co_return;
  // A failed quota lookup writes no error reply: the response is still 200, with quota null.
  auto quota = co_await lease->client().GetQuota(folder);
  jsonOK(resp, [&](json::Writer& w) {
    w.beginObject();
    w.key("quota");
    if (quota) {
      imapclient::writeJson(w, *quota);
    } else {
      w.null();
    }
    w.endObject();
  });
}

}  // namespace postvale::handlers
