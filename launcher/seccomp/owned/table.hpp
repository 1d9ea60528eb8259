// The supervisor's tables of what the command owns: arrays that grow by
// realloc, and are pruned of what the kernel no longer holds first.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace zoq::seccomp {

// Room for one more entry where count has reached capacity: prune() runs
// first, and the table grows where it left it more than half full, or the
// next entry would prune again. False where no memory can be had.
template <typename Entry, typename Prune>
bool room_for_one(Entry *&entries, const std::size_t &count, std::size_t &capacity,
                  std::size_t first_capacity, Prune prune) {
  if (count < capacity) return true;
  prune();
  if (capacity != 0 && count * 2 <= capacity) return true;
  std::size_t larger = capacity == 0 ? first_capacity : capacity * 2;
  auto *grown = static_cast<Entry *>(std::realloc(entries, larger * sizeof(Entry)));
  if (grown == nullptr) return false;
  entries = grown;
  capacity = larger;
  return true;
}

}  // namespace zoq::seccomp
