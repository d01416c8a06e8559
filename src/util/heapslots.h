#pragma once
// Bytes the process hands out beside its allocator, from slots of its own (OpenSSL's long-lived
// blocks, see stream/tlsblocks.cpp): the heap's figures count them with the allocator's.

#include <cstddef>
#include <cstdint>

namespace nk::util {

void SlotBytesTaken(size_t n);
void SlotBytesGiven(size_t n);
// The slots' bytes in use now.
uint64_t SlotBytes();

}  // namespace nk::util
