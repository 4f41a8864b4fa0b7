/*
 * Instantiates BasicPool for Client once, matching the header's extern declaration, and makes
 * pools on the heap.
 */
#include "imap/pool.hpp"

namespace postvale::imapclient {

template class BasicPool<Client>;

std::unique_ptr<Pool> NewPool(boost::asio::any_io_executor executor, Pool::Factory factory) {
  return std::make_unique<Pool>(std::move(executor), std::move(factory));
}

}  // namespace postvale::imapclient
