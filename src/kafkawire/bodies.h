#pragma once
// The bodies of the Kafka requests and responses the codec reads and writes, and the consumer
// protocol's records carried inside group requests.
//
// Topic maps are ordered by topic and partition: encoding writes them in that order, not in the
// order they arrived. A repeated topic keeps the partitions of its last occurrence only, a
// repeated partition its last value. A count of 0 decodes as an empty map or list.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kafkawire/errors.h"
#include "kafkawire/messageset.h"
#include "kafkawire/packet.h"

namespace nk::kafkawire {

template <class V>
using TopicMap = std::map<std::string, std::map<int32_t, V>>;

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
  TopicMap<MessageSet> msgSets;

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
  TopicMap<fetchRequestBlock> blocks;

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
  TopicMap<offsetRequestBlock> blocks;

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
  TopicMap<offsetCommitRequestBlock> blocks;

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
