// A property that every input must keep: a failure is a crash, which the
// fuzzer reports with the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zoq::fuzz {

inline void check(bool holds, const char *property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace zoq::fuzz
