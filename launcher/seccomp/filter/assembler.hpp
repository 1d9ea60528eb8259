// The assembler of the filter's classic BPF: jumps to labels, resolved
// when the labels are placed, and a program that is whole or none.
#pragma once

#include <linux/filter.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "seccomp/filter/filter.hpp"

namespace zoq::seccomp {

// Classic BPF jumps go forward only, by a count of instructions: a jump to a
// label is completed when the label is placed. A conditional jump reaches
// 255 instructions at most; one marked far is made of a conditional jump
// over the next instruction and a BPF_JA, whose 32 bits reach anywhere.
// Nothing is written past the program's room, and a program that would
// pass it, a label placed twice or never, and a jump that does not reach
// make no filter at all: finish() says so, and too_far() says which
// jumps to mark far for the next try.
constexpr std::size_t most_jumps = 256;
struct FarJumps {
  bool far[most_jumps] = {};
};

class Assembler {
 public:
  Assembler(Filter &filter, std::size_t room, unsigned reach, FarJumps &far)
      : filter_(filter), room_(room), reach_(reach), far_(far) {}

  void load(std::uint32_t offset) { emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void keep_bits(std::uint32_t bits) { emit(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits)); }
  void jump_if(std::uint32_t value, unsigned to) { jump(BPF_JEQ, value, to, true); }
  void jump_unless(std::uint32_t value, unsigned to) { jump(BPF_JEQ, value, to, false); }
  void jump_if_any(std::uint32_t bits, unsigned to) { jump(BPF_JSET, bits, to, true); }
  void jump_if_at_least(std::uint32_t value, unsigned to) { jump(BPF_JGE, value, to, true); }
  void ret(std::uint32_t action) { emit(BPF_STMT(BPF_RET | BPF_K, action)); }
  // What the program needs does not fit what its writer holds: none is built.
  void fail() { failed_ = true; }

  void place(unsigned label) {
    if (label >= std::size(placed_) || placed_[label]) {
      failed_ = true;
      return;
    }
    placed_[label] = true;
    for (std::size_t i = 0; i < waiting_; ++i) {
      Jump &waiting = pending_[i];
      if (waiting.to != label) continue;
      unsigned distance = filter_.length - waiting.at - 1U;
      sock_filter &instruction = filter_.code[waiting.at];
      if (waiting.always) {
        instruction.k = distance;
      } else if (distance > reach_) {
        far_.far[waiting.site] = true;
        too_far_ = true;
      } else {
        (waiting.taken ? instruction.jt : instruction.jf) = static_cast<unsigned char>(distance);
      }
      pending_[i] = pending_[--waiting_];
      --i;
    }
  }

  // Whether the program is whole: every jump placed and reached, nothing cut.
  [[nodiscard]] bool finish() const { return !failed_ && !too_far_ && waiting_ == 0; }
  // Whether it is not, only because jumps that are now marked far were not.
  [[nodiscard]] bool too_far() const { return !failed_ && too_far_; }

 private:
  struct Jump {
    unsigned short at;
    unsigned char to;
    unsigned char site;  // the program's jumps, counted as they are made
    bool taken;          // the label is the target where the test holds
    bool always;         // a BPF_JA
  };

  void emit(sock_filter instruction) {
    if (filter_.length >= room_) {
      failed_ = true;
      return;
    }
    filter_.code[filter_.length++] = instruction;
  }
  void wait(unsigned to, unsigned site, bool taken, bool always) {
    if (waiting_ >= std::size(pending_) || to > UCHAR_MAX || filter_.length >= room_) {
      failed_ = true;
      return;
    }
    pending_[waiting_++] = {static_cast<unsigned short>(filter_.length),
                            static_cast<unsigned char>(to), static_cast<unsigned char>(site), taken,
                            always};
  }
  void jump(std::uint16_t test, std::uint32_t value, unsigned to, bool taken) {
    unsigned site = sites_++;
    if (site >= most_jumps) {
      failed_ = true;
      return;
    }
    if (!far_.far[site]) {
      wait(to, site, taken, false);
      emit(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0));
      return;
    }
    // Where the test sends the call to the label, it goes on to the BPF_JA;
    // elsewhere, past it.
    constexpr unsigned char to_it = 0;
    constexpr unsigned char past_it = 1;
    emit(BPF_JUMP(BPF_JMP | test | BPF_K, value, taken ? to_it : past_it, taken ? past_it : to_it));
    wait(to, site, taken, true);
    emit(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
  }

  Filter &filter_;
  std::size_t room_;
  unsigned reach_;
  FarJumps &far_;
  Jump pending_[128] = {};
  std::size_t waiting_ = 0;
  unsigned sites_ = 0;
  bool placed_[UCHAR_MAX + 1] = {};
  bool failed_ = false;
  bool too_far_ = false;
};

}  // namespace zoq::seccomp
