#include "l7http/asiostream.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>

namespace nk::l7http {

namespace {

using ErasedHandler = boost::asio::any_completion_handler<void(stream::ErrorCode, size_t)>;

void postResult(const AsioStream::executor_type& ex, ErasedHandler h, stream::ErrorCode ec,
                size_t n) {
  boost::asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

}  // namespace

void AsioStream::readOther(boost::asio::mutable_buffer first, Handler h) {
  if (expired_) return postResult(ex_, std::move(h), boost::asio::error::operation_aborted, 0);
  if (pos_ < replay_.size() || first.size() == 0) {
    size_t n = boost::asio::buffer_copy(first, boost::asio::buffer(replay_) + pos_);
    pos_ += n;
    return postResult(ex_, std::move(h), stream::ErrorCode(), n);
  }
  boost::asio::co_spawn(ex_, s_->ReadSome(first),
                        [h = std::move(h)](std::exception_ptr e, stream::IoResult r) mutable {
                          if (e) r.ec = boost::asio::error::fault;
                          std::move(h)(r.ec, r.n);
                        });
}

void AsioStream::writeOther(boost::asio::const_buffer out, Handler h) {
  if (out.size() == 0) return postResult(ex_, std::move(h), stream::ErrorCode(), 0);
  boost::asio::co_spawn(ex_, s_->Write(out),
                        [h = std::move(h)](std::exception_ptr e, stream::IoResult r) mutable {
                          if (e) r.ec = boost::asio::error::fault;
                          std::move(h)(r.ec, r.n);
                        });
}

}  // namespace nk::l7http
