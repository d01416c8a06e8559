#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "l7http/internal.h"
#include "log/log.h"

namespace nk::l7http {

namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

stream::TimePoint earlier(stream::TimePoint a, stream::TimePoint b) {
  if (b == stream::TimePoint{}) return a;
  return std::min(a, b);
}

// Content-Length together with Transfer-Encoding, or Content-Length twice, leave the end of the
// request to interpretation: a backend that reads it differently would take the rest for a second
// request that no rule has seen. So does a length given as a list ("5, 5"), which some read as one
// value and others refuse, and a transfer coding that does not end in chunked, which leaves a
// request without a way to find its end.
bool ambiguousFraming(const RequestParser& p) {
  size_t lengths = 0;
  bool te = false;
  for (const auto& f : p.get()) {
    if (f.name() == http::field::content_length) {
      lengths++;
      if (f.value().find_first_not_of("0123456789") != std::string_view::npos) return true;
    }
    if (f.name() == http::field::transfer_encoding) te = true;
  }
  return lengths > 1 || (lengths > 0 && te) || (te && !p.chunked());
}

}  // namespace

bool HeaderCount::TooMany(const boost::beast::flat_buffer& buf) {
  const auto* data = static_cast<const char*>(buf.data().data());
  const size_t size = buf.size();
  while (!ended_ && seen_ < size) {
    if (line_ == 0) first_ = data[seen_];
    const void* nl = std::memchr(data + seen_, '\n', size - seen_);
    if (nl == nullptr) {
      line_ += size - seen_;
      bytes_ += size - seen_;
      seen_ = size;
      break;
    }
    const size_t at = static_cast<const char*>(nl) - data;
    line_ += at - seen_;  // the line's bytes before its line break
    bytes_ += at + 1 - seen_;
    seen_ = at + 1;
    const bool empty = line_ == 0 || (line_ == 1 && first_ == '\r');
    if (lines_ > 0 && empty) {
      ended_ = true;
    } else if (lines_ > 0 && first_ != ' ' && first_ != '\t') {
      fields_++;  // a line that starts with white space goes on with the field before it
    }
    lines_++;
    line_ = 0;
  }
  return fields_ > kFieldLimit || bytes_ > kHeaderLimit;
}

ReadWatch::ReadWatch(stream::Stream& s, AsioStream& io, const AsioStream::executor_type& ex)
    : timer_(ex), st_(std::make_shared<State>()) {
  st_->s = &s;
  st_->io = &io;
  st_->timer = &timer_;
}

// The timer's destruction ends a wait in progress; its handler then finds the side gone.
ReadWatch::~ReadWatch() {
  st_->s = nullptr;
  st_->io = nullptr;
  st_->timer = nullptr;
}

void ReadWatch::Start(stream::TimePoint due) {
  State& st = *st_;
  st.due = due;
  st.reading = true;
  if (due != stream::TimePoint{} && (!st.armed || due < st.armed_at)) arm(st_, due);
}

stream::ErrorCode ReadWatch::End(stream::ErrorCode ec) {
  State& st = *st_;
  st.reading = false;
  if (!st.expired) return ec;
  st.expired = false;
  st.io->set_expired(false);
  return ec ? stream::ErrorCode(asio::error::timed_out) : ec;
}

void ReadWatch::arm(const std::shared_ptr<State>& st, stream::TimePoint at) {
  st->armed = true;
  st->armed_at = at;
  uint64_t generation = ++st->generation;
  st->timer->expires_at(at);
  st->timer->async_wait([st, generation](const stream::ErrorCode&) { woken(st, generation); });
}

void ReadWatch::woken(const std::shared_ptr<State>& st, uint64_t generation) {
  if (st->s == nullptr || generation != st->generation) return;
  st->armed = false;
  if (!st->reading || st->due == stream::TimePoint{}) return;
  if (stream::Clock::now() < st->due) {
    arm(st, st->due);
    return;
  }
  // Reads fail from here on until the reader has seen it; the one waiting now is cancelled.
  st->expired = true;
  st->io->set_expired(true);
  stream::ErrorCode ignored;
  st->s->Socket().cancel(ignored);
}

asio::awaitable<ReadOutcome> ReadRequest(Side& c, RequestParser& p, const Options& o,
                                         stream::TimePoint hard_deadline) {
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);  // bodies are streamed, never held
  if (c.buf.size() == 0) {
    c.watch.Start(earlier(stream::Clock::now() + o.inactivity_timeout, hard_deadline));
    auto [ec, n] = co_await c.io.async_read_some(c.buf.prepare(4096), kTuple);
    if (c.watch.End(ec)) co_return ReadOutcome::Ended;
    c.buf.commit(n);
  }
  stream::ErrorCode ec =
      co_await ReadHeader(c, p, earlier(stream::Clock::now() + o.header_timeout, hard_deadline));
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::timed_out ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
    co_return ReadOutcome::Ended;
  }
  if (ec) {
    log::Info("HTTP request refused: %s", ec.message());
    co_await SendText(
        c,
        ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                        : http::status::bad_request,
        ec == http::error::header_limit ? "Request Header Fields Too Large" : "Bad Request", false);
    co_return ReadOutcome::Refused;
  }
  if (ambiguousFraming(p)) {
    log::Info("HTTP request refused: ambiguous message length");
    co_await SendText(c, http::status::bad_request, "Bad Request", false);
    co_return ReadOutcome::Refused;
  }
  co_return ReadOutcome::Request;
}

asio::awaitable<stream::ErrorCode> SendText(Side& c, http::status st, std::string_view text,
                                            bool keep_alive) {
  http::response<http::string_body> r{st, 11};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body() = std::string(text) + "\n";
  r.keep_alive(keep_alive);
  r.prepare_payload();
  c.watch.Start(stream::Clock::now() + c.page_timeout);
  auto [ec, n] = co_await WriteAnswer(c, r);
  co_return c.watch.End(ec);
}

asio::awaitable<std::tuple<stream::ErrorCode, size_t>> WriteAnswer(
    Side& c, http::response<http::string_body>& r) {
  if (!c.hsts.empty()) r.set(http::field::strict_transport_security, c.hsts);
  co_return co_await http::async_write(c.io, r, kTuple);
}

asio::awaitable<bool> DiscardBody(Side& c, RequestParser& p, const Options& o) {
  if (p.is_done()) co_return true;
  Parser<true, http::buffer_body> bp(std::move(p));
  char sink[16384];
  size_t left = 256 << 10;
  while (!bp.is_done()) {
    bp.get().body().data = sink;
    bp.get().body().size = sizeof sink;
    c.watch.Start(stream::Clock::now() + o.header_timeout);
    auto [ec, n] = co_await http::async_read_some(c.io, c.buf, bp, kTuple);
    if (c.watch.End(ec) && ec != http::error::need_buffer) co_return false;
    size_t got = sizeof sink - bp.get().body().size;
    if (got > left) co_return false;
    left -= got;
  }
  c.Settle();
  co_return true;
}

}  // namespace nk::l7http
