// The entry of every test program. What a user sets for their own kst in
// the shell that runs the suite (a home in the login profile, a package's
// folder, the URL of a service) must not reach the code under test: it
// would make a test's hub report the package's version, or reach the
// user's own hub and restart it. Each test names the KESTRINE_ variables
// it wants, for itself or for the programs it starts; the home defaults
// to a folder that does not exist, as CTest sets it, so that code still
// reading it from the environment never touches the real ~/.kestrine, even
// when a test program is run by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (std::strncmp(*entry, "KESTRINE_", 9) == 0 && equals != nullptr) {
      names.emplace_back(*entry, static_cast<size_t>(equals - *entry));
    }
  }
  for (const std::string& name : names) unsetenv(name.c_str());
  setenv("KESTRINE_HOME", "/nonexistent/kestrine-test-home", 1);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
