#include "mac/app/pages/module_scheme.h"

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "mac/app/shell/url_text.h"

namespace kst::mac {
namespace {

namespace fs = std::filesystem;

// A path with "." and ".." resolved and no trailing slash (but for "/").
std::string Standardized(const std::string& path) {
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The path component appended to `base` when the result still lies inside
// it (not the folder itself) and something is there, and when that is
// still so where the two really are: a symbolic link in the folder that
// leads out of it serves nothing.
std::optional<std::string> Inside(const std::string& base,
                                  std::string_view path) {
  // A NUL would end the name the system sees early, at another file.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string b = Standardized(base);
  // Appended as a component: a leading "/" does not start over at the top.
  const std::string c = Standardized(b + "/" + std::string(path));
  if (!c.starts_with(b == "/" ? b : b + "/") || c == b) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(c, ec)) return std::nullopt;
  const std::string real_base = fs::canonical(b, ec).string();
  if (ec) return std::nullopt;
  const std::string real = fs::canonical(c, ec).string();
  if (ec || !real.starts_with(real_base == "/" ? real_base : real_base + "/")) {
    return std::nullopt;
  }
  return c;
}

}  // namespace

bool ModuleScheme::DevSetup() {
  return std::getenv("KESTRINE_MODULE_DIR") != nullptr;
}

ModuleScheme::ModuleScheme(const std::string& root, bool fallback)
    : root_(Standardized(root)), checkout_(Standardized(root_ + "/../..")) {
  if (fallback) {
    fallback_ = {{"assets/", checkout_ + "/site/public/assets"},
                 {"fonts/", checkout_ + "/extension/fonts"},
                 {"", checkout_ + "/extension"}};
  }
}

std::optional<std::string> ModuleScheme::File(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "setup.html";
  if (auto found = Inside(root_, path)) return found;
  if (path == "app-icon.png" && !fallback_.empty()) {
    if (auto found =
            Inside(checkout_, "brand/logo/kestrine-app-icon-256.png")) {
      return found;
    }
  }
  for (const auto& [prefix, dir] : fallback_) {
    if (!path.starts_with(prefix)) continue;
    if (auto found = Inside(dir, path.substr(prefix.size()))) return found;
  }
  return std::nullopt;
}

std::string ModuleScheme::ContentType(std::string_view file) {
  static const auto* types =
      new std::map<std::string, std::string, std::less<>>{
          {"html", "text/html"},     {"css", "text/css"},
          {"js", "text/javascript"}, {"json", "application/json"},
          {"svg", "image/svg+xml"},  {"png", "image/png"},
          {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},
          {"webp", "image/webp"},    {"woff2", "font/woff2"}};
  std::string ext = fs::path(std::string(file)).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = types->find(ext);
  std::string type =
      it == types->end() ? "application/octet-stream" : it->second;
  if (type.starts_with("text/")) type += "; charset=utf-8";
  return type;
}

void ModuleScheme::Start(platform::SchemeTask& task) {
  const std::optional<std::string> url = task.Url();
  if (!url) {
    task.Fail(platform::UrlError::kFileDoesNotExist);
    return;
  }
  const std::optional<std::string> file = File(UrlPath(*url));
  if (!file) {
    task.Fail(platform::UrlError::kFileDoesNotExist);
    return;
  }
  Result<std::string> data = ReadFile(*file);
  if (!data) {
    task.Fail(platform::UrlError::kFileDoesNotExist);
    return;
  }
  const bool built =
      task.Respond(200, "HTTP/1.1",
                   {{"Content-Type", ContentType(*file)},
                    {"Content-Length", std::to_string(data->size())},
                    {"Cache-Control", "no-cache"}});
  if (!built) {
    task.Fail(platform::UrlError::kCannotParseResponse);
    return;
  }
  task.Data(std::move(*data));
  task.Finish();
}

void ModuleScheme::Stop(platform::SchemeTask&) {}

}  // namespace kst::mac
