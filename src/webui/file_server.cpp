/*
 * Serves the files of a FileTree over HTTP. FileServer builds one Server, which at construction
 * walks the tree and caches each file's Content-Type and decimal length, keyed by node address.
 * For each request, handle first redirects to canonical paths, then answers with a 404, a
 * directory listing or the file. serveContent reads the Range header through parseRange and
 * answers with the whole file, a single 206 slice, a multipart/byteranges body or a 416. The tree
 * is only ever read.
 */
#include "webui/file_server.hpp"

#include <openssl/rand.h>

#include <charconv>
#include <string>
#include <unordered_map>

#include "server/url.hpp"

namespace postvale::webui {

namespace {

using server::Request;
using server::Response;
using Node = FileTree::Node;

struct FileInfo {
  std::string_view contentType;
  std::string length;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Non-negative decimal with an optional '+', as strconv.ParseInt reads it.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  // Example: "+42" reads as 42 and "42x" as nothing. from_chars accepts no sign for unsigned
  // types, so "-1" fails too, and values above INT64_MAX are refused as if they overflowed.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || n > INT64_MAX) return std::nullopt;
  return n;
}

std::string number(std::uint64_t n) {
  return std::to_string(n);
}

// The end is inclusive: start 10 and length 90 in a 100-byte file give "bytes 10-99/100".
std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + number(r.start) + "-" + number(r.start + r.length - 1) + "/" + number(size);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void plainError(Response& resp, int status, std::string_view text) {
  resp.removeHeader("Content-Length");
  resp.setHeader("Content-Type", "text/plain; charset=utf-8");
  resp.setHeader("X-Content-Type-Options", "nosniff");
  resp.setStatus(status);
  std::string body(text);
  body += '\n';
  resp.body(std::move(body));
}

// A redirect relative to the request's own path, query kept.
void localRedirect(const Request& req, Response& resp, std::string target) {
  if (!req.rawQuery().empty()) target.append("?").append(req.rawQuery());
  resp.setHeader("Location", target);
  resp.setStatus(301);
}

// Each child becomes one link, and directories get a trailing '/' so following the link does not
// hit the directory redirect. The href is path-escaped and then HTML-escaped; the link text is
// only HTML-escaped. Children arrive already sorted by name.
void dirList(const Node& dir, Response& resp) {
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const Node* c : dir.children) {
    std::string name = c->name + (c->dir ? "/" : "");
    body += "<a href=\"" + server::htmlEscape(server::escapePath(name)) + "\">" +
            server::htmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  resp.setHeader("Content-Type", "text/html; charset=utf-8");
  resp.body(std::move(body));
}

std::string boundary() {
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

class Server {
 public:
  // Fills info_ for every file before any request, so info_.at in serveContent always finds its
  // node.
  explicit Server(const FileTree& tree) : tree_(tree) { index(tree.root()); }

  boost::asio::awaitable<void> serve(Request& req, Response& resp) const {
    handle(req, resp);
    co_return;
  }

 private:
  void index(const Node& n) {
    if (!n.dir) {
      info_[&n] = FileInfo{contentTypeFor(n.name), number(n.data.size())};
      return;
    }
    for (const Node* c : n.children) index(*c);
  }

  void handle(const Request& req, Response& resp) const {
    std::string_view url = req.path();
    // Example: "/fonts/index.html" redirects to "./", which resolves to "/fonts/", so an index
    // page is reached only through its directory.
    if (url.ends_with("/index.html")) return localRedirect(req, resp, "./");
    const Node* node = tree_.Open(url);
    if (!node) return plainError(resp, 404, "404 page not found");
    if (node->dir) {
      // A directory without a trailing slash, e.g. "/fonts", is sent to "fonts/", which resolves
      // against "/fonts" to "/fonts/".
      if (url.empty() || url.back() != '/') return localRedirect(req, resp, baseName(url) + "/");
      const Node* idx = nullptr;
      for (const Node* c : node->children) {
        if (c->name == "index.html" && !c->dir) idx = c;
      }
      if (!idx) return dirList(*node, resp);
      node = idx;
    } else if (url.back() == '/') {
      return localRedirect(req, resp, "../" + baseName(url));
    }
    serveContent(req, resp, *node);
  }

  void serveContent(const Request& req, Response& resp, const Node& file) const {
    const FileInfo& info = info_.at(&file);
    std::uint64_t size = file.data.size();
    if (!info.contentType.empty()) resp.setHeader("Content-Type", info.contentType);
    std::string_view rangeHeader = req.header("Range");
    // Files carry no validators, so a conditional range never applies.
    if (req.hasHeader("If-Range")) rangeHeader = {};
    bool noOverlap = false;
    // An absent Range header yields an empty list, which falls through to the whole-file answer
    // below.
    auto ranges = parseRange(rangeHeader, size, noOverlap);
    if (!ranges) {
      if (noOverlap) resp.setHeader("Content-Range", "bytes */" + info.length);
      return plainError(resp, 416,
                        noOverlap ? "invalid range: failed to overlap" : "invalid range");
    }
    std::uint64_t total = 0;
    for (const auto& r : *ranges) total += r.length;
    // Ranges that add up to more than the file are dropped and the whole file is sent with 200,
    // e.g. "bytes=0-99,0-99" on a 100-byte file.
    if (total > size) ranges->clear();

    resp.setHeader("Accept-Ranges", "bytes");
    if (ranges->empty()) {
      resp.setHeader("Content-Length", info.length);
      resp.bodyView(file.data);
      return;
    }
    resp.setStatus(206);
    if (ranges->size() == 1) {
      const ByteRange& r = ranges->front();
      resp.setHeader("Content-Range", contentRange(r, size));
      resp.setHeader("Content-Length", number(r.length));
      resp.bodyView(file.data.substr(r.start, r.length));
      return;
    }
    // Each part is a delimiter line, a Content-Range line, an optional Content-Type line and a
    // blank line, then its bytes. Every part after the first starts with CRLF, the body ends with
    // the closing delimiter, and Content-Type is replaced by multipart with this boundary.
    std::string b = boundary();
    std::string body;
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& r = (*ranges)[i];
      body += i == 0 ? "--" : "\r\n--";
      body += b + "\r\nContent-Range: " + contentRange(r, size) + "\r\n";
      if (!info.contentType.empty())
        body += "Content-Type: " + std::string(info.contentType) + "\r\n";
      body += "\r\n";
      body.append(file.data.substr(r.start, r.length));
    }
    body += "\r\n--" + b + "--\r\n";
    resp.setHeader("Content-Type", "multipart/byteranges; boundary=" + b);
    resp.setHeader("Content-Length", number(body.size()));
    resp.body(std::move(body));
  }

  const FileTree& tree_;
  std::unordered_map<const Node*, FileInfo> info_;
};

}  // namespace

// Matches from the last dot and is case sensitive, so "a.min.js" is JavaScript while "A.PNG" and
// "Makefile" both get "".
std::string_view contentTypeFor(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return {};
}

std::optional<std::vector<ByteRange>> parseRange(std::string_view s, std::uint64_t size,
                                                 bool& noOverlap) {
  noOverlap = false;
  std::vector<ByteRange> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  bool sawNoOverlap = false;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        if (end.empty() || end.front() == '-') return std::nullopt;
        auto n = parseNumber(end);
        if (!n) return std::nullopt;
        // A suffix longer than the file is clamped: on 100 bytes, "-30" gives start 70 length 30
        // and "-500" gives start 0 length 100.
        std::uint64_t i = std::min(*n, size);
        r.start = size - i;
        r.length = size - r.start;
        ranges.push_back(r);
      } else {
        auto i = parseNumber(start);
        if (!i) return std::nullopt;
        // A start at or past the end is not an error on its own; it fails the header only when no
        // other range is usable.
        if (*i >= size) {
          sawNoOverlap = true;
        } else {
          r.start = *i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseNumber(end);
            if (!e || r.start > *e) return std::nullopt;
            // The end is clamped to the last byte: "10-200" on 100 bytes gives start 10 length 90.
            // An end before the start makes the header invalid.
            std::uint64_t last = std::min(*e, size - 1);
            r.length = last - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (sawNoOverlap && ranges.empty()) {
    noOverlap = true;
    return std::nullopt;
  }
  return ranges;
}

server::Handler FileServer(const FileTree& tree) {
  // The handler holds the Server through a shared_ptr, so the Server lives as long as any copy of
  // the handler; the tree itself is only referenced.
  auto server = std::make_shared<const Server>(tree);
  return [server](Request& req, Response& resp) { return server->serve(req, resp); };
}

}  // namespace postvale::webui
