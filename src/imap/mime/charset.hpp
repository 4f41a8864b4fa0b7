// Character-set conversion to UTF-8 by IANA charset name, and UTF-8 repair.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postvale::imapclient::mime {

// `bytes` converted from `charset` to UTF-8. Empty, UTF-8 and ASCII names,
// names the IANA registry does not know, names without a converter and bytes
// that do not convert all give the bytes back unchanged.
std::string decodeCharset(std::string_view bytes, std::string_view charset);

// As decodeCharset, but nullopt where decodeCharset would give the bytes back
// because of an unknown charset or a failed conversion.
std::optional<std::string> convertCharset(std::string_view bytes, std::string_view charset);

// `bytes` with every run of invalid UTF-8 removed.
std::string safeString(std::string_view bytes);

}  // namespace postvale::imapclient::mime
