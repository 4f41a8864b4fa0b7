// Serves the embedded files: index pages, directory listings, redirects to
// canonical paths, byte ranges, and the plain 404 for everything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "server/handler.hpp"
#include "webui/fs.hpp"

namespace postvale::webui {

// The handler serving `tree`, which must outlive it.
server::Handler FileServer(const FileTree& tree);

// Content-Type for a file name by its extension; "" when unknown.
std::string_view contentTypeFor(std::string_view name);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
// Parses a Range header against a body of `size` bytes. nullopt: invalid;
// `noOverlap` set when every range starts past the end.
std::optional<std::vector<ByteRange>> parseRange(std::string_view header, std::uint64_t size,
                                                 bool& noOverlap);

}  // namespace postvale::webui
