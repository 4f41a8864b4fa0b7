/*
 * Lists and searches the messages of a folder. Each public call first opens the folder through
 * openFolder, which records the last EXISTS count and parses HIGHESTMODSEQ from the untagged
 * status codes. ListMessages either reports the folder as unchanged, pages backwards by UID
 * through listMessagesBefore, or fetches the newest range of sequence numbers. SearchMessages
 * turns its criteria into SEARCH keys. Both paths share search, which repeats a query in US-ASCII
 * after BADCHARSET, and fetchSummaries, which builds each MessageSummary as its FETCH response
 * arrives.
 */
#include "imap/listing.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <utility>

#include "imap/client.hpp"
#include "imap/mime/envelope.hpp"

namespace postvale::imapclient {
namespace {

using protocol::UntaggedData;

constexpr const char* kSummaryItems = "(ENVELOPE FLAGS RFC822.SIZE UID)";
// A search fetches the rows of this many matches at most, the newest.
constexpr std::size_t kMaxSearchRows = 200;

using CriteriaWriter = std::function<void(protocol::CommandBuilder&)>;

// SEARCH or UID SEARCH with CHARSET UTF-8; a server that refuses that
// charset (BADCHARSET) gets the same search again with US-ASCII. The
// numbers in the order the server listed them.
awaitable<Result<std::vector<std::uint32_t>>> search(Connection& c, const char* command,
                                                     const CriteriaWriter& writeCriteria) {
  // The first pass asks for UTF-8. Only a BADCHARSET answer leads to the US-ASCII pass, and any
  // other NO or BAD, or any refusal of the second pass, comes back as statusError.
  for (const char* charset : {"UTF-8", "US-ASCII"}) {
    // The numbers are reset on each pass, so data from a refused UTF-8 attempt never mixes into
    // the US-ASCII result.
    std::vector<std::uint32_t> numbers;
    Connection::UntaggedHandler onSearch = [&numbers](UntaggedData& d) -> awaitable<void> {
      if (auto* s = std::get_if<protocol::SearchData>(&d)) {
        numbers.insert(numbers.end(), s->numbers.begin(), s->numbers.end());
      }
      co_return;
    };
    auto cmd = c.command(command);
    cmd.atom("CHARSET").atom(charset);
    writeCriteria(cmd);
    // This uses execute rather than run, because the response code of a NO or BAD must be
    // inspected for BADCHARSET.
    auto answer = co_await c.execute(cmd, std::move(onSearch));
    if (!answer) co_return answer.error();
    if (answer->status == protocol::Status::Ok) co_return numbers;
    bool badCharset = answer->code && answer->code->name == "BADCHARSET";
    if (!badCharset || std::string_view(charset) == "US-ASCII") co_return statusError(*answer);
  }
  co_return Error("imap: search failed");  // not reached: the loop always returns
}

// FETCH (or UID FETCH) of the summary items; each row is built as its
// response arrives, so a large page never exists as raw responses. A failed
// command returns its error and no rows.
awaitable<Result<std::vector<MessageSummary>>> fetchSummaries(Connection& c, const char* command,
                                                              const std::string& set) {
  std::vector<MessageSummary> rows;
  Connection::UntaggedHandler onFetch = [&rows](UntaggedData& d) -> awaitable<void> {
    // Rows keep the order in which the responses arrived, and callers sort them afterwards.
    if (auto* f = std::get_if<protocol::FetchData>(&d)) rows.push_back(mime::buildSummary(*f));
    co_return;
  };
  auto cmd = c.command(command);
  cmd.raw(set).raw(kSummaryItems);
  if (auto st = co_await c.run(cmd, std::move(onFetch)); !st) co_return st.error();
  co_return rows;
}

void sortLatestFirst(std::vector<MessageSummary>& rows) {
  // Sorts by Date, newest first. std::sort is not stable, so rows with equal dates end up in no
  // set order.
  std::sort(rows.begin(), rows.end(),
            [](const MessageSummary& a, const MessageSummary& b) { return a.Date > b.Date; });
}

}  // namespace

// Takes the first status response whose HIGHESTMODSEQ argument parses as an unsigned decimal
// number over its whole length. An argument such as "12x" or an empty one is skipped. The result
// is 0 when no response qualifies.
std::uint64_t extractHighestModSeq(const std::vector<protocol::StatusResponse>& responses) {
  for (const auto& r : responses) {
    if (!r.code || r.code->name != "HIGHESTMODSEQ") continue;
    const std::string& a = r.code->args;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), n);
    if (ec == std::errc() && end == a.data() + a.size()) return n;
  }
  return 0;
}

awaitable<Result<OpenedFolder>> openFolder(Connection& c, const std::string& folder,
                                           bool readOnly) {
  OpenedFolder opened;
  std::vector<protocol::StatusResponse> statuses;
  Connection::UntaggedHandler onData = [&](UntaggedData& d) -> awaitable<void> {
    if (auto* e = std::get_if<protocol::ExistsData>(&d)) opened.exists = e->count;
    // Untagged OK responses carry codes such as HIGHESTMODSEQ. They are collected here and parsed
    // only after the command has completed.
    if (auto* s = std::get_if<protocol::StatusResponse>(&d)) statuses.push_back(std::move(*s));
    co_return;
  };
  auto cmd = c.command(readOnly ? "EXAMINE" : "SELECT");
  cmd.mailbox(folder);
  if (auto st = co_await c.run(cmd, std::move(onData)); !st) co_return st.error();
  opened.highestModSeq = extractHighestModSeq(statuses);
  co_return opened;
}

// Formats the date as D-Mon-YYYY in the time's own offset: utc plus offset, floored to days. For
// example, 23:30 UTC with an offset of +3600 falls at 00:30 local time, so the next day's date is
// written.
std::string searchDate(const Time& t) {
  using namespace std::chrono;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  year_month_day ymd{floor<days>(t.utc() + seconds{t.offset()})};
  return std::to_string(unsigned(ymd.day())) + "-" + kMonths[unsigned(ymd.month()) - 1] + "-" +
         std::to_string(int(ymd.year()));
}

void appendCriteria(protocol::CommandBuilder& cmd, const SearchCriteria& k) {
  bool any = false;
  // A window of exactly 24 hours with equal nanoseconds becomes a single ON key for since's date.
  // A 23-hour window stays as SINCE plus BEFORE. The keys are written one after another, so IMAP
  // ANDs them, and ALL is used when no key was given.
  bool oneDay = !k.since.isZero() && !k.before.isZero() &&
                k.before.unixSeconds() - k.since.unixSeconds() == 24 * 3600 &&
                k.before.nanos() == k.since.nanos();
  if (oneDay) {
    cmd.atom("ON").atom(searchDate(k.since));
    any = true;
  } else {
    if (!k.since.isZero()) {
      cmd.atom("SINCE").atom(searchDate(k.since));
      any = true;
    }
    if (!k.before.isZero()) {
      cmd.atom("BEFORE").atom(searchDate(k.before));
      any = true;
    }
  }
  if (!k.from.empty()) {
    cmd.atom("FROM").string(k.from);
    any = true;
  }
  if (!k.text.empty()) {
    cmd.atom("TEXT").string(k.text);
    any = true;
  }
  if (k.unseenOnly) {
    cmd.atom("UNSEEN");
    any = true;
  }
  if (!any) cmd.atom("ALL");
}

awaitable<Result<MessageList>> Client::ListMessages(std::string folder, std::uint32_t limit,
                                                    std::uint32_t beforeUID,
                                                    std::uint64_t sinceModSeq) {
  auto opened = co_await openFolder(*c, folder, true);
  if (!opened) co_return Error("select " + folder + ": " + opened.error().text(), opened.error());
  MessageList list;
  list.HighestModSeq = opened->highestModSeq;
  // The unchanged answer applies only to the first page. It also needs the caller's value and the
  // folder's value to be non-zero and equal, and in that case no rows are fetched.
  if (beforeUID == 0 && sinceModSeq != 0 && list.HighestModSeq != 0 &&
      sinceModSeq == list.HighestModSeq) {
    list.Unchanged = true;
    co_return list;
  }
  const std::uint32_t messages = opened->exists;
  if (messages == 0) co_return list;

  // Paging by UID leaves the sequence range unused. Only the mod-sequence of this open is copied
  // onto the page.
  if (beforeUID != 0) {
    auto older = co_await listMessagesBefore(limit, beforeUID);
    if (!older) co_return older.error();
    older->HighestModSeq = list.HighestModSeq;
    co_return std::move(*older);
  }

  // The newest `limit` by sequence number. limit 0 asks for messages+1:messages,
  // which the server judges.
  std::uint32_t first = limit < messages ? messages - limit + 1 : 1;
  // For example, with 120 messages and a limit of 50, first is 71, the range is 71:120 and HasMore
  // is true. With a limit of 200 the range is 1:120 and HasMore is false.
  std::string range = std::to_string(first) + ":" + std::to_string(messages);
  auto rows = co_await fetchSummaries(*c, "FETCH", range);
  if (!rows) co_return rows.error();
  // Reversing the arrival order puts the responses for higher sequence numbers first. Unlike the
  // other paths, the rows are not sorted by Date.
  std::reverse(rows->begin(), rows->end());
  if (!rows->empty()) list.Messages = std::move(*rows);
  list.HasMore = limit < messages;
  co_return list;
}

awaitable<Result<MessageList>> Client::listMessagesBefore(std::uint32_t limit,
                                                          std::uint32_t beforeUID) {
  MessageList page;
  // No UID lies below 1, so a beforeUID of 0 or 1 gives an empty page.
  if (beforeUID < 2) co_return page;
  CriteriaWriter below = [beforeUID](protocol::CommandBuilder& cmd) {
    // For example, a beforeUID of 500 writes "UID 1:499" after the CHARSET keys.
    cmd.atom("UID").atom("1:" + std::to_string(beforeUID - 1));
  };
  auto uids = co_await search(*c, "UID SEARCH", below);
  if (!uids) co_return uids.error();
  if (uids->empty()) co_return page;
  // The UIDs are sorted ascending so that erasing the front keeps the largest `limit` of them. For
  // example, 300 matches with a limit of 50 keep the top 50, and HasMore is true.
  std::sort(uids->begin(), uids->end());
  const std::size_t total = uids->size();
  if (limit < total) uids->erase(uids->begin(), uids->end() - limit);
  const std::string set = protocol::formatSeqSet(std::move(*uids));
  auto rows = co_await fetchSummaries(*c, "UID FETCH", set);
  if (!rows) co_return rows.error();
  sortLatestFirst(*rows);
  if (!rows->empty()) page.Messages = std::move(*rows);
  page.HasMore = limit < total;
  co_return page;
}

awaitable<Result<std::vector<MessageSummary>>> Client::SearchMessages(std::string folder,
                                                                      std::string text,
                                                                      std::string from, Time since,
                                                                      Time before,
                                                                      bool unseenOnly) {
  // EXAMINE opens the folder read-only for the search.
  auto opened = co_await openFolder(*c, folder, true);
  if (!opened) co_return Error("select " + folder + ": " + opened.error().text(), opened.error());
  SearchCriteria criteria{std::move(text), std::move(from), since, before, unseenOnly};
  // The writer captures criteria by reference. That stays valid because search is awaited within
  // this frame, while criteria still exists.
  CriteriaWriter writer = [&criteria](protocol::CommandBuilder& cmd) {
    appendCriteria(cmd, criteria);
  };
  auto matches = co_await search(*c, "SEARCH", writer);
  if (!matches) co_return matches.error();
  if (matches->empty()) co_return std::vector<MessageSummary>{};
  // Keeps the last kMaxSearchRows numbers in the order the server listed them. The numbers are not
  // sorted before this cut.
  if (matches->size() > kMaxSearchRows) {
    matches->erase(matches->begin(), matches->end() - kMaxSearchRows);
  }
  const std::string set = protocol::formatSeqSet(std::move(*matches));
  auto rows = co_await fetchSummaries(*c, "FETCH", set);
  if (!rows) co_return rows.error();
  sortLatestFirst(*rows);
  co_return std::move(*rows);
}

}  // namespace postvale::imapclient
