// IMAP4rev1 server responses as parsed values. Strings are raw bytes as the
// server sent them (quoted or literal); no charset or RFC 2047 decoding here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace postvale::imapclient::protocol {

// An nstring: NIL is std::nullopt.
using NString = std::optional<std::string>;

struct Address {
  NString name;     // display name (raw, maybe RFC 2047 encoded)
  NString adl;      // source route
  NString mailbox;  // local part, or group name
  NString host;     // domain; NIL marks a group start/end
};

struct Envelope {
  NString date;  // raw Date header text
  NString subject;
  std::vector<Address> from, sender, replyTo, to, cc, bcc;
  NString inReplyTo;
  NString messageId;
};

// One BODY[section]<origin> item of a FETCH response (BODY.PEEK as some
// servers echo it counts as BODY), or a BINARY[section]<origin> item.
struct BodySection {
  std::string section;  // text between the brackets, upper-cased ("" for BODY[])
  std::optional<std::uint32_t> origin;
  NString content;
  bool binary = false;  // BINARY[...]: content has its transfer encoding removed
};

// One untagged FETCH response. Items the server did not send stay empty;
// items we do not know are skipped by the parser.
struct FetchData {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;  // as sent, e.g. "\\Seen"
  std::optional<Envelope> envelope;               // NIL envelope stays empty
  std::optional<std::uint32_t> size;              // RFC822.SIZE
  std::optional<std::uint64_t> modseq;            // MODSEQ (n)
  NString internalDate;
  std::vector<BodySection> bodies;
};

struct ListData {                       // LIST and LSUB
  std::vector<std::string> attributes;  // as sent, e.g. "\\HasNoChildren"
  std::string delimiter;                // "" for NIL
  std::string mailbox;                  // raw (modified UTF-7) name
};

struct StatusData {
  std::string mailbox;  // raw (modified UTF-7) name
  // Attribute name in upper case ("MESSAGES", "UNSEEN", ...) and its value.
  std::vector<std::pair<std::string, std::uint64_t>> items;
};

struct SearchData {
  std::vector<std::uint32_t> numbers;   // sequence numbers or UIDs
  std::optional<std::uint64_t> modseq;  // (MODSEQ n) of CONDSTORE
};

struct QuotaResource {
  std::string name;  // as sent, e.g. "STORAGE"
  std::uint64_t usage = 0;
  std::uint64_t limit = 0;
};

struct QuotaData {
  std::string root;
  std::vector<QuotaResource> resources;
};

struct QuotaRootData {
  std::string mailbox;
  std::vector<std::string> roots;
};

struct CapabilityData {
  std::vector<std::string> capabilities;  // upper-cased
};

struct FlagsData {
  std::vector<std::string> flags;
};

// "* n EXISTS", "* n RECENT", "* n EXPUNGE".
struct ExistsData {
  std::uint32_t count = 0;
};
struct RecentData {
  std::uint32_t count = 0;
};
struct ExpungeData {
  std::uint32_t seq = 0;
};

// Response code inside brackets: "[UIDVALIDITY 42]" is {"UIDVALIDITY", "42"}.
struct ResponseCode {
  std::string name;  // upper-cased atom
  std::string args;  // raw text after the name up to the closing bracket, trimmed
};

enum class Status { None, Ok, No, Bad, Bye, Preauth };

// A status response: tagged completion, or untagged OK/NO/BAD/BYE/PREAUTH.
struct StatusResponse {
  Status status = Status::None;
  std::optional<ResponseCode> code;
  std::string text;  // human-readable text after the code
};

using UntaggedData =
    std::variant<std::monostate,  // unknown untagged response (skipped)
                 StatusResponse, CapabilityData, ExistsData, RecentData, ExpungeData, FetchData,
                 ListData, StatusData, SearchData, QuotaData, QuotaRootData, FlagsData>;

struct Response {
  enum class Kind { Untagged, Tagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;        // Tagged only
  StatusResponse status;  // Tagged, and untagged status responses; Continuation: its text
  UntaggedData data;      // Untagged only
};

}  // namespace postvale::imapclient::protocol
