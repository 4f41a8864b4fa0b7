#include "common/workers.hpp"

namespace postvale {

boost::asio::thread_pool& workerPool() {
  // Never destroyed: work may still be queued when the process exits.
  static auto* pool = new boost::asio::thread_pool(kWorkerThreads);
  return *pool;
}

}  // namespace postvale
