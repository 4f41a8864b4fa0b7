// RFC 2047 encoded words in header texts (subjects, display names).
#pragma once

#include <string>
#include <string_view>

namespace postvale::imapclient::mime {

// `raw` with its encoded words decoded, in any charset decodeCharset knows, B
// or Q encoded. White space between two decoded words is dropped; a word that
// cannot be decoded (unknown charset, bad base64 or Q escape) stays as it was
// written. The result is always valid UTF-8.
std::string decodeHeaderText(std::string_view raw);

}  // namespace postvale::imapclient::mime
