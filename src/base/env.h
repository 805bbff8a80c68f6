// The program's one way of reading its environment.
//
// setenv and unsetenv may not run while another thread reads the
// environment, yet `kst __bridge` takes on its caller's KESTRINE_
// variables before every call while workers of earlier calls may still be
// running. So those changes never touch the process environment: they are
// kept in a table of our own, behind a lock, laid over it. Every read of
// a setting goes through GetEnv, and children started through
// base/subprocess.h get CurrentEnvironment(), so both see the overrides.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kst {

// One change of the environment: a value sets the name, none removes it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// The value of `name`: its override when there is one (none for a removed
// name), else the process environment's. Thread-safe with OverrideEnv; the
// process environment itself must not change meanwhile (setenv is left to
// start-up code and tests).
std::optional<std::string> GetEnv(std::string_view name);

// GetEnv, with an unset variable read as the empty text.
std::string GetEnvText(std::string_view name);

// Lays `changes` over the environment, all at once as readers see them.
// Overrides stay until the process ends or a later change replaces them.
void OverrideEnv(std::span<const EnvChange> changes);

// The whole environment as "NAME=value" entries, overrides applied: the
// process environment's entries in their order (removed ones left out,
// overridden ones with their new value), then names only the overrides
// set, in ascending order.
std::vector<std::string> CurrentEnvironment();

// Forgets every override, for tests that run several bridge sessions in
// one process.
void ClearEnvOverrides();

}  // namespace kst
