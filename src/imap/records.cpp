/*
 * Formats Time as RFC 3339 text and writes each IMAP record to a json::Writer, with one writeJson
 * overload per record type. It also holds the fixed ranking of folder roles. The summary's keys
 * come from one shared helper, so MessageFull can write them at the top level of its own object.
 * An optional list that is absent is written as null, not as an empty array.
 */
#include "imap/records.hpp"

#include <cstdio>
#include <cstdlib>

namespace postvale::imapclient {

std::string Time::rfc3339() const {
  using namespace std::chrono;
  // Moving the instant by the offset makes the calendar fields read as local wall-clock time. For
  // example, 00:30 UTC with offset 32400 gives 09:30 on the same day.
  sys_seconds local = utc_ + seconds{offset_};
  // floor also rounds down for instants before the epoch, so the time of day taken from local -
  // day is never negative.
  sys_days day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{local - day};

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, n);
  if (nanos_ != 0) {
    char frac[16];
    // Nanoseconds are printed as nine digits and then stripped of trailing zeros, so 500000000
    // becomes ".5". Because nanos_ is nonzero, at least one digit always stays after the dot.
    std::snprintf(frac, sizeof frac, ".%09d", nanos_);
    std::string_view f = frac;
    out.append(f.substr(0, f.find_last_not_of('0') + 1));
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The offset is shown in whole minutes, with its sign written separately; -19800 gives 330
    // minutes, printed as "-05:30". Leftover seconds in the offset are dropped.
    int abs = std::abs(offset_) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', abs / 60, abs % 60);
    out += buf;
  }
  return out;
}

// Built on first use and shared after that. The string_view keys point at the inline constants, so
// lookups with those constants or with any equal text find their rank.
const std::unordered_map<std::string_view, int>& roleOrder() {
  static const std::unordered_map<std::string_view, int> order{
      {kRoleInbox, 0}, {kRoleSent, 1},  {kRoleDrafts, 2}, {kRoleArchive, 3},
      {kRoleJunk, 4},  {kRoleTrash, 5}, {kRoleNone, 6},
  };
  return order;
}

void writeJson(json::Writer& w, const Time& t) {
  w.string(t.rfc3339());
}

namespace {

// The summary's fields without the surrounding braces, shared with the flat
// MessageFull object.
void writeSummaryFields(json::Writer& w, const MessageSummary& m) {
  w.key("SeqNum");
  w.number(m.SeqNum);
  w.key("UID");
  w.number(m.UID);
  w.key("Subject");
  w.string(m.Subject);
  w.key("From");
  w.string(m.From);
  w.key("Date");
  writeJson(w, m.Date);
  w.key("Seen");
  w.boolean(m.Seen);
  w.key("Flagged");
  w.boolean(m.Flagged);
  w.key("Answered");
  w.boolean(m.Answered);
  w.key("Draft");
  w.boolean(m.Draft);
  w.key("Size");
  w.number(m.Size);
}

}  // namespace

void writeJson(json::Writer& w, const MessageSummary& m) {
  w.beginObject();
  writeSummaryFields(w, m);
  w.endObject();
}

void writeJson(json::Writer& w, const Attachment& a) {
  w.beginObject();
  w.key("Index");
  w.number(a.Index);
  w.key("Filename");
  w.string(a.Filename);
  w.key("ContentType");
  w.string(a.ContentType);
  w.key("Size");
  w.number(a.Size);
  w.key("Inline");
  w.boolean(a.Inline);
  w.endObject();
}

void writeJson(json::Writer& w, const MessageFull& m) {
  w.beginObject();
  writeSummaryFields(w, m.Summary);
  w.key("To");
  w.string(m.To);
  w.key("CC");
  w.string(m.CC);
  w.key("ReplyTo");
  w.string(m.ReplyTo);
  w.key("MessageID");
  w.string(m.MessageID);
  w.key("InReplyTo");
  w.string(m.InReplyTo);
  w.key("References");
  w.string(m.References);
  w.key("TextBody");
  w.string(m.TextBody);
  w.key("HTMLBody");
  w.string(m.HTMLBody);
  w.key("Attachments");
  // Distinguishes "no attachment list" (null) from a list that is present but empty ([]).
  if (!m.Attachments) {
    w.null();
  } else {
    w.beginArray();
    for (const Attachment& a : *m.Attachments) writeJson(w, a);
    w.endArray();
  }
  w.endObject();
}

void writeJson(json::Writer& w, const MailboxInfo& m) {
  w.beginObject();
  w.key("Name");
  w.string(m.Name);
  w.key("Delimiter");
  w.string(m.Delimiter);
  w.key("Role");
  w.string(m.Role);
  w.key("Unseen");
  w.number(m.Unseen);
  w.endObject();
}

void writeJson(json::Writer& w, const QuotaInfo& q) {
  w.beginObject();
  w.key("Root");
  w.string(q.Root);
  w.key("Used");
  w.number(q.Used);
  w.key("Max");
  w.number(q.Max);
  w.endObject();
}

void writeJson(json::Writer& w, const Update& u) {
  w.beginObject();
  w.key("kind");
  w.string(u.Kind);
  // Zero counts are left out, so a reader cannot tell a real zero from a count that does not
  // apply.
  if (u.Messages != 0) {
    w.key("messages");
    w.number(u.Messages);
  }
  if (u.Recent != 0) {
    w.key("recent");
    w.number(u.Recent);
  }
  if (u.SeqNum != 0) {
    w.key("seq");
    w.number(u.SeqNum);
  }
  w.endObject();
}

void writeJson(json::Writer& w, const std::optional<std::vector<MessageSummary>>& rows) {
  if (!rows) {
    w.null();
    return;
  }
  w.beginArray();
  for (const MessageSummary& m : *rows) writeJson(w, m);
  w.endArray();
}

}  // namespace postvale::imapclient
