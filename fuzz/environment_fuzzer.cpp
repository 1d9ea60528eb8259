// The scan of an environment for the silent switch, fed in pieces of the
// sizes that the first byte chooses, against a plain model: an entry of the
// NUL-separated text that begins with the name and an equals sign.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "seccomp/decoding/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  std::string environment(reinterpret_cast<const char *>(data + 1), size - 1);

  bool expected = false;
  std::size_t at = 0;
  while (at <= environment.size() && !expected) {
    std::size_t end = std::min(environment.find('\0', at), environment.size());
    expected = environment.compare(at, 22, "ZOQ_SILENT_NO_NETWORK=") == 0 && end - at >= 22;
    at = end + 1;
  }
  zoq::seccomp::SilentSwitchScan scan;
  for (std::size_t i = 0; i < environment.size(); i += piece)
    scan.feed(environment.data() + i, std::min(piece, environment.size() - i));
  zoq::fuzz::check(scan.found() == expected, "found where the model finds it");
  return 0;
}
