// Test support: the settings record a program left in its settings folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "run_program.h"

namespace qd::testing {

// The record in `file`, or none when it is missing, empty or unreadable.
inline std::optional<Config> saved_config(const std::filesystem::path& file) {
  const std::string text = read_bytes(file.string());
  if (text.empty()) return std::nullopt;
  Result<Config> c = Config::parse(text);
  if (!c) return std::nullopt;
  return std::move(*c);
}

}  // namespace qd::testing
