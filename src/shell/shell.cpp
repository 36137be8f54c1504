#include "shell/shell.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "text/text.h"

namespace qd {
namespace {

std::mutex g_reg_mutex;
std::string g_reg_override;

struct NameSet {
  std::string_view prog_id, exe_name, app_name;
};
constexpr NameSet kCurrentNames{kProgId, kExeName, kAppName};
constexpr NameSet kFormerNames{"Pelmor.Audio", "pelmor.exe", "Pelmor"};

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

Status run_reg(const std::vector<std::string>& args) { return run_hidden(reg_program(), args); }

}  // namespace

std::string reg_program() {
  {
    std::lock_guard lock(g_reg_mutex);
    if (!g_reg_override.empty()) return g_reg_override;
  }
  const auto exe = current_executable_path();
  if (!exe.empty()) {
    auto beside = std::filesystem::path(exe).parent_path() / std::string(kRegProgramName);
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return std::string(kRegProgramName);
}

void set_reg_program(std::string program) {
  std::lock_guard lock(g_reg_mutex);
  g_reg_override = std::move(program);
}

Status reg_add(std::string_view key, const std::optional<std::string>& value_name,
               const std::optional<std::string>& data) {
  std::vector<std::string> args = {"add", std::string(key)};
  if (value_name) {
    args.push_back("/v");
    args.push_back(*value_name);
  } else {
    args.push_back("/ve");
  }
  if (data) {
    args.insert(args.end(), {"/t", "REG_SZ", "/d", *data});
  } else {
    args.insert(args.end(), {"/t", "REG_NONE"});
  }
  args.push_back("/f");
  return run_reg(args);
}

Status register_file_types(std::string_view exe_path) {
  const std::string exe = text::utf8_lossy(exe_path);
  const std::string open_command = cat({"\"", exe, "\" \"%1\""});
  const std::string icon = cat({"\"", exe, "\",0"});
  const std::string prog_key = cat({kClassesRoot, "\\", kProgId});
  const std::string app_key = cat({kClassesRoot, "\\Applications\\", kExeName});
  const std::string assoc_key = cat({kCapabilitiesKey, "\\FileAssociations"});
  using V = std::optional<std::string>;
  const V none;

  struct Step {
    std::string key;
    V name, data;
  };
  std::vector<Step> steps = {
      {prog_key, none, "quillendrift Audiodatei"},
      {prog_key + "\\DefaultIcon", none, icon},
      {prog_key + "\\shell\\open\\command", none, open_command},
      {app_key, "FriendlyAppName", std::string(kAppName)},
      {app_key + "\\shell\\open\\command", none, open_command},
      {std::string(kCapabilitiesKey), "ApplicationName", std::string(kAppName)},
      {std::string(kCapabilitiesKey), "ApplicationDescription", "Sample-Player und -Browser"},
  };
  for (auto ext : kRegisteredExtensions) {
    const std::string dotted = cat({".", ext});
    steps.push_back({cat({kClassesRoot, "\\", dotted, "\\OpenWithProgids"}), std::string(kProgId), none});
    steps.push_back({app_key + "\\SupportedTypes", dotted, std::string()});
    steps.push_back({assoc_key, dotted, std::string(kProgId)});
  }
  steps.push_back({std::string(kRegisteredApplicationsKey), std::string(kAppName), std::string(kCapabilitiesPath)});

  for (const auto& s : steps) {
    auto st = reg_add(s.key, s.name, s.data);
    if (!st) return st;
  }
  return ok_status();
}

void unregister_file_types() {
  for (const NameSet& n : {kCurrentNames, kFormerNames}) {
    const std::string app_name(n.app_name), prog_id(n.prog_id);
    run_reg({"delete", cat({kClassesRoot, "\\", n.prog_id}), "/f"});
    run_reg({"delete", cat({kClassesRoot, "\\Applications\\", n.exe_name}), "/f"});
    run_reg({"delete", cat({"HKCU\\Software\\", n.app_name}), "/f"});
    run_reg({"delete", std::string(kRegisteredApplicationsKey), "/v", app_name, "/f"});
    for (auto ext : kRegisteredExtensions)
      run_reg({"delete", cat({kClassesRoot, "\\.", ext, "\\OpenWithProgids"}), "/v", prog_id, "/f"});
  }
}

void open_with_default(std::string_view target) {
  std::string arg(target);
  // xdg-open would take a leading "-" for an option.
  if (!arg.empty() && arg[0] == '-') arg.insert(0, "./");
  (void)spawn_detached({"xdg-open", {arg}});
}

void open_default_apps_settings() {}

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute_path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

void reveal_in_explorer(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return;
  abs = abs.lexically_normal();
  std::string folder = abs.parent_path().string();
  if (folder.empty()) folder = "/";
  // The URI holds no quote or backslash, so it is safe inside the GVariant
  // text that gdbus parses.
  ProcessCommand show{"gdbus",
                      {"call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1",
                       "--object-path", "/org/freedesktop/FileManager1", "--method",
                       "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(abs.string()) + "']", "''"}};
  try {
    std::thread([show = std::move(show), folder = std::move(folder)] {
      try {
        auto r = run_captured(show);
        if (!r || r->exit_code != 0) (void)spawn_detached({"xdg-open", {folder}});
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: nothing is shown.
  }
}

}  // namespace qd
