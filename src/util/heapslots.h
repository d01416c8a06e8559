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
// The slots' owner gives back their free pages when the process gives back its allocator's free
// memory (ReleaseSlots; nothing when no owner was set).
void SetSlotRelease(void (*release)());
void ReleaseSlots();

}  // namespace nk::util
