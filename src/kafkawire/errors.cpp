#include "kafkawire/errors.h"

#include <fmt/format.h>

namespace nk::kafkawire {

std::string Error::Text() const {
  switch (kind_) {
    case kNone:
      return {};
    case kInsufficientData:
      return "kafka: insufficient data to decode packet, more bytes expected";
    case kDecoding:
      return "kafka: error decoding packet: " + info_;
    case kEncoding:
      return "kafka: error encoding packet: " + info_;
    case kEndOfStream:
    case kOther:
      break;
  }
  return info_;
}

std::string KErrorText(KError code) {
  switch (code) {
    case -1:
      return "kafka server: Unexpected (unknown?) server error.";
    case 0:
      return "kafka server: Not an error, why are you printing me?";
    case 1:
      return "kafka server: The requested offset is outside the range of offsets maintained by the "
             "server for the given topic/partition.";
    case 2:
      return "kafka server: Message contents does not match its CRC.";
    case 3:
      return "kafka server: Request was for a topic or partition that does not exist on this "
             "broker.";
    case 4:
      return "kafka server: The message has a negative size.";
    case 5:
      return "kafka server: In the middle of a leadership election, there is currently no leader "
             "for this partition and hence it is unavailable for writes.";
    case 6:
      return "kafka server: Tried to send a message to a replica that is not the leader for some "
             "partition. Your metadata is out of date.";
    case 7:
      return "kafka server: Request exceeded the user-specified time limit in the request.";
    case 8:
      return "kafka server: Broker not available. Not a client facing error, we should never "
             "receive this!!!";
    case 9:
      return "kafka server: Replica information not available, one or more brokers are down.";
    case 10:
      return "kafka server: Message was too large, server rejected it to avoid allocation error.";
    case 11:
      return "kafka server: StaleControllerEpochCode (internal error code for broker-to-broker "
             "communication).";
    case 12:
      return "kafka server: Specified a string larger than the configured maximum for offset "
             "metadata.";
    case 13:
      return "kafka server: The server disconnected before a response was received.";
    case 14:
      return "kafka server: The broker is still loading offsets after a leader change for that "
             "offset's topic partition.";
    case 15:
      return "kafka server: Offset's topic has not yet been created.";
    case 16:
      return "kafka server: Request was for a consumer group that is not coordinated by this "
             "broker.";
    case 17:
      return "kafka server: The request attempted to perform an operation on an invalid topic.";
    case 18:
      return "kafka server: The request included message batch larger than the configured segment "
             "size on the server.";
    case 19:
      return "kafka server: Messages are rejected since there are fewer in-sync replicas than "
             "required.";
    case 20:
      return "kafka server: Messages are written to the log, but to fewer in-sync replicas than "
             "required.";
    case 21:
      return "kafka server: The number of required acks is invalid (should be either -1, 0, or 1).";
    case 22:
      return "kafka server: The provided generation id is not the current generation.";
    case 23:
      return "kafka server: The provider group protocol type is incompatible with the other "
             "members.";
    case 24:
      return "kafka server: The provided group id was empty.";
    case 25:
      return "kafka server: The provided member is not known in the current generation.";
    case 26:
      return "kafka server: The provided session timeout is outside the allowed range.";
    case 27:
      return "kafka server: A rebalance for the group is in progress. Please re-join the group.";
    case 28:
      return "kafka server: The provided commit metadata was too large.";
    case 29:
      return "kafka server: The client is not authorized to access this topic.";
    case 30:
      return "kafka server: The client is not authorized to access this group.";
    case 31:
      return "kafka server: The client is not authorized to send this request type.";
    case 32:
      return "kafka server: The timestamp of the message is out of acceptable range.";
    case 33:
      return "kafka server: The broker does not support the requested SASL mechanism.";
    case 34:
      return "kafka server: Request is not valid given the current SASL state.";
    case 35:
      return "kafka server: The version of API is not supported.";
    case 43:
      return "kafka server: The requested operation is not supported by the message format "
             "version.";
  }
  return fmt::format("Unknown error, how did this happen? Error code = {}", code);
}

}  // namespace nk::kafkawire
