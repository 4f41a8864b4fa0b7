// GMime finds the structure and decodes parameters (RFC 2231, RFC 2047);
// everything that decides what the reader lists is done here, so that the
// numbering does not hang on GMime's leniency: the top-level header is
// checked by hand, transfer encodings are decoded by our own strict
// decoders, and a part with an unknown transfer encoding ends the walk.
// GMime stays lenient where we do not second-guess it: a missing closing
// boundary still yields the last part, and a malformed line inside a part's
// header is skipped rather than ending the walk.
#include "imap/mime/walk.hpp"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "imap/mime/charset.hpp"
#include "imap/mime/transfer_encoding.hpp"

namespace postvale::imapclient::mime {
namespace {

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

void initGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return lower(a) == lower(b);
}

// --- The top-level header -------------------------------------------------
//
// Read by hand rather than through GMime: GMime takes a line that is not a
// header field as the start of the body, where a message with such a line is
// one we cannot open (and then show as raw text).

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
  }
  return true;
}

// The fields up to the first empty line, continuation lines joined with one
// space; an error for a line that is neither a field nor a continuation.
Result<HeaderFields> readHeader(std::string_view raw) {
  HeaderFields fields;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t eol = raw.find('\n', pos);
    std::size_t next = eol == std::string_view::npos ? raw.size() : eol + 1;
    std::string_view line = raw.substr(pos, next - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    pos = next;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (fields.empty()) return Error("malformed initial header line: " + std::string(line));
      std::string_view more = trim(line);
      if (!more.empty()) {
        std::string& value = fields.back().second;
        if (!value.empty()) value += ' ';
        value += more;
      }
      continue;
    }
    std::size_t colon = line.find(':');
    // Obsolete syntax allows white space between the name and the colon.
    if (colon == std::string_view::npos || !validFieldName(trim(line.substr(0, colon)))) {
      return Error("malformed header line: " + std::string(line));
    }
    fields.emplace_back(std::string(trim(line.substr(0, colon))),
                        std::string(trim(line.substr(colon + 1))));
  }
  return fields;
}

std::string field(const HeaderFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

enum class TransferEncoding { Identity, Base64, QuotedPrintable, Unknown };

TransferEncoding transferEncoding(std::string_view value) {
  std::string v = lower(trim(value));
  if (v.empty() || v == "7bit" || v == "8bit" || v == "binary") return TransferEncoding::Identity;
  if (v == "base64") return TransferEncoding::Base64;
  if (v == "quoted-printable") return TransferEncoding::QuotedPrintable;
  return TransferEncoding::Unknown;
}

struct Opened {
  HeaderFields header;
  GPtr<GMimeMessage> message;
  bool crlf = false;  // lines end in CRLF (judged by the first one)
};

Result<Opened> open(std::string_view raw) {
  Result<HeaderFields> header = readHeader(raw);
  if (!header) return header.error();
  std::string cte = field(*header, "Content-Transfer-Encoding");
  if (transferEncoding(cte) == TransferEncoding::Unknown) {
    return Error("unhandled transfer encoding \"" + cte + "\"");
  }
  initGMime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  // Part contents stay windows onto `stream` instead of being copied.
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return Error("cannot parse message");
  std::size_t eol = raw.find('\n');
  bool crlf = eol != std::string_view::npos && eol > 0 && raw[eol - 1] == '\r';
  return Opened{std::move(*header), std::move(message), crlf};
}

// --- Leaf parts ------------------------------------------------------------

// A header value of a part with its line folds undone, or "" when absent.
std::string partHeader(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  GMimeHeader* header = list ? g_mime_header_list_get_header(list, name) : nullptr;
  const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
  if (raw == nullptr) return {};
  std::string value;
  for (const char* p = raw; *p != '\0'; ++p) {
    if (*p != '\r' && *p != '\n') value += *p;
  }
  return std::string(trim(value));
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

struct Leaf {
  GMimeObject* object = nullptr;
  std::string mediaType;    // lower case, no parameters
  bool hasParams = false;   // the Content-Type parsed, so its parameters count
  std::string disposition;  // lower case, "" when absent
  TransferEncoding encoding = TransferEncoding::Identity;
  bool attachment = false;  // class: attachment part, else inline part
  bool counted = false;
  std::int64_t index = -1;         // when counted
  const char* boundary = nullptr;  // of the enclosing multipart, if any
};

Leaf describe(GMimeObject* object, const char* boundary) {
  Leaf leaf;
  leaf.object = object;
  leaf.boundary = boundary;
  std::string type = partHeader(object, "Content-Type");
  if (type.empty()) {
    leaf.mediaType = "text/plain";
  } else {
    std::string_view value = type;
    std::string_view media = trim(value.substr(0, value.find(';')));
    std::size_t slash = media.find('/');
    if (slash != std::string_view::npos && isToken(media.substr(0, slash)) &&
        isToken(media.substr(slash + 1))) {
      leaf.mediaType = lower(media);
      leaf.hasParams = true;
    } else {
      leaf.mediaType = lower(value);
    }
  }
  std::string disposition = partHeader(object, "Content-Disposition");
  leaf.disposition = lower(trim(std::string_view(disposition).substr(0, disposition.find(';'))));
  leaf.encoding = transferEncoding(partHeader(object, "Content-Transfer-Encoding"));

  if (leaf.disposition == "inline") {
    leaf.attachment = false;
  } else if (leaf.disposition == "attachment") {
    leaf.attachment = true;
  } else {
    leaf.attachment = leaf.mediaType.rfind("text/", 0) != 0;
  }
  leaf.counted =
      leaf.attachment || (leaf.mediaType != "text/plain" && leaf.mediaType != "text/html");
  return leaf;
}

std::string contentTypeParam(const Leaf& leaf, const char* name) {
  if (!leaf.hasParams) return {};
  GMimeContentType* type = g_mime_object_get_content_type(leaf.object);
  const char* value = type ? g_mime_content_type_get_parameter(type, name) : nullptr;
  return value ? std::string(value) : std::string();
}

std::string dispositionParam(const Leaf& leaf, const char* name) {
  if (leaf.disposition.empty()) return {};
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(leaf.object);
  const char* value = d ? g_mime_content_disposition_get_parameter(d, name) : nullptr;
  return value ? std::string(value) : std::string();
}

std::string filenameOf(const Leaf& leaf) {
  // An inline part is named by its type's parameter only: a disposition
  // filename on it is not what senders use to name inline content.
  std::string name = leaf.attachment ? dispositionParam(leaf, "filename") : std::string();
  if (name.empty()) name = contentTypeParam(leaf, "name");
  if (name.empty()) name = contentTypeFilename(leaf.mediaType, leaf.index);
  return name;
}

std::string readStream(GMimeStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  g_mime_stream_reset(stream);
  gint64 length = g_mime_stream_length(stream);
  if (length > 0) out.reserve(static_cast<std::size_t>(length));
  char buf[65536];
  for (;;) {
    ssize_t n = g_mime_stream_read(stream, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Where an enclosed message stands in `raw`: from its first header field to
// the line that closes its part. Empty when GMime's offsets do not fit.
std::string_view enclosedRaw(std::string_view raw, GMimeMessage* inner, const char* boundary) {
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(inner));
  if (list == nullptr || g_mime_header_list_get_count(list) == 0) return {};
  GMimeHeader* first = g_mime_header_list_get_header_at(list, 0);
  gint64 offset = g_mime_header_get_offset(first);
  std::string_view name = g_mime_header_get_name(first);
  if (offset < 0 || static_cast<std::size_t>(offset) >= raw.size() ||
      raw.substr(static_cast<std::size_t>(offset), name.size()) != name) {
    return {};
  }
  auto start = static_cast<std::size_t>(offset);
  std::size_t end = raw.size();
  if (boundary != nullptr && *boundary != '\0') {
    std::string delimiter = std::string("\n--") + boundary;
    for (std::size_t pos = raw.find(delimiter, start); pos != std::string_view::npos;
         pos = raw.find(delimiter, pos + 1)) {
      // A delimiter or closing line has nothing but white space after it.
      std::size_t after = pos + delimiter.size();
      if (raw.substr(after, 2) == "--") after += 2;
      while (after < raw.size() && (raw[after] == ' ' || raw[after] == '\t')) ++after;
      if (after == raw.size() || raw[after] == '\r' || raw[after] == '\n') {
        end = pos > start && raw[pos - 1] == '\r' ? pos - 1 : pos;
        break;
      }
    }
  }
  return raw.substr(start, end - start);
}

// The part's content with its transfer encoding removed; `ok` false when
// that encoding is broken (the bytes up to the fault are kept).
Decoded readContent(const Leaf& leaf, std::string_view raw, bool crlf) {
  if (GMIME_IS_MESSAGE_PART(leaf.object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(leaf.object));
    if (inner == nullptr) return {};
    // GMime has parsed the enclosed message already; its bytes are taken
    // from the raw message where GMime's offsets allow it.
    if (std::string_view bytes = enclosedRaw(raw, inner, leaf.boundary); !bytes.empty()) {
      return {std::string(bytes), true};
    }
    // Otherwise it is written back out: header values and part contents as
    // read, line ends in the style of the outer message.
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(
        options, crlf ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(inner), options, out.get());
    g_mime_format_options_free(options);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return {std::string(reinterpret_cast<const char*>(bytes->data), bytes->len), true};
  }
  if (!GMIME_IS_PART(leaf.object)) return {};
  GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(leaf.object));
  std::string encoded = wrapper ? readStream(g_mime_data_wrapper_get_stream(wrapper)) : "";
  switch (leaf.encoding) {
    case TransferEncoding::Base64:
      return decodeBase64(encoded);
    case TransferEncoding::QuotedPrintable:
      return decodeQuotedPrintable(encoded);
    default:
      return {std::move(encoded), true};
  }
}

// Calls `visit(leaf)` for each leaf part in order, numbering the counted
// ones, until `visit` returns false or a part has a transfer encoding we
// cannot read (which ends the walk, as a reader error would).
template <class Visit>
void walkLeaves(GMimeMessage* message, Visit&& visit) {
  std::int64_t counter = 0;
  bool going = true;
  auto step = [&](auto& self, GMimeObject* object, const char* boundary) -> void {
    if (!going || object == nullptr) return;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const char* own = g_mime_multipart_get_boundary(multipart);
      int count = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < count && going; ++i) {
        self(self, g_mime_multipart_get_part(multipart, i), own);
      }
      return;
    }
    Leaf leaf = describe(object, boundary);
    if (leaf.encoding == TransferEncoding::Unknown) {
      going = false;
      return;
    }
    if (leaf.counted) leaf.index = counter++;
    going = visit(leaf);
  };
  step(step, g_mime_message_get_mime_part(message), nullptr);
}

}  // namespace

std::string contentTypeFilename(std::string_view mediaType, std::int64_t index) {
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"application/pdf", ".pdf"},    {"image/jpeg", ".jpg"},    {"image/png", ".png"},
      {"image/gif", ".gif"},          {"image/webp", ".webp"},   {"application/zip", ".zip"},
      {"application/msword", ".doc"}, {"text/calendar", ".ics"}, {"application/ics", ".ics"},
  };
  std::string_view ext = ".bin";
  for (const auto& [type, e] : kExtensions) {
    if (type == mediaType) ext = e;
  }
  return "attachment" + std::to_string(index) + std::string(ext);
}

void parseMIME(std::string_view raw, MessageFull& m) {
  Result<Opened> opened = open(raw);
  if (opened) {
    const HeaderFields& header = opened->header;
    m.References = field(header, "References");
    if (m.MessageID.empty()) m.MessageID = field(header, "Message-Id");
    if (m.InReplyTo.empty()) m.InReplyTo = field(header, "In-Reply-To");

    walkLeaves(opened->message.get(), [&](const Leaf& leaf) {
      // A second text or html body would be dropped: no need to read it.
      if (!leaf.counted && !(leaf.mediaType == "text/html" ? m.HTMLBody : m.TextBody).empty()) {
        return true;
      }
      Decoded content = readContent(leaf, raw, opened->crlf);
      if (!content.ok) return true;  // unreadable: listed nowhere, number kept
      if (leaf.counted) {
        if (!m.Attachments) m.Attachments.emplace();
        m.Attachments->push_back(Attachment{
            .Index = leaf.index,
            .Filename = filenameOf(leaf),
            .ContentType = leaf.mediaType,
            .Size = static_cast<std::int64_t>(content.bytes.size()),
            .Inline = !leaf.attachment,
        });
      } else if (leaf.mediaType == "text/html") {
        if (m.HTMLBody.empty()) m.HTMLBody = std::move(content.bytes);
      } else if (m.TextBody.empty()) {
        m.TextBody = safeString(decodeCharset(content.bytes, contentTypeParam(leaf, "charset")));
      }
      return true;
    });
    if (!m.TextBody.empty() || !m.HTMLBody.empty()) return;
  }
  m.TextBody = safeString(raw);
}

Result<ExtractedAttachment> extractAttachment(std::string_view raw, std::int64_t index) {
  Result<Opened> opened = open(raw);
  if (!opened) return Error::wrap("parse", opened.error());
  std::optional<ExtractedAttachment> found;
  walkLeaves(opened->message.get(), [&](const Leaf& leaf) {
    if (!leaf.counted || leaf.index != index) return true;
    // A download returns what can be read, even of a broken encoding.
    found = ExtractedAttachment{
        .Content = readContent(leaf, raw, opened->crlf).bytes,
        .Filename = filenameOf(leaf),
        .ContentType = leaf.mediaType,
    };
    return false;
  });
  if (!found) return Error("attachment index " + std::to_string(index) + " not found");
  return std::move(*found);
}

}  // namespace postvale::imapclient::mime
