#pragma once

#include <string>

namespace zoq::test {

// The refusal notice, byte for byte.
inline const std::string notice =
    "\nDon't use network from ZOQ build rules!\n"
    "\tSilent mode for scripts reading stderr into variables:\n"
    "\t\tZOQ_SILENT_NO_NETWORK= make ...\n";

inline std::string notices(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += notice;
  return text;
}

}  // namespace zoq::test
