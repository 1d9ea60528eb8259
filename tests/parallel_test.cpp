// Callers at once under one launcher, whose calls the supervisor answers
// from several threads: each caller gets what it would get alone, each
// notice comes before the return of its call, in the order the caller made
// its calls, and nothing reaches a service of the host's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_listener.hpp"
#include "machine.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

using Kind = LoopbackListener::Kind;

constexpr int callers = 8;
constexpr int rounds = 40;

std::string file_text(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs `callers` copies of command at once under one launcher with
// options. Each copy's standard error and report go to one file of its own,
// so that a notice and the report of its call show in which order they
// came. "@" in command is the copy's own folder.
std::vector<std::string> at_once(const std::vector<std::string> &options,
                                 std::vector<std::string> command, const Scratch &scratch) {
  const char *script = R"sh(run() {
  folder=$1; shift; mkdir "$folder"
  for word in "$@"; do set -- "$@" "$(printf %s "$word" | sed "s|@|$folder|g")"; shift; done
  exec "$@" 2>"$folder/out" 3>&2
}
dir=$1 n=$2; shift 2; i=0
while [ $i -lt "$n" ]; do run "$dir/$i" "$@" & i=$((i+1)); done
wait)sh";
  command.insert(command.begin(),
                 {"sh", "-c", script, "sh", scratch.path().string(), std::to_string(callers)});
  Outcome outcome = run_without_library(with_launcher(options, command));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  std::vector<std::string> outputs;
  outputs.reserve(callers);
  for (int i = 0; i < callers; ++i)
    outputs.push_back(file_text(scratch.path() / std::to_string(i) / "out"));
  return outputs;
}

std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

class Parallel : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_SECCOMP(); }
};

// Each caller serves itself over TCP and a Unix-domain socket, and is
// refused a host's service on loopback between its own calls.
TEST_F(Parallel, OwnServersAndHostServicesForCallersAtOnce) {
  LoopbackListener host(Kind::tcp4);
  ASSERT_TRUE(host.ready());
  std::vector<std::string> command = {LOOPBACK_PROBE, "serve:unix:here:0:@/server",
                                      "serve:tcp:here:0:127.0.0.1"};
  const std::vector<std::string> round = {"ask:tcp:-:127.0.0.1", "ask:unix-connect:-:@/server",
                                          "ask:tcp-connect:" + host.address() + ":127.0.0.1"};
  for (int i = 0; i < rounds; ++i) command.insert(command.end(), round.begin(), round.end());
  Scratch scratch;
  std::vector<std::string> outputs = at_once({"--own-loopback"}, command, scratch);
  const std::string expected =
      "serve 0\nserve 0\n" + repeated("ask 0\nask 0\n" + notice + "ask -1 EACCES\n", rounds);
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(callers));
  for (std::size_t i = 0; i < outputs.size(); ++i)
    EXPECT_EQ(outputs[i], expected) << "caller " << i;
  EXPECT_FALSE(host.reached());
}

// Under --seccomp: sends that the supervisor lets go on, between refusals.
TEST_F(Parallel, NotifiedSendsAndRefusalsForCallersAtOnce) {
  LoopbackListener host(Kind::tcp4);
  ASSERT_TRUE(host.ready());
  std::vector<std::string> command = {RAW_PROBE};
  for (int i = 0; i < rounds; ++i) {
    command.emplace_back("sendmsg:pair");
    command.push_back("connect:inet:" + host.address());
  }
  Scratch scratch;
  std::vector<std::string> outputs = at_once({"--seccomp"}, command, scratch);
  const std::string expected = repeated("sendmsg 4\n" + notice + "connect -1 EACCES\n", rounds);
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(callers));
  for (std::size_t i = 0; i < outputs.size(); ++i)
    EXPECT_EQ(outputs[i], expected) << "caller " << i;
  EXPECT_FALSE(host.reached());
}

}  // namespace
}  // namespace zoq::test
