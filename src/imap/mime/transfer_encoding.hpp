// Content-Transfer-Encoding decoders that say whether the input was well
// formed, so that a part with a broken encoding can be told from a good one.
#pragma once

#include <string>
#include <string_view>

namespace postvale::imapclient::mime {

struct Decoded {
  std::string bytes;  // everything decoded up to the first error
  bool ok = true;
};

// Quoted-printable (RFC 2045 6.7): "=XY" with hex digits in either case,
// soft line breaks, trailing white space of a line dropped. A "=" followed by
// anything else is an error.
Decoded decodeQuotedPrintable(std::string_view in);

// Base64 with white space ignored. A character outside the alphabet, data
// after padding or a lone trailing character is an error; a missing final
// padding is not.
Decoded decodeBase64(std::string_view in);

}  // namespace postvale::imapclient::mime
