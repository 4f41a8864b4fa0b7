// The reply a handler builds. Header-only, like Request.
//
// A handler either fills in status, headers and a whole body and returns
// (the connection then sends it), or streams: startStream() sends status and
// headers at once, and each write() sends one chunk and flushes it. A failed
// stream write returns an error; the handler must then return. Stream writes
// fail once the server's write time limit has passed since the request was
// read, which ends every long-lived stream after a while.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"
#include "server/request.hpp"

namespace postvale::server {

class Response;

// Implemented by the connection that owns the socket.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual boost::asio::awaitable<Status> sendHead(Response& resp) = 0;
  virtual boost::asio::awaitable<Status> sendChunk(std::string_view data) = 0;
};

class Response {
 public:
  struct Header {
    std::string name;
    std::string value;
  };

  // Makes the object ready for the next request; keeps its buffers.
  void reset(StreamSink* sink = nullptr) {
    status_ = 200;
    count_ = 0;
    ownBody_.clear();
    body_ = {};
    streaming_ = false;
    sink_ = sink;
  }

  // Replaces every header of that name (any letter case) by one.
  void setHeader(std::string_view name, std::string_view value) {
    std::size_t keep = 0;
    bool replaced = false;
    for (std::size_t i = 0; i < count_; ++i) {
      if (detail::equalsIgnoreCase(slots_[i].name, name)) {
        if (replaced) continue;
        slots_[i].value.assign(value);
        replaced = true;
      }
      if (keep != i) std::swap(slots_[keep], slots_[i]);
      ++keep;
    }
    count_ = keep;
    if (!replaced) addHeader(name, value);
  }
  // Appends a header, keeping earlier ones of the same name (Set-Cookie).
  void addHeader(std::string_view name, std::string_view value) {
    if (count_ == slots_.size()) slots_.emplace_back();
    slots_[count_].name.assign(name);
    slots_[count_].value.assign(value);
    ++count_;
  }
  void removeHeader(std::string_view name) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (detail::equalsIgnoreCase(slots_[i].name, name)) continue;
      if (keep != i) std::swap(slots_[keep], slots_[i]);
      ++keep;
    }
    count_ = keep;
  }
  // The first value of header `name`; "" when absent.
  std::string_view header(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (detail::equalsIgnoreCase(slots_[i].name, name)) return slots_[i].value;
    }
    return {};
  }
  std::size_t headerCount() const { return count_; }
  const Header& headerAt(std::size_t i) const { return slots_[i]; }

  void setStatus(int status) { status_ = status; }
  int status() const { return status_; }

  // The whole body, owned by the response.
  void body(std::string b) {
    ownBody_ = std::move(b);
    body_ = ownBody_;
  }
  // Appends to the owned body.
  void append(std::string_view data) {
    if (body_.data() != ownBody_.data()) ownBody_.assign(body_);
    ownBody_.append(data);
    body_ = ownBody_;
  }
  // A body that lives longer than the response (embedded files): not copied.
  void bodyView(std::string_view b) {
    ownBody_.clear();
    body_ = b;
  }
  std::string_view bodyData() const { return body_; }

  // Sends status and headers now; the body follows through write().
  boost::asio::awaitable<Status> startStream() {
    if (streaming_) co_return Status{};
    if (!sink_) co_return Error("http: response cannot stream");
    streaming_ = true;
    co_return co_await sink_->sendHead(*this);
  }
  // Sends one piece of a streamed body and flushes it.
  boost::asio::awaitable<Status> write(std::string_view data) {
    if (!streaming_) {
      Status s = co_await startStream();
      if (!s) co_return s;
    }
    co_return co_await sink_->sendChunk(data);
  }
  bool streaming() const { return streaming_; }

 private:
  int status_ = 200;
  std::vector<Header> slots_;  // the first count_ are in use
  std::size_t count_ = 0;
  std::string ownBody_;
  std::string_view body_;
  bool streaming_ = false;
  StreamSink* sink_ = nullptr;
};

}  // namespace postvale::server
