// The launcher, its library, its recording object and the programs that a test runs as another
// user, laid out as an installed tree in a folder that every user may
// enter: the build tree may lie where nobody else can (a root's home, a
// mktemp -d folder).
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "scratch.hpp"

namespace zoq::test {

class NobodysTree {
 public:
  NobodysTree() {
    namespace fs = std::filesystem;
    fs::permissions(scratch_.path(), fs::perms(0755));
    fs::create_directories(scratch_.path() / "bin");
    fs::create_directories(fs::path(library()).parent_path());
    fs::copy_file(LAUNCHER, launcher());
    fs::copy_file(ZOQ_LIBRARY, library());
    fs::copy_file(ZOQ_RECORDING,
                  fs::path(library()).parent_path() / fs::path(ZOQ_RECORDING).filename());
  }
  [[nodiscard]] std::string launcher() const { return (scratch_.path() / "bin/zoq-nonetwork"); }
  [[nodiscard]] std::string library() const { return scratch_.path() / LIBRARY_FROM_PREFIX; }
  // A copy of the program at from, in bin/, with the given mode.
  [[nodiscard]] std::string program(
      const std::string &from, const std::string &name,
      std::filesystem::perms mode = std::filesystem::perms(0755)) const {
    std::filesystem::path to = scratch_.path() / "bin" / name;
    std::filesystem::copy_file(from, to);
    std::filesystem::permissions(to, mode);
    return to;
  }
  [[nodiscard]] const std::filesystem::path &path() const { return scratch_.path(); }

  // argv as nobody runs it, through setpriv: the launcher and each of
  // programs replaced by its copy here, made at its first use.
  std::vector<std::string> as_nobody(std::vector<std::string> argv,
                                     const std::vector<std::string> &programs) {
    std::replace(argv.begin(), argv.end(), std::string(LAUNCHER), launcher());
    for (const std::string &from : programs) {
      auto [copy, added] = copies_.try_emplace(from);
      if (added) copy->second = program(from, std::filesystem::path(from).filename());
      std::replace(argv.begin(), argv.end(), from, copy->second);
    }
    argv.insert(argv.begin(),
                {SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
  }

 private:
  Scratch scratch_;
  std::map<std::string, std::string> copies_;
};

}  // namespace zoq::test
