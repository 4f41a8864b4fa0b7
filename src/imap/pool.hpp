// The connections of one session: at most `max` logged-in clients, lent out
// one caller at a time. Everything runs on the io thread, so the pool's
// state needs no lock; what a lock would protect here is that no network
// exchange runs while the state is mid-update: the factory is awaited with
// the slot already counted, and every LOGOUT runs as a detached coroutine
// after the state is consistent again.
//
// Waiting callers of Acquire are parked on timers that are cancelled to wake
// them: Release and a failed factory wake one, ReapIdle and Close wake all.
// The pool must outlive every Acquire in progress.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "common/result.hpp"
#include "imap/client.hpp"
#include "imap/errors.hpp"

namespace postvale::imapclient {

// ClientT needs a public `lastUsed` (ClockT's time_point) and
// `awaitable<void> Close()`.
template <class ClientT>
class BasicPool {
 public:
  using ClientPtr = std::unique_ptr<ClientT>;
  using Factory = std::function<boost::asio::awaitable<Result<ClientPtr>>()>;
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  static constexpr int kMax = 3;

  BasicPool(
      boost::asio::any_io_executor executor, Factory factory,
      Clock now = [] { return std::chrono::steady_clock::now(); }, int max = kMax)
      : executor_(std::move(executor)),
        factory_(std::move(factory)),
        now_(std::move(now)),
        max_(max) {}
  BasicPool(const BasicPool&) = delete;
  BasicPool& operator=(const BasicPool&) = delete;

  // A client for the caller's exclusive use; hand it back with Release.
  // Waits while `max` clients are out. ErrPoolClosed once closed; a factory
  // error is passed on unchanged.
  boost::asio::awaitable<Result<ClientPtr>> Acquire() {
    while (!closed_) {
      if (!idle_.empty()) {
        // The most recently returned client goes out first.
        ClientPtr c = std::move(idle_.back());
        idle_.pop_back();
        co_return c;
      }
      if (inFlight_ < max_) {
        ++inFlight_;
        Result<ClientPtr> made = co_await factory_();
        if (made) co_return made;
        --inFlight_;
        signal();
        co_return made.error();
      }
      co_await wait();
    }
    co_return ErrPoolClosed;
  }

  // discard, or a closed pool: the client is logged out and its slot freed.
  // Otherwise it waits in the pool for the next Acquire.
  void Release(ClientPtr client, bool discard) {
    if (closed_ || discard) {
      --inFlight_;
      signal();
      logoutDetached(std::move(client));
      return;
    }
    client->lastUsed = now_();
    idle_.push_back(std::move(client));
    signal();
  }

  // Logs out the clients returned before now - maxIdle (strictly).
  void ReapIdle(std::chrono::steady_clock::duration maxIdle) {
    const TimePoint cutoff = now_() - maxIdle;
    std::vector<ClientPtr> reaped;
    std::vector<ClientPtr> kept;
    for (auto& c : idle_) {
      if (c->lastUsed < cutoff) {
        reaped.push_back(std::move(c));
        --inFlight_;
      } else {
        kept.push_back(std::move(c));
      }
    }
    idle_ = std::move(kept);
    if (!reaped.empty()) broadcast();
    for (auto& c : reaped) logoutDetached(std::move(c));
  }

  // Closes the pool for good: idle clients are logged out, waiters get
  // ErrPoolClosed, lent-out clients are logged out when they come back.
  void Close() {
    if (closed_) return;
    closed_ = true;
    std::vector<ClientPtr> taken = std::move(idle_);
    idle_.clear();
    broadcast();
    for (auto& c : taken) logoutDetached(std::move(c));
  }

  int inFlight() const { return inFlight_; }
  std::size_t idleCount() const { return idle_.size(); }
  std::size_t waiting() const { return waiters_.size(); }
  bool closed() const { return closed_; }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool listed = true;
  };

  boost::asio::awaitable<void> wait() {
    Waiter w(executor_);
    w.timer.expires_at(boost::asio::steady_timer::time_point::max());
    auto it = waiters_.insert(waiters_.end(), &w);
    // A waiter whose coroutine is torn down while parked leaves the list.
    struct Unlist {
      std::list<Waiter*>& list;
      typename std::list<Waiter*>::iterator it;
      Waiter& w;
      ~Unlist() {
        if (w.listed) list.erase(it);
      }
    } unlist{waiters_, it, w};
    co_await w.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  static void wake(Waiter* w) {
    w->listed = false;
    w->timer.cancel();
  }

  void signal() {
    if (waiters_.empty()) return;
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    wake(w);
  }

  void broadcast() {
    std::list<Waiter*> all = std::move(waiters_);
    waiters_.clear();
    for (Waiter* w : all) wake(w);
  }

  static boost::asio::awaitable<void> logout(ClientPtr client) { co_await client->Close(); }

  void logoutDetached(ClientPtr client) {
    boost::asio::co_spawn(executor_, logout(std::move(client)), boost::asio::detached);
  }

  boost::asio::any_io_executor executor_;
  Factory factory_;
  Clock now_;
  int max_;
  std::vector<ClientPtr> idle_;  // oldest return first
  int inFlight_ = 0;
  bool closed_ = false;
  std::list<Waiter*> waiters_;  // in arrival order
};

using Pool = BasicPool<Client>;
extern template class BasicPool<Client>;

// An open pool with no clients, a maximum of 3 and the given factory.
std::unique_ptr<Pool> NewPool(boost::asio::any_io_executor executor, Pool::Factory factory);

}  // namespace postvale::imapclient
