// The plain records the IMAP layer hands to the mail API, and their JSON
// forms. Field names double as JSON keys (except Update's), so they keep the
// capitalisation the browser reads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json_writer.hpp"

namespace postvale::imapclient {

// A point in time that remembers the UTC offset it was written with, so a
// Date header of "+0900" is shown back with +09:00. The default value is the
// zero time (0001-01-01T00:00:00Z), which stands for "no date known".
class Time {
 public:
  Time() = default;

  // `seconds` since the Unix epoch (UTC), `nanos` in [0, 1e9), and the offset
  // east of UTC in seconds that the time is shown in.
  static Time fromUnix(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offset = 0) {
    Time t;
    t.utc_ = std::chrono::sys_seconds{std::chrono::seconds{seconds}};
    t.nanos_ = nanos;
    t.offset_ = offset;
    return t;
  }
  // A wall-clock time at the given offset east of UTC. Fields are not
  // range-checked here; out-of-range values roll over as in arithmetic.
  static Time fromLocal(int year, int month, int day, int hour, int minute, int second,
                        std::int32_t offset) {
    using namespace std::chrono;
    year_month ym = std::chrono::year{year} / January + months{month - 1};
    sys_seconds local =
        sys_days{ym / 1} + days{day - 1} + hours{hour} + minutes{minute} + seconds{second};
    Time t;
    t.utc_ = local - seconds{offset};
    t.offset_ = offset;
    return t;
  }

  bool isZero() const { return utc_ == kZero && nanos_ == 0; }
  std::chrono::sys_seconds utc() const { return utc_; }
  std::int64_t unixSeconds() const { return utc_.time_since_epoch().count(); }
  std::int32_t nanos() const { return nanos_; }
  std::int32_t offset() const { return offset_; }

  // RFC 3339 in the time's own offset ("Z" for zero), fraction only when
  // non-zero and without trailing zeros.
  std::string rfc3339() const;

  // Comparisons look at the instant only, not at the offset it is shown in.
  friend bool operator==(const Time& a, const Time& b) {
    return a.utc_ == b.utc_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.utc_ <=> b.utc_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  static constexpr std::chrono::sys_seconds kZero{
      std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};

  std::chrono::sys_seconds utc_ = kZero;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

// One row of a message list.
struct MessageSummary {
  std::uint32_t SeqNum = 0;
  std::uint32_t UID = 0;
  std::string Subject;
  std::string From;
  Time Date;
  bool Seen = false;
  bool Flagged = false;
  bool Answered = false;
  bool Draft = false;
  std::uint32_t Size = 0;
};

// One attachment or inline non-text part; `Index` names it for download.
struct Attachment {
  std::int64_t Index = 0;
  std::string Filename;
  std::string ContentType;
  std::int64_t Size = 0;
  bool Inline = false;
};

// One whole message as the reader shows it. Its JSON is flat: the summary's
// keys first, then the fields below.
struct MessageFull {
  MessageSummary Summary;
  std::string To;
  std::string CC;
  std::string ReplyTo;
  std::string MessageID;
  std::string InReplyTo;
  std::string References;
  std::string TextBody;
  std::string HTMLBody;
  // nullopt until a first attachment is added: written as null.
  std::optional<std::vector<Attachment>> Attachments;
};

struct MailboxInfo {
  std::string Name;
  std::string Delimiter;
  std::string Role;
  std::uint32_t Unseen = 0;
};

struct QuotaInfo {
  std::string Root;
  std::uint32_t Used = 0;
  std::uint32_t Max = 0;
};

// One live change in a watched folder.
struct Update {
  std::string Kind;  // kUpdateMessage, kUpdateMailbox or kUpdateExpunge
  std::uint32_t Messages = 0;
  std::uint32_t Recent = 0;
  std::uint32_t SeqNum = 0;
};

inline constexpr std::string_view kUpdateMessage = "message";
inline constexpr std::string_view kUpdateMailbox = "mailbox";
inline constexpr std::string_view kUpdateExpunge = "expunge";

// A listing result; the listing endpoint writes its members under keys of
// its own, so it has no writeJson.
struct MessageList {
  std::optional<std::vector<MessageSummary>> Messages;  // nullopt: no rows
  bool HasMore = false;
  std::uint64_t HighestModSeq = 0;
  bool Unchanged = false;
};

// Folder roles; "" is an ordinary folder.
inline constexpr std::string_view kRoleInbox = "inbox";
inline constexpr std::string_view kRoleSent = "sent";
inline constexpr std::string_view kRoleDrafts = "drafts";
inline constexpr std::string_view kRoleArchive = "archive";
inline constexpr std::string_view kRoleJunk = "junk";
inline constexpr std::string_view kRoleTrash = "trash";
inline constexpr std::string_view kRoleNone = "";

// Rank of each role in the folder order, inbox first, ordinary folders last.
const std::unordered_map<std::string_view, int>& roleOrder();

void writeJson(json::Writer& w, const Time& t);
void writeJson(json::Writer& w, const MessageSummary& m);
void writeJson(json::Writer& w, const Attachment& a);
void writeJson(json::Writer& w, const MessageFull& m);
void writeJson(json::Writer& w, const MailboxInfo& m);
void writeJson(json::Writer& w, const QuotaInfo& q);
void writeJson(json::Writer& w, const Update& u);
// A list of rows; null when there is no list.
void writeJson(json::Writer& w, const std::optional<std::vector<MessageSummary>>& rows);

}  // namespace postvale::imapclient
