#pragma once
// The bodies of the Kafka requests and responses the codec reads and writes, and the consumer
// protocol's records carried inside group requests.
//
// Topic maps are ordered by topic and partition: encoding writes them in that order, not in the
// order they arrived. A repeated topic keeps the partitions of its last occurrence only, a
// repeated partition its last value. A count of 0 decodes as an empty map or list.

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kafkawire/errors.h"
#include "kafkawire/messageset.h"
#include "kafkawire/packet.h"

namespace nk::kafkawire {

template <class V>
using TopicMap = std::map<std::string, std::map<int32_t, V>>;

// A map of a few entries in one list, in the order of its keys and each once, held in place up to
// N entries: a std::map's node per entry is an allocation each. Looked up and inserted into as a
// std::map is, by a binary search; an insertion moves the entries after it. A decoder appends
// entries as they come and puts them in order once at the end (Order), so a list of any order
// costs n log n.
template <class K, class V, size_t N>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using List = boost::container::small_vector<value_type, N>;
  using iterator = typename List::iterator;
  using const_iterator = typename List::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator find(const K& k) {
    auto it = LowerBound(items_, k);
    return it != items_.end() && it->first == k ? it : items_.end();
  }
  const_iterator find(const K& k) const {
    auto it = LowerBound(items_, k);
    return it != items_.end() && it->first == k ? it : items_.end();
  }
  size_t count(const K& k) const { return find(k) != end() ? 1 : 0; }
  V& at(const K& k) { return const_cast<V&>(std::as_const(*this).at(k)); }
  const V& at(const K& k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  V& operator[](const K& k) {
    auto it = LowerBound(items_, k);
    if (it == items_.end() || k < it->first) it = InsertAt(it, k);
    return it->second;
  }
  // Inserts (k, V(a...)) unless k is there; as std::map::emplace.
  template <class... A>
  std::pair<iterator, bool> emplace(const K& k, A&&... a) {
    auto it = LowerBound(items_, k);
    if (it != items_.end() && !(k < it->first)) return {it, false};
    return {InsertAt(it, k, std::forward<A>(a)...), true};
  }
  size_t erase(const K& k) {
    auto it = find(k);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }

  // A decoder's: room for n entries, an entry appended whatever its key, and the entries put in
  // the order of their keys with the last of a repeated key kept, as a std::map assigned entry by
  // entry keeps it.
  void reserve(size_t n) { items_.reserve(n); }
  size_t capacity() const { return items_.capacity(); }
  template <class Key>
  V& Append(Key&& k) {
    return items_
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(k)),
                      std::forward_as_tuple())
        .second;
  }
  void Order() {
    auto byKey = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    auto notBefore = [](const value_type& a, const value_type& b) { return !(a.first < b.first); };
    if (std::adjacent_find(items_.begin(), items_.end(), notBefore) == items_.end()) return;
    std::stable_sort(items_.begin(), items_.end(), byKey);
    auto out = items_.begin();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      const auto next = std::next(it);
      if (next != items_.end() && !(it->first < next->first)) continue;  // a later one follows
      if (out != it) *out = std::move(*it);
      ++out;
    }
    items_.erase(out, items_.end());
  }

 private:
  // Appended, then turned into place. The list may grow before the entry is made: its arguments
  // must not be entries of the list (a std::map's may).
  template <class... A>
  iterator InsertAt(iterator at, const K& k, A&&... a) {
    const auto i = at - items_.begin();
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(k),
                        std::forward_as_tuple(std::forward<A>(a)...));
    std::rotate(items_.begin() + i, items_.end() - 1, items_.end());
    return items_.begin() + i;
  }
  template <class L>
  static auto LowerBound(L& items, const K& k) {
    return std::lower_bound(items.begin(), items.end(), k,
                            [](const value_type& e, const K& key) { return e.first < key; });
  }

  List items_;
};

// The topics of a request and the partitions of each: ordered and each once as in a TopicMap,
// flat and in place for the one or two topics of a partition or two that a request mostly names.
template <class V>
using PartitionMap = FlatMap<int32_t, V, 1>;
template <class V>
using RequestTopicMap = FlatMap<std::string, PartitionMap<V>, 2>;

using Duration = std::chrono::nanoseconds;

// The body of a request or response.
class ProtocolBody {
 public:
  virtual ~ProtocolBody() = default;
  virtual Error Decode(PacketDecoder& pd, int16_t version) = 0;
  virtual Error Encode(PacketEncoder& pe) const = 0;
  // The API key.
  virtual int16_t key() const = 0;
  // The API version for a request header.
  virtual int16_t version() const = 0;
  // The earliest broker release that accepts the body at its version.
  virtual KafkaVersion requiredVersion() const = 0;
};

// ---- requests ----

// The last versions of OffsetCommit (3 and 4 read as 2) and OffsetFetch (2 adds the null topic
// list, 3 and 4 read as 2) whose layouts the bodies read and write.
inline constexpr int16_t kLastOffsetCommitVersion = 4;
inline constexpr int16_t kLastOffsetFetchVersion = 5;

enum RequiredAcks : int16_t { NoResponse = 0, WaitForLocal = 1, WaitForAll = -1 };

struct ProduceRequest final : ProtocolBody {
  int16_t RequiredAcks = 0;
  int32_t Timeout = 0;  // milliseconds
  int16_t Version = 0;
  RequestTopicMap<MessageSet> msgSets;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 0; }
  int16_t version() const override { return Version; }
  KafkaVersion requiredVersion() const override;

  void AddMessage(const std::string& topic, int32_t partition, Message msg) {
    msgSets[topic][partition].Messages.push_back(MessageBlock{0, std::move(msg)});
  }
  void AddSet(const std::string& topic, int32_t partition, MessageSet set) {
    msgSets[topic][partition] = std::move(set);
  }
};

struct fetchRequestBlock {
  int64_t fetchOffset = 0;
  int32_t maxBytes = 0;
  friend bool operator==(const fetchRequestBlock&, const fetchRequestBlock&) = default;
};

struct FetchRequest final : ProtocolBody {
  int32_t MaxWaitTime = 0;  // milliseconds
  int32_t MinBytes = 0;
  int16_t Version = 0;
  RequestTopicMap<fetchRequestBlock> blocks;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 1; }
  int16_t version() const override { return Version; }
  KafkaVersion requiredVersion() const override;

  void AddBlock(const std::string& topic, int32_t partition, int64_t fetchOffset,
                int32_t maxBytes) {
    blocks[topic][partition] = {fetchOffset, maxBytes};
  }
};

struct offsetRequestBlock {
  int64_t time = 0;
  int32_t maxOffsets = 0;
  friend bool operator==(const offsetRequestBlock&, const offsetRequestBlock&) = default;
};

struct OffsetRequest final : ProtocolBody {
  int16_t Version = 0;
  RequestTopicMap<offsetRequestBlock> blocks;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 2; }
  int16_t version() const override { return Version; }
  KafkaVersion requiredVersion() const override { return Version == 1 ? V0_10_1_0 : minVersion; }

  void AddBlock(const std::string& topic, int32_t partition, int64_t time, int32_t maxOffsets) {
    blocks[topic][partition] = {time, Version == 0 ? maxOffsets : 0};
  }
};

struct MetadataRequest final : ProtocolBody {
  std::vector<std::string> Topics;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 3; }
  int16_t version() const override { return 0; }
  KafkaVersion requiredVersion() const override { return minVersion; }
};

struct offsetCommitRequestBlock {
  int64_t offset = 0;
  int64_t timestamp = 0;
  std::string metadata;
  friend bool operator==(const offsetCommitRequestBlock&,
                         const offsetCommitRequestBlock&) = default;
};

struct OffsetCommitRequest final : ProtocolBody {
  std::string ConsumerGroup;
  int32_t ConsumerGroupGeneration = 0;
  std::string ConsumerID;
  int64_t RetentionTime = 0;
  int16_t Version = 0;
  RequestTopicMap<offsetCommitRequestBlock> blocks;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 8; }
  int16_t version() const override { return Version; }
  KafkaVersion requiredVersion() const override { return Version == 2 ? V0_9_0_0 : minVersion; }

  void AddBlock(const std::string& topic, int32_t partition, int64_t offset, int64_t timestamp,
                std::string metadata) {
    blocks[topic][partition] = {offset, timestamp, std::move(metadata)};
  }
};

struct OffsetFetchRequest final : ProtocolBody {
  std::string ConsumerGroup;
  int16_t Version = 0;
  std::map<std::string, std::vector<int32_t>> partitions;
  // From version 2 a null topic list asks for the offsets of every topic of the group.
  bool AllTopics = false;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 9; }
  int16_t version() const override { return Version; }
  KafkaVersion requiredVersion() const override { return minVersion; }

  void AddPartition(const std::string& topic, int32_t partition) {
    partitions[topic].push_back(partition);
  }
};

struct ConsumerMetadataRequest final : ProtocolBody {
  std::string ConsumerGroup;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 10; }
  int16_t version() const override { return 0; }
  KafkaVersion requiredVersion() const override { return minVersion; }
};

struct GroupProtocol {
  std::string Name;
  Bytes Metadata;

  Error Encode(PacketEncoder& pe) const;
  Error Decode(PacketDecoder& pd);
};

struct JoinGroupRequest final : ProtocolBody {
  std::string GroupId;
  int32_t SessionTimeout = 0;
  std::string MemberId;
  std::string ProtocolType;
  std::map<std::string, Bytes> GroupProtocols;
  std::vector<GroupProtocol> OrderedGroupProtocols;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 11; }
  int16_t version() const override { return 0; }
  KafkaVersion requiredVersion() const override { return V0_9_0_0; }

  void AddGroupProtocol(std::string name, Bytes metadata) {
    OrderedGroupProtocols.push_back(GroupProtocol{std::move(name), metadata});
  }
};

struct HeartbeatRequest final : ProtocolBody {
  std::string GroupId;
  int32_t GenerationId = 0;
  std::string MemberId;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 12; }
  int16_t version() const override { return 0; }
  KafkaVersion requiredVersion() const override { return V0_9_0_0; }
};

struct LeaveGroupRequest final : ProtocolBody {
  std::string GroupId;
  std::string MemberId;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 13; }
  int16_t version() const override { return 0; }
  KafkaVersion requiredVersion() const override { return V0_9_0_0; }
};

struct SyncGroupRequest final : ProtocolBody {
  std::string GroupId;
  int32_t GenerationId = 0;
  std::string MemberId;
  std::map<std::string, Bytes> GroupAssignments;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 14; }
  int16_t version() const override { return 0; }
  KafkaVersion requiredVersion() const override { return V0_9_0_0; }

  void AddGroupAssignment(const std::string& memberId, Bytes assignment) {
    GroupAssignments[memberId] = assignment;
  }
};

struct DescribeGroupsRequest final : ProtocolBody {
  std::vector<std::string> Groups;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 15; }
  int16_t version() const override { return 0; }
  KafkaVersion requiredVersion() const override { return V0_9_0_0; }

  void AddGroup(std::string group) { Groups.push_back(std::move(group)); }
};

struct ListGroupsRequest final : ProtocolBody {
  Error Decode(PacketDecoder&, int16_t) override { return {}; }
  Error Encode(PacketEncoder&) const override { return {}; }
  int16_t key() const override { return 16; }
  int16_t version() const override { return 0; }
  KafkaVersion requiredVersion() const override { return V0_9_0_0; }
};

struct SaslHandshakeRequest final : ProtocolBody {
  std::string Mechanism;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 17; }
  int16_t version() const override { return 0; }
  KafkaVersion requiredVersion() const override { return V0_10_0_0; }
};

struct ApiVersionsRequest final : ProtocolBody {
  int16_t Version = 0;

  Error Decode(PacketDecoder&, int16_t version) override {
    Version = version;
    return {};
  }
  Error Encode(PacketEncoder&) const override { return {}; }
  int16_t key() const override { return 18; }
  int16_t version() const override { return Version; }
  KafkaVersion requiredVersion() const override { return V0_10_0_0; }
};

// ---- responses ----

struct ProduceResponseBlock {
  KError Err = 0;
  int64_t Offset = 0;
  std::optional<Time> Timestamp;  // unset when the broker sent none (-1)
  friend bool operator==(const ProduceResponseBlock&, const ProduceResponseBlock&) = default;
};

struct ProduceResponse final : ProtocolBody {
  TopicMap<ProduceResponseBlock> Blocks;
  int16_t Version = 0;
  Duration ThrottleTime{};

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 0; }
  int16_t version() const override { return Version; }
  KafkaVersion requiredVersion() const override;

  void AddTopicPartition(const std::string& topic, int32_t partition, KError err) {
    Blocks[topic][partition] = ProduceResponseBlock{err, 0, std::nullopt};
  }
  const ProduceResponseBlock* GetBlock(const std::string& topic, int32_t partition) const;
};

struct FetchResponseBlock {
  KError Err = 0;
  int64_t HighWaterMarkOffset = 0;
  MessageSet MsgSet;
};

struct FetchResponse final : ProtocolBody {
  TopicMap<FetchResponseBlock> Blocks;
  Duration ThrottleTime{};
  int16_t Version = 0;

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 1; }
  int16_t version() const override { return Version; }
  KafkaVersion requiredVersion() const override;

  void AddError(const std::string& topic, int32_t partition, KError err) {
    Blocks[topic][partition].Err = err;
  }
  void AddMessage(const std::string& topic, int32_t partition, Bytes key, Bytes value,
                  int64_t offset) {
    Message msg;
    msg.Key = key;
    msg.Value = value;
    Blocks[topic][partition].MsgSet.Messages.push_back(MessageBlock{offset, std::move(msg)});
  }
  const FetchResponseBlock* GetBlock(const std::string& topic, int32_t partition) const;
};

struct OffsetCommitResponse final : ProtocolBody {
  TopicMap<KError> Errors;
  int16_t Version = 0;
  Duration ThrottleTime{};  // on the wire from version 3

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 8; }
  int16_t version() const override { return Version; }
  KafkaVersion requiredVersion() const override { return minVersion; }

  void AddError(const std::string& topic, int32_t partition, KError err) {
    Errors[topic][partition] = err;
  }
};

struct OffsetFetchResponseBlock {
  int64_t Offset = 0;
  std::string Metadata;
  KError Err = 0;
  int32_t LeaderEpoch = -1;  // on the wire from version 5; -1 when unknown
  friend bool operator==(const OffsetFetchResponseBlock&,
                         const OffsetFetchResponseBlock&) = default;
};

struct OffsetFetchResponse final : ProtocolBody {
  TopicMap<OffsetFetchResponseBlock> Blocks;
  int16_t Version = 0;
  Duration ThrottleTime{};  // on the wire from version 3
  KError Err = 0;           // the whole answer's error, on the wire from version 2

  Error Decode(PacketDecoder& pd, int16_t version) override;
  Error Encode(PacketEncoder& pe) const override;
  int16_t key() const override { return 9; }
  int16_t version() const override { return Version; }
  KafkaVersion requiredVersion() const override { return minVersion; }

  void AddBlock(const std::string& topic, int32_t partition, OffsetFetchResponseBlock block) {
    Blocks[topic][partition] = std::move(block);
  }
  const OffsetFetchResponseBlock* GetBlock(const std::string& topic, int32_t partition) const;
};

// ---- the consumer protocol ----

struct ConsumerGroupMemberMetadata {
  int16_t Version = 0;
  std::vector<std::string> Topics;
  Bytes UserData;

  Error Encode(PacketEncoder& pe) const;
  Error Decode(PacketDecoder& pd);
};

struct ConsumerGroupMemberAssignment {
  int16_t Version = 0;
  std::map<std::string, std::vector<int32_t>> Topics;
  Bytes UserData;

  Error Encode(PacketEncoder& pe) const;
  Error Decode(PacketDecoder& pd);
};

}  // namespace nk::kafkawire
