#include "seccomp/answering/snapshot.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "seccomp/answering/process_memory.hpp"

namespace zoq::seccomp {

// A read of the caller's memory.
struct Piece {
  std::uint64_t address;
  std::uint32_t size;
  std::uint32_t offset;  // of its bytes in the snapshot's
};

// What was read during one notification.
struct Snapshot {
  pid_t pid;
  Piece *pieces;
  std::size_t count, piece_room;
  unsigned char *bytes;
  std::size_t used, byte_room;
};

namespace {

// sendmmsg's 1024 headers and names fit, with room to spare.
constexpr std::size_t max_pieces = 4096;
constexpr std::size_t max_snapshot_bytes = std::size_t{256} * 1024;
Piece first_pieces[max_pieces];
unsigned char first_bytes[max_snapshot_bytes];
Snapshot first{0, first_pieces, 0, max_pieces, first_bytes, 0, max_snapshot_bytes};
// Each answering thread's own; the launcher's first thread has the one above.
thread_local Snapshot *live_one = &first;

// Copies from one earlier read that holds all of [address, address + size).
bool read_before(const Snapshot &snapshot, std::uint64_t address, unsigned char *out,
                 std::size_t size) {
  for (std::size_t i = 0; i < snapshot.count; ++i) {
    const Piece &piece = snapshot.pieces[i];
    if (address >= piece.address && size <= piece.size &&
        address - piece.address <= piece.size - size) {
      std::memcpy(out, snapshot.bytes + piece.offset + (address - piece.address), size);
      return true;
    }
  }
  return false;
}

// Puts back into a fresh read every byte that an earlier read gave.
void put_back(const Snapshot &snapshot, std::uint64_t address, unsigned char *out,
              std::size_t size) {
  for (std::size_t i = 0; i < snapshot.count; ++i) {
    const Piece &piece = snapshot.pieces[i];
    std::uint64_t from = std::max(address, piece.address);
    std::uint64_t to = std::min(address + size, piece.address + piece.size);
    if (from < to)
      std::memcpy(out + (from - address), snapshot.bytes + piece.offset + (from - piece.address),
                  static_cast<std::size_t>(to - from));
  }
}

// Each byte as first read; new bytes are kept where there is room (else
// nothing decides on them again, and they are read afresh each time).
bool read_snapshot(const void *context, std::uint64_t address, void *buffer, std::size_t size) {
  auto &snapshot = *static_cast<Snapshot *>(const_cast<void *>(context));
  auto *out = static_cast<unsigned char *>(buffer);
  if (read_before(snapshot, address, out, size)) return true;
  if (!read_memory(snapshot.pid, address, buffer, size)) return false;
  put_back(snapshot, address, out, size);
  if (snapshot.count < snapshot.piece_room && size <= snapshot.byte_room - snapshot.used) {
    snapshot.pieces[snapshot.count++] = {address, static_cast<std::uint32_t>(size),
                                         static_cast<std::uint32_t>(snapshot.used)};
    std::memcpy(snapshot.bytes + snapshot.used, out, size);
    snapshot.used += size;
  }
  return true;
}

}  // namespace

bool own_snapshot() {
  auto *block = static_cast<unsigned char *>(
      std::malloc(sizeof(Snapshot) + max_pieces * sizeof(Piece) + max_snapshot_bytes));
  if (block == nullptr) return false;
  live_one = reinterpret_cast<Snapshot *>(block);
  *live_one = {0,
               reinterpret_cast<Piece *>(block + sizeof(Snapshot)),
               0,
               max_pieces,
               block + sizeof(Snapshot) + max_pieces * sizeof(Piece),
               0,
               max_snapshot_bytes};
  return true;
}

void end_own_snapshot() {
  if (live_one != &first) std::free(live_one);
  live_one = &first;
}

Memory read_once(pid_t pid) {
  reach_memory_anew();
  Snapshot &live = *live_one;
  live.pid = pid;
  live.count = 0;
  live.used = 0;
  return {&live, read_snapshot};
}

Memory memory_of(Snapshot *snapshot) { return {snapshot, read_snapshot}; }

Snapshot *live_snapshot() { return live_one; }

void drop_snapshot(Snapshot *snapshot) {
  if (snapshot != live_one) std::free(snapshot);
}

Snapshot *keep_snapshot() {
  const Snapshot &live = *live_one;
  std::size_t pieces = live.count * sizeof(Piece);
  auto *block = static_cast<unsigned char *>(std::malloc(sizeof(Snapshot) + pieces + live.used));
  if (block == nullptr) return nullptr;
  auto *saved = reinterpret_cast<Snapshot *>(block);
  *saved = {live.pid,
            reinterpret_cast<Piece *>(block + sizeof(Snapshot)),
            live.count,
            live.count,
            block + sizeof(Snapshot) + pieces,
            live.used,
            live.used};
  std::memcpy(saved->pieces, live.pieces, pieces);
  std::memcpy(saved->bytes, live.bytes, live.used);
  return saved;
}

}  // namespace zoq::seccomp
