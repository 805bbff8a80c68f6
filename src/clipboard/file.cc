#include "clipboard/file.h"

#include <utility>

#include "base/file.h"

namespace kst::clipboard {
namespace {

class File final : public Backend {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}

  std::string_view Name() const override { return "file"; }
  bool Immediate() const override { return true; }
  Status Write(std::string_view text) override {
    // What was picked is the user's own, like every data file of ours.
    return WriteFileAtomic(path_, text, 0600);
  }
  Result<std::string> Read(std::chrono::milliseconds) override {
    return ReadFile(path_);
  }

 private:
  const std::string path_;
};

}  // namespace

std::unique_ptr<Backend> FileBackend(std::string path) {
  return std::make_unique<File>(std::move(path));
}

}  // namespace kst::clipboard
