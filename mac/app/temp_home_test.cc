// Code under test that logs (the recorder's microphone messages above all)
// appends to mac.log in the home the process reads once, on first use.
// Every test of this program therefore runs with a temporary home, made
// before the first test, so that no run of it writes to ~/.kestrine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "testkit/testkit.h"

namespace kst::mac {
namespace {

class TemporaryHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testkit::TempDir>();
    setenv("KESTRINE_HOME", dir_->Sub("home").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<testkit::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const temporary_home =
    ::testing::AddGlobalTestEnvironment(new TemporaryHome);

}  // namespace
}  // namespace kst::mac
