// A fresh folder for one test, removed with all it holds when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace zoq::test {

class Scratch {
 public:
  // Under parent, which must exist or be creatable.
  explicit Scratch(const std::filesystem::path &parent = "/tmp") {
    std::filesystem::create_directories(parent);
    std::string pattern = (parent / "zoq-test.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(path_); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  [[nodiscard]] const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zoq::test
