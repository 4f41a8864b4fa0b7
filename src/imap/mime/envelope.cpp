/*
 * Builds list rows and full message records from parsed FETCH data. Addresses go through
 * formatOne, which decodes display names. buildSummary reads seq, UID, size, envelope and flags.
 * buildMessage adds recipients and ids and, when the FETCH carried the whole body, runs the MIME
 * walk over it.
 */
#include "imap/mime/envelope.hpp"

#include <string_view>

#include "imap/mime/date.hpp"
#include "imap/mime/encoded_words.hpp"
#include "imap/mime/walk.hpp"

namespace postvale::imapclient::mime {
namespace {

std::string_view text(const protocol::NString& s) {
  // NIL fields read as empty.
  return s ? std::string_view(*s) : "";
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string formatOne(const protocol::Address& a) {
  // Missing mailbox or host parts become empty, so a fully NIL address still gives "@".
  std::string address(text(a.mailbox));
  address += '@';
  address += text(a.host);
  std::string name = decodeHeaderText(text(a.name));
  if (name.empty()) return address;
  return name + " <" + address + ">";
}

}  // namespace

std::string formatAddress(const std::vector<protocol::Address>& addresses) {
  return addresses.empty() ? std::string() : formatOne(addresses.front());
}

std::string formatAddresses(const std::vector<protocol::Address>& addresses) {
  std::string out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += formatOne(addresses[i]);
  }
  return out;
}

MessageSummary buildSummary(const protocol::FetchData& fetch) {
  MessageSummary m;
  m.SeqNum = fetch.seq;
  // UID and size are 0 when the FETCH did not return them.
  m.UID = fetch.uid.value_or(0);
  m.Size = fetch.size.value_or(0);
  if (fetch.envelope) {
    m.Subject = decodeHeaderText(text(fetch.envelope->subject));
    m.From = formatAddress(fetch.envelope->from);
    m.Date = parseDate(text(fetch.envelope->date));
  }
  if (fetch.flags) {
    // Flags are compared without regard to case; keywords other than these four are ignored.
    for (const std::string& f : *fetch.flags) {
      m.Seen = m.Seen || equalsIgnoreCase(f, "\\Seen");
      m.Flagged = m.Flagged || equalsIgnoreCase(f, "\\Flagged");
      m.Answered = m.Answered || equalsIgnoreCase(f, "\\Answered");
      m.Draft = m.Draft || equalsIgnoreCase(f, "\\Draft");
    }
  }
  return m;
}

MessageFull buildMessage(const protocol::FetchData& fetch) {
  MessageFull m;
  m.Summary = buildSummary(fetch);
  if (const auto& env = fetch.envelope) {
    m.To = formatAddresses(env->to);
    m.CC = formatAddresses(env->cc);
    m.ReplyTo = formatAddress(env->replyTo);
    m.MessageID = text(env->messageId);
    m.InReplyTo = text(env->inReplyTo);
  }
  for (const protocol::BodySection& body : fetch.bodies) {
    // Only the first section with an empty section spec and no origin is used, and only when its
    // content is non-empty.
    if (body.section.empty() && !body.origin) {
      if (body.content && !body.content->empty()) parseMIME(*body.content, m);
      break;
    }
  }
  return m;
}

}  // namespace postvale::imapclient::mime
