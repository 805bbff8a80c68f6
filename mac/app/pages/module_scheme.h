// The setup window's private scheme, kestrine-setup://app/...: its page
// and everything the page loads by relative URL are answered from a
// folder on disk, the page root. With KESTRINE_MODULE_DIR set (a
// development setup, the root inside a source tree) loads that the root
// cannot answer fall back to the tree's shared assets. Only files inside
// the root or a fallback folder are served: a path that climbs out of
// them, or leads out through a symbolic link, is not found. WebKit calls in on
// the main thread; the handler's fields never change after construction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mac/platform/web_view.h"

namespace kst::mac {

class ModuleScheme : public platform::SchemeHandler {
 public:
  static constexpr std::string_view kScheme = "kestrine-setup";

  // `fallback`: whether the development fallbacks apply, as they do
  // whenever the environment has KESTRINE_MODULE_DIR.
  explicit ModuleScheme(const std::string& root, bool fallback = DevSetup());

  // Whether the environment has KESTRINE_MODULE_DIR, whatever its value.
  static bool DevSetup();

  // The file a request path (percent escapes decoded) names: "" and "/"
  // name setup.html; none when nothing inside the root or a fallback
  // folder answers.
  std::optional<std::string> File(std::string_view path) const;

  // The Content-Type of a file: by its extension, lower-cased, with
  // "; charset=utf-8" after a text type.
  static std::string ContentType(std::string_view file);

  // Answers the task at once: a 200 response with the whole file, or a
  // failure (fileDoesNotExist) for a load nothing answers.
  void Start(platform::SchemeTask& task) override;
  void Stop(platform::SchemeTask& task) override;

  const std::string& root() const { return root_; }
  const std::string& checkout() const { return checkout_; }

 private:
  std::string root_;
  std::string checkout_;  // two levels above the root
  std::vector<std::pair<std::string, std::string>> fallback_;  // prefix, dir
};

}  // namespace kst::mac
