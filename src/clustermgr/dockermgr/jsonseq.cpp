#include "clustermgr/dockermgr/jsonseq.h"

#include <string_view>

namespace nk::clustermgr::dockermgr {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool Delimiter(char c) {
  return Blank(c) || std::string_view("{}[],:\"").find(c) != std::string_view::npos;
}

}  // namespace

void JSONSeqSplitter::Compact() {
  if (start_ > 0 && start_ * 2 >= buf_.size()) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
}

bool JSONSeqSplitter::Pending() {
  while (start_ < buf_.size() && Blank(buf_[start_])) ++start_;
  if (scan_ < start_) scan_ = start_;
  Compact();
  return start_ < buf_.size();
}

JSONSeqSplitter::Status JSONSeqSplitter::Next(std::string& value, bool at_end) {
  if (!Pending()) return Status::kNeedMore;
  const char first = buf_[start_];
  auto take = [&](size_t end) {
    value.assign(buf_, start_, end - start_);
    start_ = scan_ = end;
    depth_ = 0;
    in_string_ = escape_ = false;
    Compact();
    return Status::kValue;
  };
  if (first == '{' || first == '[' || first == '"') {
    if (scan_ == start_) {  // nothing of this value scanned yet
      if (first == '"') {
        in_string_ = true;
      } else {
        depth_ = 1;
      }
      ++scan_;
    }
    for (; scan_ < buf_.size(); ++scan_) {
      if (scan_ - start_ >= max_) return Status::kTooLarge;  // this byte would pass the cap
      char c = buf_[scan_];
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (depth_ == 0) return take(scan_ + 1);
        }
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) return take(scan_ + 1);
      }
    }
    return Status::kNeedMore;
  }
  if (Delimiter(first)) return Status::kSyntax;  // '}', ']', ',' or ':' cannot begin a value
  // A number or a literal ends at the first delimiter.
  while (scan_ < buf_.size() && !Delimiter(buf_[scan_])) {
    if (++scan_ - start_ > max_) return Status::kTooLarge;
  }
  if (scan_ < buf_.size() || at_end) return take(scan_);
  return Status::kNeedMore;
}

SeqEnd JSONSeqReader::Next(std::string& value, util::Error& err) {
  for (;;) {
    switch (split_.Next(value, at_end_)) {
      case JSONSeqSplitter::Status::kValue:
        return SeqEnd::kNone;
      case JSONSeqSplitter::Status::kSyntax:
        err = util::Error("invalid character at the start of a JSON value");
        return SeqEnd::kSyntax;
      case JSONSeqSplitter::Status::kTooLarge:
        err = util::Error("JSON value larger than the limit");
        return SeqEnd::kTooLarge;
      case JSONSeqSplitter::Status::kNeedMore:
        break;
    }
    if (at_end_) {
      if (split_.Pending()) {
        err = util::Error("unexpected EOF");
        return SeqEnd::kUnexpectedEOF;
      }
      err = util::Error("EOF");
      return SeqEnd::kEOF;
    }
    std::string more;
    if (auto e = body_.ReadSome(more, at_end_)) {
      err = e;
      return SeqEnd::kRead;
    }
    split_.Feed(more);
  }
}

}  // namespace nk::clustermgr::dockermgr
