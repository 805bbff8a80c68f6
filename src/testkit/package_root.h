// A package root for tests: what `kst install` links, registers and points
// at, with an unpacked extension whose key gives it a known id.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kst::testkit {

// The public key (standard base64 of its DER form) in the test
// extension's manifest, and the id Chromium gives that extension.
inline constexpr std::string_view kExtensionKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAnbH5G3H9SpuTMQdNIxIqBNdQJP6gkn"
    "SwLZuw2xo1cANMrL+1RIMeZo8toUBLN6RAC4UGVqk6Ajk3t8T5fe/19cNgIMIbjk/FYehO8QFu"
    "KNhRuq1dBMve52+pFOqc8Yj6EmLYE1NfOkIUCp6oqiRXd3tkXOMkee3ZDx1yBcN/hS4Aq5A0Am"
    "osSlHn86gnkgrN26/Q4yCJouIUWpBju9XzIf5XXJ6Q6dPH3joBYj2SeqrS0sLx3o9WgQsnGW6b"
    "VN6EvjmNw2mgyUWy4VBdwENcIyrBhZMkA7l+aIpDwOc4zGzxb8sAeas+q1WnRfOGkJ3l4wuOZN"
    "NXcZ/hYk5adHZi5QIDAQAB";
inline constexpr std::string_view kExtensionID =
    "okfibeacldmhjdecipcgkgifeakaghoi";

// Writes a package root into `dir` (made when missing): package.json naming
// the package, extension/manifest.json carrying kExtensionKey (with
// `extra_manifest`, JSON members and a leading comma, added), the
// extension's `extension_files` (name, content pairs), pi-extension/ and
// opencode-plugin/server.js and tui.js. Stops the test program on failure.
void WritePackageRoot(
    const std::string& dir, std::string_view extra_manifest = {},
    std::initializer_list<std::pair<std::string_view, std::string_view>>
        extension_files = {});

}  // namespace kst::testkit
