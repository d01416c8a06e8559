#pragma once
// Errors of the Kafka wire codec, Kafka's own error codes and broker versions.

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace nk::kafkawire {

// The outcome of a codec operation: no error, or one of a few kinds with a text. The
// insufficient-data error is told apart by its kind (the message-set decoder treats it as a
// partial trailing message).
class Error {
 public:
  enum Kind : uint8_t {
    kNone,
    kInsufficientData,  // "kafka: insufficient data to decode packet, more bytes expected"
    kDecoding,          // PacketDecodingError
    kEncoding,          // PacketEncodingError
    kEndOfStream,       // a compressed value that ends before its first byte
    kOther,             // a decompressor's or compressor's own failure, xerial framing
  };

  Error() = default;
  Error(Kind kind, std::string info) : kind_(kind), info_(std::move(info)) {}

  static Error InsufficientData() { return Error(kInsufficientData, {}); }
  static Error Decoding(std::string info) { return Error(kDecoding, std::move(info)); }
  static Error Encoding(std::string info) { return Error(kEncoding, std::move(info)); }

  explicit operator bool() const { return kind_ != kNone; }
  Kind kind() const { return kind_; }
  // The `Info` text of a packet error, or the whole text of the others.
  const std::string& Info() const { return info_; }
  // The full text: "kafka: error decoding packet: %s" and so on.
  std::string Text() const;

 private:
  Kind kind_ = kNone;
  std::string info_;
};

// A Kafka error code as it travels in responses.
using KError = int16_t;
inline constexpr KError kTopicAuthorizationFailed = 29;

// The text of a Kafka error code.
std::string KErrorText(KError code);

// A broker release: major, minor, very-minor, patch, compared in that order.
struct KafkaVersion {
  std::array<unsigned, 4> version{};

  bool IsAtLeast(const KafkaVersion& other) const { return version >= other.version; }
  friend bool operator==(const KafkaVersion&, const KafkaVersion&) = default;
};

constexpr KafkaVersion newKafkaVersion(unsigned major, unsigned minor, unsigned veryMinor,
                                       unsigned patch) {
  return KafkaVersion{{major, minor, veryMinor, patch}};
}

inline constexpr KafkaVersion V0_8_2_0 = newKafkaVersion(0, 8, 2, 0);
inline constexpr KafkaVersion V0_8_2_1 = newKafkaVersion(0, 8, 2, 1);
inline constexpr KafkaVersion V0_8_2_2 = newKafkaVersion(0, 8, 2, 2);
inline constexpr KafkaVersion V0_9_0_0 = newKafkaVersion(0, 9, 0, 0);
inline constexpr KafkaVersion V0_9_0_1 = newKafkaVersion(0, 9, 0, 1);
inline constexpr KafkaVersion V0_10_0_0 = newKafkaVersion(0, 10, 0, 0);
inline constexpr KafkaVersion V0_10_0_1 = newKafkaVersion(0, 10, 0, 1);
inline constexpr KafkaVersion V0_10_1_0 = newKafkaVersion(0, 10, 1, 0);
inline constexpr KafkaVersion minVersion = V0_8_2_0;

}  // namespace nk::kafkawire
