#include "kafkawire/request.h"

namespace nk::kafkawire {
namespace {

// The last version of each topic-bearing request whose layout the bodies read. A later version
// adds fields in front of the topics: read with the older layout, a crafted request would show
// other topics than the broker reads, so it is not decoded at all.
bool KnownLayout(int16_t key, int16_t version) {
  switch (key) {
    case 0:  // Produce v3 adds the transactional ID
    case 1:  // Fetch v3 adds the response's byte limit
      return version <= 2;
    case 2:  // ListOffsets v2 adds the isolation level
      return version <= 1;
    case 8:  // OffsetCommit v5 drops the retention time
      return version <= kLastOffsetCommitVersion;
    case 9:  // OffsetFetch v6 is written in the compact encoding
      return version <= kLastOffsetFetchVersion;
    default:
      return true;
  }
}

}  // namespace

std::unique_ptr<ProtocolBody> allocateBody(int16_t key, int16_t version) {
  switch (key) {
    case 0:
      return std::make_unique<ProduceRequest>();
    case 1:
      return std::make_unique<FetchRequest>();
    case 2: {
      auto b = std::make_unique<OffsetRequest>();
      b->Version = version;
      return b;
    }
    case 3:
      return std::make_unique<MetadataRequest>();
    case 8: {
      auto b = std::make_unique<OffsetCommitRequest>();
      b->Version = version;
      return b;
    }
    case 9:
      return std::make_unique<OffsetFetchRequest>();
    case 10:
      return std::make_unique<ConsumerMetadataRequest>();
    case 11:
      return std::make_unique<JoinGroupRequest>();
    case 12:
      return std::make_unique<HeartbeatRequest>();
    case 13:
      return std::make_unique<LeaveGroupRequest>();
    case 14:
      return std::make_unique<SyncGroupRequest>();
    case 15:
      return std::make_unique<DescribeGroupsRequest>();
    case 16:
      return std::make_unique<ListGroupsRequest>();
    case 17:
      return std::make_unique<SaslHandshakeRequest>();
    case 18:
      return std::make_unique<ApiVersionsRequest>();
    default:
      return nullptr;
  }
}

Error Request::Encode(PacketEncoder& pe) const {
  if (!body) return Error::Encoding("request has no body");  // e.g. one of an unknown key
  pe.Push(PushField::kLength);
  pe.PutInt16(body->key());
  pe.PutInt16(body->version());
  pe.PutInt32(correlationID);
  if (auto err = pe.PutString(clientID)) return err;
  if (auto err = body->Encode(pe)) return err;
  return pe.Pop();
}

Error Request::Decode(PacketDecoder& pd) {
  int16_t key, version;
  if (auto err = pd.GetInt16(key)) return err;
  if (auto err = pd.GetInt16(version)) return err;
  Error err = pd.GetInt32(correlationID);
  if (err) return err;
  if (auto err = pd.GetString(clientID)) return err;
  if (version < 0 || !KnownLayout(key, version))
    return Error::Decoding("unsupported version " + std::to_string(version) + " of request key " +
                           std::to_string(key));
  body = allocateBody(key, version);
  if (!body) return Error::Decoding("unknown request key (" + std::to_string(key) + ")");
  return body->Decode(pd, version);
}

Error FrameSize(std::string_view prefix, size_t& size) {
  if (prefix.size() < 4) return Error::InsufficientData();
  int32_t n = int32_t(uint32_t(uint8_t(prefix[0])) << 24 | uint32_t(uint8_t(prefix[1])) << 16 |
                      uint32_t(uint8_t(prefix[2])) << 8 | uint32_t(uint8_t(prefix[3])));
  if (n < 0 || n > kMaxRequestSize)
    return Error::Decoding("invalid request size (" + std::to_string(n) + ")");
  size = size_t(n);
  return {};
}

}  // namespace nk::kafkawire
