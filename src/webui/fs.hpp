// The web client's files, compiled into the program from src/webui/dist.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace postvale::webui {

// One file as the build embedded it; `path` is relative to dist/.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};
// Every embedded file, sorted by path (generated at build time).
std::span<const EmbeddedFile> embeddedFiles();

// A read-only tree over the embedded files; directories are implied by the
// file paths.
class FileTree {
 public:
  struct Node {
    std::string path;  // "" for the root, "fonts", "fonts/Inter-Variable.woff2"
    std::string name;  // last path element
    bool dir = false;
    std::string_view data;              // files only
    std::vector<const Node*> children;  // directories only, sorted by name
  };

  explicit FileTree(std::span<const EmbeddedFile> files);
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  // The node at `path` ("/fonts/x", "fonts/x"; "" or "/" for the root), or
  // nullptr. The path must be clean.
  const Node* Open(std::string_view path) const;
  // The entries of a directory, sorted by name; empty for a file or nothing.
  std::vector<const Node*> ReadDir(std::string_view path) const;
  const Node& root() const { return *nodes_.front(); }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

// The tree of the embedded dist/ directory, rooted at dist/.
const FileTree& FS();

}  // namespace postvale::webui
