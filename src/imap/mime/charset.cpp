/*
 * Turns bytes in a named charset into UTF-8 through ICU, and strips invalid UTF-8. convertCharset
 * lowers and trims the name and passes UTF-8 and ASCII names straight through. Other names are
 * resolved through the local alias table, then ICU's IANA and MIME alias tags, before a
 * stop-on-error conversion to UTF-16 and on to UTF-8. decodeCharset wraps convertCharset and falls
 * back to the input bytes. safeString stands apart: it drops ill-formed UTF-8 sequences and copies
 * only when it finds one.
 */
#include "imap/mime/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace postvale::imapclient::mime {
namespace {

// Lowering is ASCII-only: bytes outside A-Z, non-ASCII ones included, are kept as they are.
// Trimming removes only space, tab, CR and LF.
std::string lowerTrimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// Registered IANA names and aliases that ICU's alias table does not tag as
// IANA (mostly the "cs" aliases added to the registry later), with a name
// ICU opens the right converter by.
constexpr std::pair<std::string_view, const char*> kExtraAliases[] = {
    {"windows-874", "windows-874-2000"},
    {"cswindows874", "windows-874-2000"},
    {"csgbk", "GBK"},
    {"csgb18030", "GB18030"},
    {"cshzgb2312", "HZ-GB-2312"},
    {"csbig5hkscs", "Big5-HKSCS"},
    {"cskoi8u", "KOI8-U"},
    {"cstis620", "TIS-620"},
    {"csiso2022cn", "ISO-2022-CN"},
    {"csibm00858", "IBM00858"},
    {"csutf8", "UTF-8"},
    {"csutf7", "UTF-7"},
    {"csunicode11utf7", "UTF-7"},
    {"unicode-1-1-utf-7", "UTF-7"},
    {"csunicode", "ISO-10646-UCS-2"},
    {"csutf16", "UTF-16"},
    {"csutf16be", "UTF-16BE"},
    {"csutf16le", "UTF-16LE"},
    {"csutf32", "UTF-32"},
    {"csutf32be", "UTF-32BE"},
    {"csutf32le", "UTF-32LE"},
    {"csiso885913", "ISO-8859-13"},
    {"csiso885914", "ISO-8859-14"},
    {"csiso885915", "ISO-8859-15"},
    {"csiso885916", "ISO-8859-16"},
    {"cswindows1250", "windows-1250"},
    {"cswindows1251", "windows-1251"},
    {"cswindows1252", "windows-1252"},
    {"cswindows1253", "windows-1253"},
    {"cswindows1254", "windows-1254"},
    {"cswindows1255", "windows-1255"},
    {"cswindows1256", "windows-1256"},
    {"cswindows1257", "windows-1257"},
    {"cswindows1258", "windows-1258"},
};

// ICU's converter name for an IANA charset name, or nullptr.
const char* converterName(const std::string& name) {
  // The local table is checked first, so its entries win over whatever ICU maps the same name to.
  // The name must already be lowered and trimmed, since every entry is lowercase.
  for (const auto& [alias, converter] : kExtraAliases) {
    if (name == alias) return converter;
  }
  // The IANA tag is asked first, then MIME. A name ICU lists under neither tag falls through to
  // nullptr.
  for (const char* standard : {"IANA", "MIME"}) {
    UErrorCode err = U_ZERO_ERROR;
    const char* canonical = ucnv_getCanonicalName(name.c_str(), standard, &err);
    if (U_SUCCESS(err) && canonical != nullptr && *canonical != '\0') return canonical;
  }
  return nullptr;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::optional<std::string> toUtf8(std::string_view bytes, const char* converter) {
  UErrorCode err = U_ZERO_ERROR;
  // ucnv_open returns a converter the caller owns; the unique_ptr with ConverterCloser closes it
  // on every return path.
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(converter, &err));
  if (U_FAILURE(err)) return std::nullopt;
  // Any unmapped or malformed input stops the conversion: the caller then
  // keeps the original bytes rather than a half-converted text.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;

  // One UTF-16 unit per input byte plus slack covers most charsets in one pass. When more units
  // are needed, the call reports U_BUFFER_OVERFLOW_ERROR with the needed length in n.
  std::vector<UChar> utf16(bytes.size() + 16);
  int32_t n = ucnv_toUChars(conv.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    utf16.resize(static_cast<std::size_t>(n) + 1);
    err = U_ZERO_ERROR;
    // The first call left the converter with mid-stream state, so it is reset before the retry
    // starts again from the first byte.
    ucnv_resetToUnicode(conv.get());
    n = ucnv_toUChars(conv.get(), utf16.data(), static_cast<int32_t>(utf16.size()), bytes.data(),
                      static_cast<int32_t>(bytes.size()), &err);
  }
  if (U_FAILURE(err)) return std::nullopt;

  // Each UTF-16 unit gives at most 3 UTF-8 bytes, and a surrogate pair (two units) gives 4, so n *
  // 3 always suffices; for example, 2 CJK units become 6 bytes.
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int32_t len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, utf16.data(), n, &err);
  // Filling the buffer exactly leaves no room for a terminator; len is still the written length,
  // which is why the string is resized to len.
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::optional<std::string> convertCharset(std::string_view bytes, std::string_view charset) {
  std::string name = lowerTrimmed(charset);
  // These names return the bytes untouched, without checking that they are valid UTF-8 or ASCII.
  if (name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii") {
    return std::string(bytes);
  }
  const char* converter = converterName(name);
  if (converter == nullptr) return std::nullopt;
  return toUtf8(bytes, converter);
}

std::string decodeCharset(std::string_view bytes, std::string_view charset) {
  std::optional<std::string> converted = convertCharset(bytes, charset);
  return converted ? std::move(*converted) : std::string(bytes);
}

std::string safeString(std::string_view bytes) {
  // U8_NEXT moves i past one code point, or past an ill-formed sequence and sets c negative. Each
  // negative c ends a valid run, which is copied, and the bad bytes are skipped. Example: "a\xFFb"
  // copies "a", skips 0xFF, then appends "b" at the end, giving "ab".
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  std::string out;
  int32_t runStart = 0;  // start of the valid run not yet copied
  int32_t i = 0;
  bool repaired = false;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      if (!repaired) {
        // Memory is reserved only once a bad sequence turns up; fully valid input returns a plain
        // copy below.
        out.reserve(bytes.size());
        repaired = true;
      }
      out.append(bytes.data() + runStart, static_cast<std::size_t>(start - runStart));
      runStart = i;
    }
  }
  if (!repaired) return std::string(bytes);
  // Appends the valid run after the last bad sequence, which may be empty.
  out.append(bytes.data() + runStart, static_cast<std::size_t>(length - runStart));
  return out;
}

}  // namespace postvale::imapclient::mime
