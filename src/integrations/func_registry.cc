/*
 * Numbers stored functions by their position in a list, and keeps one process-wide registry behind
 * a lock apart from each registry's own. CurrentFuncRegistry hands out a shared pointer, so a
 * registry stays usable by whoever holds it after another is installed.
 */
#include "integrations/func_registry.h"

#include "task/mutex.h"

namespace kst::integrations {
namespace {

task::Mutex installed_mu;
std::shared_ptr<FuncRegistry>& Installed() REQUIRES(installed_mu) {
  // Allocated once and not deleted, so a thread still running at exit can read it.
  static auto* installed = new std::shared_ptr<FuncRegistry>();
  return *installed;
}

}  // namespace

long long FuncRegistry::Add(ScreenMap f) {
  task::MutexLock lock(&mu_);
  functions_.push_back(std::move(f));
  return static_cast<long long>(functions_.size()) - 1;
}

std::optional<ScreenMap> FuncRegistry::Get(long long n) const {
  task::MutexLock lock(&mu_);
  if (n < 0 || n >= static_cast<long long>(functions_.size())) {
    return std::nullopt;
  }
  return functions_[static_cast<size_t>(n)];
}

std::shared_ptr<FuncRegistry> CurrentFuncRegistry() {
  task::MutexLock lock(&installed_mu);
  return Installed();
}

void InstallFuncRegistry(std::shared_ptr<FuncRegistry> registry) {
  task::MutexLock lock(&installed_mu);
  Installed() = std::move(registry);
}

}  // namespace kst::integrations
