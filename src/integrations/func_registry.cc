#include "integrations/func_registry.h"

namespace kst::integrations {
namespace {

std::mutex installed_mu;
std::shared_ptr<FuncRegistry>& Installed() {
  static auto* installed = new std::shared_ptr<FuncRegistry>();
  return *installed;
}

}  // namespace

long long FuncRegistry::Add(ScreenMap f) {
  std::lock_guard lock(mu_);
  functions_.push_back(std::move(f));
  return static_cast<long long>(functions_.size()) - 1;
}

std::optional<ScreenMap> FuncRegistry::Get(long long n) const {
  std::lock_guard lock(mu_);
  if (n < 0 || n >= static_cast<long long>(functions_.size())) {
    return std::nullopt;
  }
  return functions_[static_cast<size_t>(n)];
}

std::shared_ptr<FuncRegistry> CurrentFuncRegistry() {
  std::lock_guard lock(installed_mu);
  return Installed();
}

void InstallFuncRegistry(std::shared_ptr<FuncRegistry> registry) {
  std::lock_guard lock(installed_mu);
  Installed() = std::move(registry);
}

}  // namespace kst::integrations
