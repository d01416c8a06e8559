#pragma once
// Reading a byte stream as a sequence of JSON values, one after another (the form of Docker's
// event stream). Each value is cut out whole before it is parsed, and no value may grow beyond a
// cap, so a peer that never closes an object cannot make the reader hold more than the cap.

#include <cstddef>
#include <string>
#include <string_view>

#include "httpclient/httpclient.h"
#include "util/error.h"

namespace nk::clustermgr::dockermgr {

class JSONSeqSplitter {
 public:
  enum class Status {
    kValue,     // value holds the text of the next complete value
    kNeedMore,  // no complete value buffered yet
    kSyntax,    // the bytes cannot begin or continue a JSON value
    kTooLarge,  // the value under way is longer than the cap
  };

  explicit JSONSeqSplitter(size_t max_value) : max_(max_value) {}

  void Feed(std::string_view bytes) { buf_.append(bytes); }

  // Takes the next complete value. `at_end` says that no more bytes follow, which completes a
  // bare number or literal at the very end.
  Status Next(std::string& value, bool at_end);

  // True when bytes other than blanks are buffered: a value has begun but not ended.
  bool Pending();

 private:
  void Compact();

  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // where the value under way begins
  size_t scan_ = 0;   // how far it has been scanned
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

// The reasons a sequence ends.
enum class SeqEnd { kNone, kEOF, kUnexpectedEOF, kSyntax, kTooLarge, kRead };

// Reads the JSON values of an HTTP body one by one.
class JSONSeqReader {
 public:
  JSONSeqReader(httpclient::Stream& body, size_t max_value) : body_(body), split_(max_value) {}

  // The next value's text, or how the sequence ended (with an error saying why).
  SeqEnd Next(std::string& value, util::Error& err);

 private:
  httpclient::Stream& body_;
  JSONSeqSplitter split_;
  bool at_end_ = false;
};

}  // namespace nk::clustermgr::dockermgr
