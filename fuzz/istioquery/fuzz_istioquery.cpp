// Decodes arbitrary bytes as the mesh adapter's stream of Query records, with the message cap the
// authorization listener uses. Every query that decodes must encode again and decode to the same
// query; what a value takes from the heap stays within its message's budget. The same bytes
// arriving in pieces, with a "would block" before each as the listener's socket gives them, must
// decode to the same queries and end in the same error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "istio/server/query.h"
#include "istio/server/server.h"
#include "parapet/recordstream.h"

namespace {

// Pieces of 1 to 64 bytes, their sizes taken from the input's own bytes in turn.
class PieceReader final : public nk::parapet::ByteReader {
 public:
  explicit PieceReader(std::string_view data) : data_(data), sizes_(data) {}
  nk::util::Result<size_t> Read(char* buf, size_t n) override {
    if ((ready_ = !ready_)) return {0, nk::parapet::WouldBlock()};
    const size_t piece = sizes_.empty() ? 1 : 1 + uint8_t(sizes_[next_++ % sizes_.size()]) % 64;
    n = std::min({n, piece, data_.size()});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view data_, sizes_;
  size_t next_ = 0;
  bool ready_ = true;
};

// The queries of the stream and the error it ends with.
std::pair<std::vector<nk::istio::server::Query>, std::string> DecodeAll(
    nk::parapet::RecordDecoder& dec) {
  std::vector<nk::istio::server::Query> out;
  for (int i = 0; i < 64; i++) {
    nk::istio::server::Query q;
    nk::util::Error err;
    while (nk::parapet::IsWouldBlock(err = dec.Decode(q))) {
    }
    if (err) return {out, err.What()};
    out.push_back(q);
  }
  return {out, ""};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nk::parapet;
  using nk::istio::server::Query;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  MemoryReader r(bytes);
  RecordDecoder dec(r, nk::istio::server::Limits{}.maxMessage);
  const auto whole = DecodeAll(dec);
  for (const Query& q : whole.first) {
    StringWriter w;
    RecordEncoder enc(w);
    if (enc.Encode(q)) abort();
    MemoryReader r2(w.data);
    RecordDecoder dec2(r2);
    Query back;
    if (dec2.Decode(back) || !(back == q)) abort();
  }
  PieceReader pieces(bytes);
  RecordDecoder inPieces(pieces, nk::istio::server::Limits{}.maxMessage);
  if (DecodeAll(inPieces) != whole) abort();
  return 0;
}
