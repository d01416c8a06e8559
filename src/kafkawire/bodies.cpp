#include "kafkawire/bodies.h"

namespace nk::kafkawire {
namespace {

template <class M, class F>
Error EncodeTopicMap(PacketEncoder& pe, const M& m, F&& putValue) {
  if (auto err = pe.PutArrayLength(m.size())) return err;
  for (const auto& [topic, parts] : m) {
    if (auto err = pe.PutString(topic)) return err;
    if (auto err = pe.PutArrayLength(parts.size())) return err;
    for (const auto& [partition, v] : parts) {
      pe.PutInt32(partition);
      if (auto err = putValue(v)) return err;
    }
  }
  return {};
}

template <class V, class F>
Error DecodeTopicMap(PacketDecoder& pd, TopicMap<V>& m, F&& getValue) {
  int32_t topics;
  if (auto err = pd.GetArrayLength(topics)) return err;
  for (int32_t i = 0; i < topics; i++) {
    std::string topic;
    if (auto err = pd.GetString(topic)) return err;
    // The topic's node, its name, and the copy of the name the request's description lists.
    if (auto err = pd.Entry(kMapNodeBytes<std::string, std::map<int32_t, V>> +
                            2 * StringEntryBytes(topic)))
      return err;
    auto& parts = m.try_emplace(std::move(topic)).first->second;
    parts.clear();
    int32_t n;
    if (auto err = pd.GetArrayLength(n)) return err;
    for (int32_t j = 0; j < n; j++) {
      int32_t partition;
      if (auto err = pd.GetInt32(partition)) return err;
      if (auto err = pd.Entry(kMapNodeBytes<int32_t, V>)) return err;
      V v{};
      Error err = getValue(v);
      parts[partition] = std::move(v);
      if (err) return err;
    }
  }
  return {};
}

// Room for n more entries in list l, no more than the frame may still decode, its heap bytes
// counted as the entries' before they come: a count is as the peer claims it. Entries held in
// place take nothing.
template <class L>
void Reserve(PacketDecoder& pd, L& l, size_t n) {
  n = std::min(n, pd.budget().entriesLeft);
  if (l.size() + n <= l.capacity()) return;
  pd.budget().entryBytes += (l.size() + n) * sizeof(typename L::value_type);
  l.reserve(l.size() + n);
}

// A request's topics, whose partitions each take at least `least` bytes on the wire. Each list is
// reserved from its count, no further than the bytes left can hold (so that it never grows), and
// put in order when it ends, whether or not the decode fails.
template <class V, class F>
Error DecodeTopicMap(PacketDecoder& pd, RequestTopicMap<V>& m, size_t least, F&& getValue) {
  using Parts = PartitionMap<V>;
  struct TopicsInOrder {
    RequestTopicMap<V>& m;
    ~TopicsInOrder() { m.Order(); }
  } topicsInOrder{m};
  int32_t n;
  if (auto err = pd.GetArrayLength(n)) return err;
  if (n > 0) Reserve(pd, m, std::min(size_t(n), pd.remaining() / (2 + 4) + 1));
  for (int32_t i = 0; i < n; i++) {
    // The name is made once, in its entry.
    std::string_view topic;
    if (auto err = pd.GetStringView(topic)) return err;
    // The topic's name, and the copy of it the request's description lists.
    if (auto err = pd.Entry(2 * StringEntryBytes(topic))) return err;
    Parts& parts = m.Append(topic);
    struct PartsInOrder {
      Parts& parts;
      ~PartsInOrder() { parts.Order(); }
    } partsInOrder{parts};
    int32_t k;
    if (auto err = pd.GetArrayLength(k)) return err;
    if (k > 0) Reserve(pd, parts, std::min(size_t(k), pd.remaining() / least + 1));
    for (int32_t j = 0; j < k; j++) {
      int32_t partition;
      if (auto err = pd.GetInt32(partition)) return err;
      if (auto err = pd.Entry(0)) return err;
      if (auto err = getValue(parts.Append(partition))) return err;
    }
  }
  return {};
}

// A message set inside an int32 size.
Error EncodeSizedSet(PacketEncoder& pe, const MessageSet& set) {
  pe.Push(PushField::kLength);
  if (auto err = set.Encode(pe)) return err;
  return pe.Pop();
}

// The set is checked in full (checksums, layout) either way; one that is not inflated is kept as
// its bytes, not as a list of messages nothing reads.
Error DecodeSizedSet(PacketDecoder& pd, MessageSet& set) {
  int32_t size;
  if (auto err = pd.GetInt32(size)) return err;
  std::optional<PacketDecoder> sub;
  if (auto err = pd.GetSubset(size, sub)) return err;
  const std::string_view raw = sub->rest();
  if (pd.budget().inflate) return set.Decode(*sub);
  if (auto err = set.Check(*sub)) return err;
  set.Raw = raw;
  return {};
}

template <class V>
Error EncodeNamedLists(PacketEncoder& pe, const std::map<std::string, std::vector<V>>& m) {
  if (auto err = pe.PutArrayLength(m.size())) return err;
  for (const auto& [name, list] : m) {
    if (auto err = pe.PutString(name)) return err;
    if (auto err = pe.PutInt32Array(list)) return err;
  }
  return {};
}

Error DecodeNamedLists(PacketDecoder& pd, std::map<std::string, std::vector<int32_t>>& m) {
  int32_t n;
  if (auto err = pd.GetArrayLength(n)) return err;
  for (int32_t i = 0; i < n; i++) {
    std::string name;
    if (auto err = pd.GetString(name)) return err;
    if (auto err =
            pd.Entry(kMapNodeBytes<std::string, std::vector<int32_t>> + 2 * StringEntryBytes(name)))
      return err;
    auto& list = m[name];
    if (auto err = pd.GetInt32Array(list)) return err;
    if (auto err = pd.Entry(list.size() * sizeof(int32_t))) return err;
  }
  return {};
}

Error EncodeNamedBytes(PacketEncoder& pe, const std::map<std::string, Bytes>& m) {
  if (auto err = pe.PutArrayLength(m.size())) return err;
  for (const auto& [name, b] : m) {
    if (auto err = pe.PutString(name)) return err;
    if (auto err = pe.PutBytes(b)) return err;
  }
  return {};
}

// A null array (count -1) comes next.
bool NullArrayFollows(const PacketDecoder& pd) {
  const std::string_view rest = pd.rest();
  return rest.size() >= 4 && rest.substr(0, 4) == std::string_view("\xff\xff\xff\xff", 4);
}

KafkaVersion ByProduceVersion(int16_t v) {
  return v == 1 ? V0_9_0_0 : v == 2 ? V0_10_0_0 : minVersion;
}

int32_t WholeMillis(Duration d) {
  return int32_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

template <class V>
const V* Find(const TopicMap<V>& m, const std::string& topic, int32_t partition) {
  auto t = m.find(topic);
  if (t == m.end()) return nullptr;
  auto p = t->second.find(partition);
  return p == t->second.end() ? nullptr : &p->second;
}

}  // namespace

// ---- ProduceRequest ----

Error ProduceRequest::Encode(PacketEncoder& pe) const {
  pe.PutInt16(RequiredAcks);
  pe.PutInt32(Timeout);
  return EncodeTopicMap(pe, msgSets, [&](const MessageSet& s) { return EncodeSizedSet(pe, s); });
}

Error ProduceRequest::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  if (auto err = pd.GetInt16(RequiredAcks)) return err;
  if (auto err = pd.GetInt32(Timeout)) return err;
  return DecodeTopicMap(pd, msgSets, 4 + 4, [&](MessageSet& s) { return DecodeSizedSet(pd, s); });
}

KafkaVersion ProduceRequest::requiredVersion() const { return ByProduceVersion(Version); }

// ---- FetchRequest ----

Error FetchRequest::Encode(PacketEncoder& pe) const {
  pe.PutInt32(-1);  // replica ID of a client
  pe.PutInt32(MaxWaitTime);
  pe.PutInt32(MinBytes);
  return EncodeTopicMap(pe, blocks, [&](const fetchRequestBlock& b) {
    pe.PutInt64(b.fetchOffset);
    pe.PutInt32(b.maxBytes);
    return Error();
  });
}

Error FetchRequest::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  int32_t replicaID;
  if (auto err = pd.GetInt32(replicaID)) return err;
  if (auto err = pd.GetInt32(MaxWaitTime)) return err;
  if (auto err = pd.GetInt32(MinBytes)) return err;
  return DecodeTopicMap(pd, blocks, 4 + 8 + 4, [&](fetchRequestBlock& b) {
    if (auto err = pd.GetInt64(b.fetchOffset)) return err;
    return pd.GetInt32(b.maxBytes);
  });
}

KafkaVersion FetchRequest::requiredVersion() const { return ByProduceVersion(Version); }

// ---- OffsetRequest ----

Error OffsetRequest::Encode(PacketEncoder& pe) const {
  pe.PutInt32(-1);  // replica ID of a client
  return EncodeTopicMap(pe, blocks, [&](const offsetRequestBlock& b) {
    pe.PutInt64(b.time);
    if (Version == 0) pe.PutInt32(b.maxOffsets);
    return Error();
  });
}

Error OffsetRequest::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  int32_t replicaID;
  if (auto err = pd.GetInt32(replicaID)) return err;
  return DecodeTopicMap(pd, blocks, 4 + 8, [&](offsetRequestBlock& b) {
    if (auto err = pd.GetInt64(b.time)) return err;
    return Version == 0 ? pd.GetInt32(b.maxOffsets) : Error();
  });
}

// ---- MetadataRequest ----

Error MetadataRequest::Encode(PacketEncoder& pe) const {
  if (auto err = pe.PutArrayLength(Topics.size())) return err;
  for (const auto& t : Topics)
    if (auto err = pe.PutString(t)) return err;
  return {};
}

Error MetadataRequest::Decode(PacketDecoder& pd, int16_t) {
  int32_t n;
  if (auto err = pd.GetArrayLength(n)) return err;
  Topics.clear();
  for (int32_t i = 0; i < n; i++) {
    if (auto err = pd.GetString(Topics.emplace_back())) return err;
    if (auto err = pd.Entry(StringEntryBytes(Topics.back()))) return err;
  }
  return {};
}

// ---- OffsetCommitRequest ----

Error OffsetCommitRequest::Encode(PacketEncoder& pe) const {
  if (Version < 0 || Version > kLastOffsetCommitVersion)
    return Error::Encoding("invalid or unsupported OffsetCommitRequest version field");
  if (auto err = pe.PutString(ConsumerGroup)) return err;
  if (Version >= 1) {
    pe.PutInt32(ConsumerGroupGeneration);
    if (auto err = pe.PutString(ConsumerID)) return err;
  }
  if (Version >= 2) pe.PutInt64(RetentionTime);
  return EncodeTopicMap(pe, blocks, [&](const offsetCommitRequestBlock& b) {
    pe.PutInt64(b.offset);
    if (Version == 1) pe.PutInt64(b.timestamp);
    return pe.PutString(b.metadata);
  });
}

Error OffsetCommitRequest::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  if (auto err = pd.GetString(ConsumerGroup)) return err;
  if (Version >= 1) {
    if (auto err = pd.GetInt32(ConsumerGroupGeneration)) return err;
    if (auto err = pd.GetString(ConsumerID)) return err;
  }
  if (Version >= 2) {
    if (auto err = pd.GetInt64(RetentionTime)) return err;
  }
  return DecodeTopicMap(pd, blocks, 4 + 8 + 2, [&](offsetCommitRequestBlock& b) {
    if (auto err = pd.GetInt64(b.offset)) return err;
    if (Version == 1) {
      if (auto err = pd.GetInt64(b.timestamp)) return err;
    }
    return pd.GetString(b.metadata);
  });
}

// ---- OffsetFetchRequest ----

Error OffsetFetchRequest::Encode(PacketEncoder& pe) const {
  if (Version < 0 || Version > kLastOffsetFetchVersion || (AllTopics && Version < 2))
    return Error::Encoding("invalid or unsupported OffsetFetchRequest version field");
  if (auto err = pe.PutString(ConsumerGroup)) return err;
  if (AllTopics) {
    pe.PutInt32(-1);
    return {};
  }
  return EncodeNamedLists(pe, partitions);
}

Error OffsetFetchRequest::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  if (auto err = pd.GetString(ConsumerGroup)) return err;
  if (Version >= 2 && NullArrayFollows(pd)) {
    int32_t null;
    AllTopics = true;
    return pd.GetInt32(null);
  }
  return DecodeNamedLists(pd, partitions);
}

// ---- the group requests ----

Error ConsumerMetadataRequest::Encode(PacketEncoder& pe) const {
  return pe.PutString(ConsumerGroup);
}
Error ConsumerMetadataRequest::Decode(PacketDecoder& pd, int16_t) {
  return pd.GetString(ConsumerGroup);
}

Error GroupProtocol::Encode(PacketEncoder& pe) const {
  if (auto err = pe.PutString(Name)) return err;
  return pe.PutBytes(Metadata);
}

Error GroupProtocol::Decode(PacketDecoder& pd) {
  if (auto err = pd.GetString(Name)) return err;
  return pd.GetBytes(Metadata);
}

Error JoinGroupRequest::Encode(PacketEncoder& pe) const {
  if (!GroupProtocols.empty() && !OrderedGroupProtocols.empty())
    return Error::Encoding(
        "cannot specify both GroupProtocols and OrderedGroupProtocols on JoinGroupRequest");
  if (auto err = pe.PutString(GroupId)) return err;
  pe.PutInt32(SessionTimeout);
  if (auto err = pe.PutString(MemberId)) return err;
  if (auto err = pe.PutString(ProtocolType)) return err;
  if (!GroupProtocols.empty()) return EncodeNamedBytes(pe, GroupProtocols);
  if (auto err = pe.PutArrayLength(OrderedGroupProtocols.size())) return err;
  for (const auto& p : OrderedGroupProtocols)
    if (auto err = p.Encode(pe)) return err;
  return {};
}

Error JoinGroupRequest::Decode(PacketDecoder& pd, int16_t) {
  if (auto err = pd.GetString(GroupId)) return err;
  if (auto err = pd.GetInt32(SessionTimeout)) return err;
  if (auto err = pd.GetString(MemberId)) return err;
  if (auto err = pd.GetString(ProtocolType)) return err;
  int32_t n;
  if (auto err = pd.GetArrayLength(n)) return err;
  for (int32_t i = 0; i < n; i++) {
    GroupProtocol p;
    if (auto err = p.Decode(pd)) return err;
    if (auto err = pd.Entry(kMapNodeBytes<std::string, Bytes> + sizeof(GroupProtocol) +
                            2 * StringEntryBytes(p.Name)))
      return err;
    GroupProtocols[p.Name] = p.Metadata;
    OrderedGroupProtocols.push_back(std::move(p));
  }
  return {};
}

Error HeartbeatRequest::Encode(PacketEncoder& pe) const {
  if (auto err = pe.PutString(GroupId)) return err;
  pe.PutInt32(GenerationId);
  return pe.PutString(MemberId);
}

Error HeartbeatRequest::Decode(PacketDecoder& pd, int16_t) {
  if (auto err = pd.GetString(GroupId)) return err;
  if (auto err = pd.GetInt32(GenerationId)) return err;
  return pd.GetString(MemberId);
}

Error LeaveGroupRequest::Encode(PacketEncoder& pe) const {
  if (auto err = pe.PutString(GroupId)) return err;
  return pe.PutString(MemberId);
}

Error LeaveGroupRequest::Decode(PacketDecoder& pd, int16_t) {
  if (auto err = pd.GetString(GroupId)) return err;
  return pd.GetString(MemberId);
}

Error SyncGroupRequest::Encode(PacketEncoder& pe) const {
  if (auto err = pe.PutString(GroupId)) return err;
  pe.PutInt32(GenerationId);
  if (auto err = pe.PutString(MemberId)) return err;
  return EncodeNamedBytes(pe, GroupAssignments);
}

Error SyncGroupRequest::Decode(PacketDecoder& pd, int16_t) {
  if (auto err = pd.GetString(GroupId)) return err;
  if (auto err = pd.GetInt32(GenerationId)) return err;
  if (auto err = pd.GetString(MemberId)) return err;
  int32_t n;
  if (auto err = pd.GetArrayLength(n)) return err;
  for (int32_t i = 0; i < n; i++) {
    std::string member;
    if (auto err = pd.GetString(member)) return err;
    if (auto err = pd.Entry(kMapNodeBytes<std::string, Bytes> + StringEntryBytes(member)))
      return err;
    if (auto err = pd.GetBytes(GroupAssignments[member])) return err;
  }
  return {};
}

Error DescribeGroupsRequest::Encode(PacketEncoder& pe) const { return pe.PutStringArray(Groups); }
Error DescribeGroupsRequest::Decode(PacketDecoder& pd, int16_t) {
  return pd.GetStringArray(Groups);
}

Error SaslHandshakeRequest::Encode(PacketEncoder& pe) const { return pe.PutString(Mechanism); }
Error SaslHandshakeRequest::Decode(PacketDecoder& pd, int16_t) { return pd.GetString(Mechanism); }

// ---- ProduceResponse ----

Error ProduceResponse::Encode(PacketEncoder& pe) const {
  auto err = EncodeTopicMap(pe, Blocks, [&](const ProduceResponseBlock& b) {
    pe.PutInt16(b.Err);
    pe.PutInt64(b.Offset);
    if (Version >= 2) pe.PutInt64(b.Timestamp ? b.Timestamp->time_since_epoch().count() : -1);
    return Error();
  });
  if (err) return err;
  if (Version >= 1) pe.PutInt32(WholeMillis(ThrottleTime));
  return {};
}

Error ProduceResponse::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  auto err = DecodeTopicMap(pd, Blocks, [&](ProduceResponseBlock& b) {
    if (auto err = pd.GetInt16(b.Err)) return err;
    if (auto err = pd.GetInt64(b.Offset)) return err;
    if (Version >= 2) {
      int64_t ms;
      if (auto err = pd.GetInt64(ms)) return err;
      if (ms != -1) b.Timestamp = Time(std::chrono::milliseconds(ms));
    }
    return Error();
  });
  if (err) return err;
  if (Version >= 1) {
    int32_t ms;
    if (auto err = pd.GetInt32(ms)) return err;
    ThrottleTime = std::chrono::milliseconds(ms);
  }
  return {};
}

KafkaVersion ProduceResponse::requiredVersion() const { return ByProduceVersion(Version); }

const ProduceResponseBlock* ProduceResponse::GetBlock(const std::string& topic,
                                                      int32_t partition) const {
  return Find(Blocks, topic, partition);
}

// ---- FetchResponse ----

Error FetchResponse::Encode(PacketEncoder& pe) const {
  if (Version >= 1) pe.PutInt32(WholeMillis(ThrottleTime));
  return EncodeTopicMap(pe, Blocks, [&](const FetchResponseBlock& b) {
    pe.PutInt16(b.Err);
    pe.PutInt64(b.HighWaterMarkOffset);
    return EncodeSizedSet(pe, b.MsgSet);
  });
}

Error FetchResponse::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  if (Version >= 1) {
    int32_t ms;
    if (auto err = pd.GetInt32(ms)) return err;
    ThrottleTime = std::chrono::milliseconds(ms);
  }
  return DecodeTopicMap(pd, Blocks, [&](FetchResponseBlock& b) {
    if (auto err = pd.GetInt16(b.Err)) return err;
    if (auto err = pd.GetInt64(b.HighWaterMarkOffset)) return err;
    return DecodeSizedSet(pd, b.MsgSet);
  });
}

KafkaVersion FetchResponse::requiredVersion() const { return ByProduceVersion(Version); }

const FetchResponseBlock* FetchResponse::GetBlock(const std::string& topic,
                                                  int32_t partition) const {
  return Find(Blocks, topic, partition);
}

// ---- OffsetCommitResponse, OffsetFetchResponse ----

namespace {

void PutThrottle(PacketEncoder& pe, Duration d) { pe.PutInt32(WholeMillis(d)); }

Error GetThrottle(PacketDecoder& pd, Duration& d) {
  int32_t ms;
  if (auto err = pd.GetInt32(ms)) return err;
  d = std::chrono::milliseconds(ms);
  return {};
}

}  // namespace

Error OffsetCommitResponse::Encode(PacketEncoder& pe) const {
  if (Version >= 3) PutThrottle(pe, ThrottleTime);
  return EncodeTopicMap(pe, Errors, [&](const KError& e) {
    pe.PutInt16(e);
    return Error();
  });
}

Error OffsetCommitResponse::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  if (Version >= 3) {
    if (auto err = GetThrottle(pd, ThrottleTime)) return err;
  }
  return DecodeTopicMap(pd, Errors, [&](KError& e) { return pd.GetInt16(e); });
}

Error OffsetFetchResponse::Encode(PacketEncoder& pe) const {
  if (Version >= 3) PutThrottle(pe, ThrottleTime);
  auto err = EncodeTopicMap(pe, Blocks, [&](const OffsetFetchResponseBlock& b) {
    pe.PutInt64(b.Offset);
    if (Version >= 5) pe.PutInt32(b.LeaderEpoch);
    if (auto err = pe.PutString(b.Metadata)) return err;
    pe.PutInt16(b.Err);
    return Error();
  });
  if (err) return err;
  if (Version >= 2) pe.PutInt16(Err);
  return {};
}

Error OffsetFetchResponse::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  if (Version >= 3) {
    if (auto err = GetThrottle(pd, ThrottleTime)) return err;
  }
  auto err = DecodeTopicMap(pd, Blocks, [&](OffsetFetchResponseBlock& b) {
    if (auto err = pd.GetInt64(b.Offset)) return err;
    if (Version >= 5) {
      if (auto err = pd.GetInt32(b.LeaderEpoch)) return err;
    }
    if (auto err = pd.GetString(b.Metadata)) return err;
    return pd.GetInt16(b.Err);
  });
  if (err) return err;
  if (Version >= 2) return pd.GetInt16(Err);
  return {};
}

const OffsetFetchResponseBlock* OffsetFetchResponse::GetBlock(const std::string& topic,
                                                              int32_t partition) const {
  return Find(Blocks, topic, partition);
}

// ---- the consumer protocol ----

Error ConsumerGroupMemberMetadata::Encode(PacketEncoder& pe) const {
  pe.PutInt16(Version);
  if (auto err = pe.PutStringArray(Topics)) return err;
  return pe.PutBytes(UserData);
}

Error ConsumerGroupMemberMetadata::Decode(PacketDecoder& pd) {
  if (auto err = pd.GetInt16(Version)) return err;
  if (auto err = pd.GetStringArray(Topics)) return err;
  return pd.GetBytes(UserData);
}

Error ConsumerGroupMemberAssignment::Encode(PacketEncoder& pe) const {
  pe.PutInt16(Version);
  if (auto err = EncodeNamedLists(pe, Topics)) return err;
  return pe.PutBytes(UserData);
}

Error ConsumerGroupMemberAssignment::Decode(PacketDecoder& pd) {
  if (auto err = pd.GetInt16(Version)) return err;
  if (auto err = DecodeNamedLists(pd, Topics)) return err;
  return pd.GetBytes(UserData);
}

}  // namespace nk::kafkawire
