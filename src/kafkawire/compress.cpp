#include "kafkawire/compress.h"

#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace nk::kafkawire {
namespace {

// The first output buffer of a stream decompressor: a few times its input, so that a small value
// costs little however many of them a frame holds.
void StartOutput(std::string& out, size_t inSize, size_t limit) {
  out.resize(std::min(limit + 1, std::max<size_t>(inSize * 4, 1024)));
}

// Room to write the next piece of output: grows out geometrically, never past limit + 1 (one
// byte more than allowed shows that the limit was passed).
bool GrowFor(std::string& out, size_t used, size_t limit) {
  if (used < out.size()) return true;
  if (used > limit) return false;
  size_t next = std::min(out.size() * 2, limit + 1);
  if (next <= used) return false;
  out.resize(next);
  return true;
}

// The output at its size. Spare room beyond the size itself is given back, so a value keeps at
// most twice the bytes the budget counted for it (copying a large output to its exact size would
// cost more than the copy).
void FinishOutput(std::string& out, size_t used) {
  out.resize(used);
  if (out.capacity() > 2 * used) out.shrink_to_fit();
}

Error GzipDecompress(std::string_view in, size_t limit, std::string& out) {
  if (in.empty()) return Error(Error::kEndOfStream, "EOF");
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return Error(Error::kOther, "gzip: cannot start inflating");
  std::unique_ptr<z_stream, int (*)(z_streamp)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  StartOutput(out, in.size(), limit);
  size_t used = 0;
  for (;;) {
    if (!GrowFor(out, used, limit)) return OverDecompressLimit();
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = uInt(std::min<size_t>(out.size() - used, 1u << 30));
    uInt before = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    used += before - zs.avail_out;
    if (used > limit) return OverDecompressLimit();
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);  // another gzip member follows
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return Error(Error::kOther, "unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return Error(Error::kOther, std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
  }
  FinishOutput(out, used);
  return {};
}

Error SnappyBlock(std::string_view in, size_t limit, std::string& out) {
  size_t n = 0;
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &n))
    return Error(Error::kOther, "snappy: corrupt input");
  if (n > limit || out.size() + n > limit) return OverDecompressLimit();
  size_t at = out.size();
  out.resize(at + n);
  if (!snappy::RawUncompress(in.data(), in.size(), out.data() + at))
    return Error(Error::kOther, "snappy: corrupt input");
  return {};
}

Error SnappyDecompress(std::string_view in, size_t limit, std::string& out) {
  static constexpr std::string_view kXerial("\x82SNAPPY\x00", 8);
  Error malformed(Error::kOther, "malformed xerial framing");
  out.clear();
  if (in.size() < 8) return malformed;
  if (in.substr(0, 8) != kXerial) return SnappyBlock(in, limit, out);
  if (in.size() < 20) return malformed;
  for (size_t pos = 16; pos < in.size();) {
    if (in.size() - pos < 4) return malformed;
    uint32_t n = uint32_t(uint8_t(in[pos])) << 24 | uint32_t(uint8_t(in[pos + 1])) << 16 |
                 uint32_t(uint8_t(in[pos + 2])) << 8 | uint32_t(uint8_t(in[pos + 3]));
    pos += 4;
    if (n > in.size() - pos) return malformed;
    if (auto err = SnappyBlock(in.substr(pos, n), limit, out)) return err;
    pos += n;
  }
  FinishOutput(out, out.size());
  return {};
}

Error Lz4Decompress(std::string_view in, size_t limit, std::string& out) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
    return Error(Error::kOther, "lz4: cannot start decompressing");
  std::unique_ptr<LZ4F_dctx, LZ4F_errorCode_t (*)(LZ4F_dctx*)> guard(ctx,
                                                                     LZ4F_freeDecompressionContext);
  StartOutput(out, in.size(), limit);
  size_t used = 0, pos = 0, hint = 1;
  while (hint != 0) {
    if (pos == in.size()) return Error(Error::kOther, "unexpected EOF");
    if (!GrowFor(out, used, limit)) return OverDecompressLimit();
    size_t dst = out.size() - used, src = in.size() - pos;
    hint = LZ4F_decompress(ctx, out.data() + used, &dst, in.data() + pos, &src, nullptr);
    if (LZ4F_isError(hint))
      return Error(Error::kOther, std::string("lz4: ") + LZ4F_getErrorName(hint));
    used += dst;
    pos += src;
    if (used > limit) return OverDecompressLimit();
  }
  if (pos != in.size()) return Error(Error::kOther, "lz4: data after the end of the frame");
  FinishOutput(out, used);
  return {};
}

Error GzipCompress(std::string_view in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return Error(Error::kOther, "gzip: cannot start deflating");
  std::unique_ptr<z_stream, int (*)(z_streamp)> guard(&zs, deflateEnd);
  out.resize(deflateBound(&zs, uLong(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return Error(Error::kOther, "gzip: deflate failed");
  out.resize(zs.total_out);
  return {};
}

}  // namespace

Error OverDecompressLimit() { return Error::Decoding("decompressed data over the frame's limit"); }

Error Compress(CompressionCodec codec, std::string_view in, std::string& out) {
  switch (codec) {
    case CompressionNone:
      out.assign(in);
      return {};
    case CompressionGZIP:
      return GzipCompress(in, out);
    case CompressionSnappy: {
      out.resize(snappy::MaxCompressedLength(in.size()));
      size_t n = 0;
      snappy::RawCompress(in.data(), in.size(), out.data(), &n);
      out.resize(n);
      return {};
    }
    case CompressionLZ4: {
      LZ4F_preferences_t prefs{};
      prefs.frameInfo.blockSizeID = LZ4F_max4MB;
      prefs.frameInfo.blockMode = LZ4F_blockIndependent;
      prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
      out.resize(LZ4F_compressFrameBound(in.size(), &prefs));
      size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
      if (LZ4F_isError(n)) return Error(Error::kOther, std::string("lz4: ") + LZ4F_getErrorName(n));
      out.resize(n);
      return {};
    }
  }
  return Error(Error::kOther, "unknown compression codec");
}

Error Decompress(CompressionCodec codec, std::string_view in, size_t limit, std::string& out) {
  switch (codec) {
    case CompressionNone:
      if (in.size() > limit) return OverDecompressLimit();
      out.assign(in);
      return {};
    case CompressionGZIP:
      return GzipDecompress(in, limit, out);
    case CompressionSnappy:
      return SnappyDecompress(in, limit, out);
    case CompressionLZ4:
      return Lz4Decompress(in, limit, out);
  }
  return Error(Error::kOther, "unknown compression codec");
}

}  // namespace nk::kafkawire
