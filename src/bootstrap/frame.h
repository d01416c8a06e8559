#pragma once
// Enrolment frames: a 4-byte little-endian length, then one complete record stream (definitions
// and one list of NodeKeepMessage) written by a fresh encoder. At most 1 MiB.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/records.h"
#include "util/error.h"

namespace nk::bootstrap {

constexpr uint32_t kMaxFrameBytes = 1048576;

// The whole frame, or "Object length %d exceeeded maximum allowed".
util::Result<std::string> EncodeFrame(const common::NodeKeepMessages& value);
// The body length from the 4 header bytes, refused above the maximum before any body is read.
util::Result<uint32_t> FrameLength(std::string_view header);
// Decodes a body with a fresh decoder; an empty body leaves value unchanged and succeeds.
util::Error DecodeFrameBody(std::string_view body, common::NodeKeepMessages& value);

// The JSON the controller signs in its enrolment reply: the reply's CA and signing records and
// its ParapetCN only (the nonce, time and signature of the reply are left out).
util::Result<std::string> SignedReplyJSON(const common::BootstrapParapetInfo& reply);

}  // namespace nk::bootstrap
