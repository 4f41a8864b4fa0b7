/*
 * Builds and walks a read-only tree over the embedded files. The constructor turns each flat path
 * into a file node and creates the directory nodes above it on demand; Open later walks the tree
 * one path element at a time from the root. nodes_ owns every node with the root first, while
 * children hold plain pointers into it. FS builds the tree once and stops the program if
 * index.html is missing.
 */
#include "webui/fs.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace postvale::webui {

FileTree::FileTree(std::span<const EmbeddedFile> files) {
  std::map<std::string, Node*, std::less<>> byPath;
  auto root = std::make_unique<Node>();
  root->dir = true;
  byPath[""] = root.get();
  nodes_.push_back(std::move(root));
  // Recursive through self: for "fonts/sub/x" it first makes "fonts", then "fonts/sub", stopping
  // at any path already in byPath; "" is the root.
  auto ensureDir = [&](auto& self, const std::string& path) -> Node* {
    if (auto it = byPath.find(path); it != byPath.end()) return it->second;
    std::size_t slash = path.rfind('/');
    Node* parent = self(self, slash == std::string::npos ? std::string() : path.substr(0, slash));
    auto node = std::make_unique<Node>();
    node->path = path;
    node->name = slash == std::string::npos ? path : path.substr(slash + 1);
    node->dir = true;
    parent->children.push_back(node.get());
    byPath[path] = node.get();
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
  };
  for (const auto& f : files) {
    std::string path = f.path;
    std::size_t slash = path.rfind('/');
    Node* parent =
        ensureDir(ensureDir, slash == std::string::npos ? std::string() : path.substr(0, slash));
    auto node = std::make_unique<Node>();
    node->path = path;
    node->name = slash == std::string::npos ? path : path.substr(slash + 1);
    node->data = {reinterpret_cast<const char*>(f.data), f.size};
    parent->children.push_back(node.get());
    byPath[path] = node.get();
    nodes_.push_back(std::move(node));
  }
  // Sorting only after every insert keeps each directory's children in name order for ReadDir and
  // the directory listings.
  for (auto& n : nodes_) {
    std::sort(n->children.begin(), n->children.end(),
              [](const Node* a, const Node* b) { return a->name < b->name; });
  }
}

const FileTree::Node* FileTree::Open(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const Node* node = nodes_.front().get();
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    auto it = std::find_if(node->children.begin(), node->children.end(),
                           [&](const Node* c) { return c->name == seg; });
    // A file has no children, so a longer path through it, such as "index.html/x", gives nullptr.
    if (it == node->children.end()) return nullptr;
    node = *it;
  }
  return node;
}

std::vector<const FileTree::Node*> FileTree::ReadDir(std::string_view path) const {
  const Node* n = Open(path);
  if (!n || !n->dir) return {};
  return n->children;
}

const FileTree& FS() {
  static const FileTree tree(embeddedFiles());
  // A tree without its index page means the build embedded the wrong folder.
  static const bool checked = [] {
    if (!tree.Open("index.html")) {
      std::fputs("webui: embedded files lack dist/index.html\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)checked;
  return tree;
}

}  // namespace postvale::webui
