#include "util/select.h"

#include <algorithm>
#include <cstdint>

#include "util/random.h"

namespace nk::util::detail {
namespace {

// A per-thread generator for the case order, seeded from the process-wide one, so that selects on
// many threads do not contend on one lock.
uint64_t NextRandom() {
  thread_local uint64_t state = Random::Global().Next() | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

void LockAll(ChanBase** locks, int n) {
  for (int i = 0; i < n; i++) locks[i]->mutex().lock();
}

void UnlockAll(ChanBase** locks, int n) {
  for (int i = n - 1; i >= 0; i--) locks[i]->mutex().unlock();
}

}  // namespace

int RunSelect(std::span<SelectCase* const> cases, ChanBase** locks, int* order) {
  int nchan = 0;
  int dflt = -1;
  int deadline = -1;
  for (int i = 0; i < static_cast<int>(cases.size()); i++) {
    const SelectCase& c = *cases[i];
    switch (c.kind) {
      case SelectCase::Kind::kChan:
        locks[nchan] = c.chan;
        order[nchan++] = i;
        break;
      case SelectCase::Kind::kDefault:
        dflt = i;
        break;
      case SelectCase::Kind::kDeadline:
        if (deadline < 0 || c.deadline < cases[deadline]->deadline) deadline = i;
        break;
    }
  }
  // Channels are locked in address order, each once, so that selects sharing channels cannot
  // deadlock one another.
  std::sort(locks, locks + nchan);
  const int nlocks = static_cast<int>(std::unique(locks, locks + nchan) - locks);
  for (int i = nchan - 1; i > 0; i--) {
    std::swap(order[i], order[NextRandom() % (i + 1)]);
  }

  LockAll(locks, nlocks);
  Waiter* wake = nullptr;
  for (int k = 0; k < nchan; k++) {
    SelectCase* c = cases[order[k]];
    if (c->TryLocked(wake)) {
      UnlockAll(locks, nlocks);
      if (wake) wake->Wake();
      c->Complete();
      return order[k];
    }
  }
  if (dflt >= 0 ||
      (deadline >= 0 && std::chrono::steady_clock::now() >= cases[deadline]->deadline)) {
    UnlockAll(locks, nlocks);
    const int chosen = dflt >= 0 ? dflt : deadline;
    cases[chosen]->Complete();
    return chosen;
  }

  Waiter w;
  for (int k = 0; k < nchan; k++) cases[order[k]]->EnqueueLocked(&w, order[k]);
  UnlockAll(locks, nlocks);
  const bool woken = w.Wait(deadline >= 0 ? &cases[deadline]->deadline : nullptr);

  LockAll(locks, nlocks);
  // Holding every lock, no other thread can claim the waiter any more.
  const bool timed_out = !woken && w.Claim(deadline);
  for (int k = 0; k < nchan; k++) cases[order[k]]->DequeueLocked();
  UnlockAll(locks, nlocks);
  // A completer claimed us before the deadline but may not have woken us yet; the waiter must stay
  // alive until it has.
  if (!woken && !timed_out) w.Wait(nullptr);

  const int chosen = w.selected();
  cases[chosen]->Complete();
  return chosen;
}

}  // namespace nk::util::detail
