// Real programs that nobody here wrote, run with the library preloaded
// against a loopback listener that must see nothing.

#include <gtest/gtest.h>

#include <string>

#include "loopback_listener.hpp"
#include "machine.hpp"
#include "notice.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

using Kind = LoopbackListener::Kind;

// What is left once the leading notices are taken off.
std::string after_notices(const std::string &err, int count) {
  const std::string expected = notices(count);
  EXPECT_EQ(err.substr(0, expected.size()), expected);
  return err.substr(std::min(expected.size(), err.size()));
}

// curl run directly, and as the grandchild of a shell, which passes the
// preload on through the environment.
TEST(Clients, CurlToLoopbackIsRefused) {
  REQUIRE_PROGRAM(CURL_PROGRAM);
  REQUIRE_PROGRAM_OF_THIS_MACHINE(CURL_PROGRAM);
  for (bool through_shell : {false, true}) {
    LoopbackListener listener(Kind::tcp4);
    const std::string url = "http://127.0.0.1:" + listener.address() + "/";
    Outcome outcome = through_shell
                          ? run({{"/bin/sh", "-c", R"("$0" -sS "$1"; exit $?)", CURL_PROGRAM, url}})
                          : run({{CURL_PROGRAM, "-sS", url}});
    SCOPED_TRACE(through_shell ? "through sh -c" : "directly");
    EXPECT_EQ(outcome.status, "exit 7");  // could not connect
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(after_notices(outcome.err, 1).rfind("curl: (7) ", 0), 0U) << outcome.err;
    EXPECT_FALSE(listener.reached());
  }
}

TEST(Clients, PythonSocketsAreRefused) {
  REQUIRE_PROGRAM(PYTHON3_PROGRAM);
  REQUIRE_PROGRAM_OF_THIS_MACHINE(PYTHON3_PROGRAM);
  LoopbackListener listener(Kind::tcp4);
  const char *script = R"(
import socket, sys
try:
    socket.socket().connect(("127.0.0.1", int(sys.argv[1])))
except OSError as e:
    print("connect", e.errno)
try:
    socket.getaddrinfo("localhost", 80)
except socket.gaierror as e:
    print("getaddrinfo", e.errno)
)";
  Outcome outcome = run({{PYTHON3_PROGRAM, "-c", script, listener.address()}});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.out, "connect 13\ngetaddrinfo -4\n");
  EXPECT_EQ(outcome.err, notices(2));
  EXPECT_FALSE(listener.reached());
}

// getent looks names up with gethostbyname2, which stays with the C library,
// and addresses with gethostbyaddr, which does not.
TEST(Clients, GetentResolvesNamesButNotAddresses) {
  REQUIRE_PROGRAM(GETENT_PROGRAM);
  REQUIRE_PROGRAM_OF_THIS_MACHINE(GETENT_PROGRAM);
  Outcome name = run({{GETENT_PROGRAM, "hosts", "localhost"}});
  EXPECT_EQ(name.status, "exit 0");
  EXPECT_NE(name.out.find("localhost"), std::string::npos) << name.out;
  EXPECT_EQ(name.err, "");

  Outcome address = run({{GETENT_PROGRAM, "hosts", "127.0.0.1"}});
  EXPECT_EQ(address.status, "exit 2");  // not found
  EXPECT_EQ(address.out, "");
  EXPECT_EQ(address.err, notice);
}

}  // namespace
}  // namespace zoq::test
