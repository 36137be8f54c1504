// quillendrift-reg: a small per-user key/value registry with the command
// line of the Windows registry tool, so that the program's registration as
// an audio application works the same way on this system.
//
//   quillendrift-reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_NONE] [/d DATA] [/f]
//   quillendrift-reg delete KEY [/v NAME | /ve] [/f]
//   quillendrift-reg query KEY [/v NAME | /ve] [/s]
//
// KEY starts with HKCU (or HKEY_CURRENT_USER); its parts are separated by
// backslashes and compared without regard to letter case, as are value
// names. "delete KEY" removes the key with all its subkeys. Without /f an
// existing value is not overwritten and nothing is deleted. Errors go to
// standard error as one "ERROR: ..." line with exit code 1.
//
// The keys are kept in "registry.json" in the folder "quillendrift" under
// $XDG_DATA_HOME (or ~/.local/share), replaced atomically on every change
// and guarded by a lock file against concurrent runs.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/text.h"

namespace {

constexpr const char* kNotFound = "The system was unable to find the specified registry key or value.";
constexpr const char* kSyntax = "Invalid syntax.";
constexpr const char* kBadKey = "Invalid key name.";

// Carries the message from fail() up to main. Unwinding runs ~Store on the way, so the lock is
// released before the error is printed.
struct Failure {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

std::string fold(const std::string& s) { return qd::text::to_lower(s); }

struct Value {
  std::string name;  // empty: the key's unnamed value
  std::string type;
  std::string data;
};

struct Key {
  std::string path;  // as first written, "HKCU\..."
  std::vector<Value> values;
};

// The key path with the root spelled "HKCU"; throws on a malformed name.
std::string normalize_key(const std::string& raw) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  std::string key = raw;
  while (!key.empty() && key.back() == '\\') key.pop_back();
  for (;;) {
    auto pos = key.find('\\', start);
    parts.push_back(key.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  const auto root = fold(parts[0]);
  if (root != "hkcu" && root != "hkey_current_user") fail(kBadKey);
  std::string out = "HKCU";
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // Two backslashes in a row leave an empty part between them.
    if (parts[i].empty()) fail(kBadKey);
    out += '\\';
    out += parts[i];
  }
  return out;
}

// Both arguments must already be folded. The character after the prefix has to be a backslash, or
// deleting hkcu\a would also take hkcu\ab.
bool is_same_or_below(const std::string& folded_path, const std::string& folded_key) {
  return folded_path == folded_key ||
         (folded_path.size() > folded_key.size() && folded_path.compare(0, folded_key.size(), folded_key) == 0 &&
          folded_path[folded_key.size()] == '\\');
}

// Holds the whole registry in memory under an exclusive lock from construction to destruction, so
// reading, changing and saving in one run cannot interleave with another run. Changes reach the
// disk through save() alone; a command that fails before it leaves the file as it was.
class Store {
 public:
  Store() {
    std::string base;
    const char* xdg = ::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
      base = xdg;
    } else {
      const char* home = ::getenv("HOME");
      if (!home || !*home) fail("Neither XDG_DATA_HOME nor HOME is set.");
      base = std::string(home) + "/.local/share";
    }
    dir_ = base + "/quillendrift";
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) fail("Cannot create " + dir_ + ": " + ec.message());
    file_ = dir_ + "/registry.json";
    // The lock sits on a file of its own because save() replaces registry.json by rename, and a
    // lock on the old file would not hold back a run that opens the new one.
    lock_fd_ = ::open((dir_ + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) fail("Cannot open the lock file in " + dir_ + ": " + strerror(errno));
    // Waits until the other run is done; a signal merely restarts the wait. load() comes
    // afterwards so that it reads the latest saved state.
    while (::flock(lock_fd_, LOCK_EX) != 0) {
      if (errno != EINTR) fail(std::string("Cannot lock the registry: ") + strerror(errno));
    }
    load();
  }
  ~Store() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // The pointer leads into keys_, so adding or removing keys can make it invalid.
  Key* find(const std::string& path) {
    const auto f = fold(path);
    for (auto& k : keys_)
      if (fold(k.path) == f) return &k;
    return nullptr;
  }

  // The key, created with every missing parent.
  Key& make(const std::string& path) {
    std::size_t pos = 0;
    for (;;) {
      // For HKCU\A\B the backslashes at 4 and 6 give the prefixes HKCU and HKCU\A, and the final
      // npos gives the whole path.
      pos = path.find('\\', pos + 1);
      const auto prefix = path.substr(0, pos);
      if (!find(prefix)) keys_.push_back(Key{prefix, {}});
      if (pos == std::string::npos) break;
    }
    // Looked up again because push_back may have moved the keys.
    return *find(path);
  }

  // Removes the key and every key below it; false when it does not exist.
  bool remove_tree(const std::string& path) {
    if (!find(path)) return false;
    const auto f = fold(path);
    std::erase_if(keys_, [&](const Key& k) { return is_same_or_below(fold(k.path), f); });
    return true;
  }

  // Leaves out the key itself. Without recursive, a further backslash after the first part below
  // the key rules a path out: under hkcu\a the search starts at 7, finds none in hkcu\a\b and one
  // at 8 in hkcu\a\b\c.
  std::vector<const Key*> subtree(const std::string& path, bool recursive) const {
    std::vector<const Key*> out;
    const auto f = fold(path);
    for (const auto& k : keys_) {
      const auto kf = fold(k.path);
      if (kf == f || !is_same_or_below(kf, f)) continue;
      if (recursive || kf.find('\\', f.size() + 1) == std::string::npos) out.push_back(&k);
    }
    return out;
  }

  void save() {
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& k : keys_) {
      nlohmann::json values = nlohmann::json::array();
      for (const auto& v : k.values) values.push_back({{"name", v.name}, {"type", v.type}, {"data", v.data}});
      keys.push_back({{"path", k.path}, {"values", std::move(values)}});
    }
    const std::string text = nlohmann::json{{"keys", std::move(keys)}}.dump(1) + "\n";

    // The temporary file is made in the same folder, since rename can replace a file atomically
    // only within one file system.
    std::string tmp = file_ + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) fail("Cannot write " + file_ + ": " + strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        fail("Cannot write " + file_ + ": " + strerror(e));
      }
      done += static_cast<std::size_t>(n);
    }
    // The order matters: the data is synced before the rename makes it visible, and a failure at
    // any of these steps leaves the old registry in place.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), file_.c_str()) != 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      fail("Cannot write " + file_ + ": " + strerror(e));
    }
  }

 private:
  void load() {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // No file yet means an empty registry, as on a first run.
      if (errno == ENOENT) return;
      fail("Cannot read " + file_ + ": " + strerror(errno));
    }
    std::string text;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        ::close(fd);
        fail("Cannot read " + file_ + ": " + strerror(e));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Malformed text, a missing member and a wrong type all throw here. The run then ends before
    // any save(), so a damaged file is not overwritten.
    try {
      const auto doc = nlohmann::json::parse(text);
      for (const auto& k : doc.at("keys")) {
        Key key{k.at("path").get<std::string>(), {}};
        for (const auto& v : k.at("values"))
          key.values.push_back(
              {v.at("name").get<std::string>(), v.at("type").get<std::string>(), v.at("data").get<std::string>()});
        keys_.push_back(std::move(key));
      }
    } catch (const nlohmann::json::exception& e) {
      fail("The registry file " + file_ + " is damaged: " + e.what());
    }
  }

  std::string dir_, file_;
  int lock_fd_ = -1;
  std::vector<Key> keys_;
};

struct Options {
  std::string key;
  std::optional<std::string> value;  // "" with /ve
  std::optional<std::string> type;
  std::optional<std::string> data;
  bool force = false;
  bool recursive = false;
};

// The callers' flags give /t and /d to add, /s to query, and /f to add and delete. The tests for
// an unset option turn a repeated one into a syntax error, and likewise /v together with /ve,
// which share one field.
Options parse(int argc, char** argv, bool allow_write_opts, bool allow_query_opts) {
  if (argc < 3) fail(kSyntax);
  Options o;
  o.key = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string opt = qd::text::ascii_lower(argv[i]);
    // Takes the next argument whatever it looks like, so /d /f stores the text /f; moving i keeps
    // the loop from reading it as an option.
    auto operand = [&]() -> std::string {
      if (i + 1 >= argc) fail(kSyntax);
      return argv[++i];
    };
    if (opt == "/v" && !o.value) {
      o.value = operand();
      // An empty name stands for the unnamed value, which has to be asked for with /ve.
      if (o.value->empty()) fail(kSyntax);
    } else if (opt == "/ve" && !o.value) {
      o.value = std::string();
    } else if (opt == "/t" && allow_write_opts && !o.type) {
      o.type = qd::text::ascii_lower(operand());
      if (*o.type == "reg_sz")
        o.type = "REG_SZ";
      else if (*o.type == "reg_none")
        o.type = "REG_NONE";
      else
        fail(kSyntax);
    } else if (opt == "/d" && allow_write_opts && !o.data) {
      o.data = operand();
    } else if (opt == "/f" && !allow_query_opts && !o.force) {
      o.force = true;
    } else if (opt == "/s" && allow_query_opts && !o.recursive) {
      o.recursive = true;
    } else {
      fail(kSyntax);
    }
  }
  // dump() in save() throws on text that is not UTF-8, so bad input is refused before the store is
  // opened.
  for (int i = 2; i < argc; ++i)
    if (!qd::text::is_valid_utf8(argv[i])) fail("Key names, value names and data must be UTF-8 text.");
  o.key = normalize_key(o.key);
  return o;
}

Value* find_value(Key& key, const std::string& name) {
  const auto f = fold(name);
  for (auto& v : key.values)
    if (fold(v.name) == f) return &v;
  return nullptr;
}

void print_value(const Value& v) {
  std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(), v.type.c_str(), v.data.c_str());
}

int cmd_add(int argc, char** argv) {
  // Parsed before the Store exists, so a syntax error neither creates the folder nor waits for the
  // lock.
  const auto o = parse(argc, argv, true, false);
  Store store;
  Key& key = store.make(o.key);
  if (o.value) {
    Value* existing = find_value(key, *o.value);
    if (existing && !o.force) fail("The value exists; use /f to overwrite it.");
    // An overwrite without /t or /d does not keep the old type or data but sets REG_SZ and empty
    // text.
    Value v{*o.value, o.type.value_or("REG_SZ"), o.data.value_or("")};
    if (existing) {
      existing->type = std::move(v.type);  // the name keeps its first spelling
      existing->data = std::move(v.data);
    } else {
      key.values.push_back(std::move(v));
    }
  }
  store.save();
  std::puts("The operation completed successfully.");
  return 0;
}

int cmd_delete(int argc, char** argv) {
  const auto o = parse(argc, argv, false, false);
  // normalize_key spells the root in one way, so an exact comparison will do. The root is refused
  // even when a single value is named.
  if (o.key == "HKCU") fail(kBadKey);
  if (!o.force) fail("Nothing is deleted without /f.");
  Store store;
  if (o.value) {
    Key* key = store.find(o.key);
    if (!key || !find_value(*key, *o.value)) fail(kNotFound);
    const auto f = fold(*o.value);
    // The key stays, even when its last value goes.
    std::erase_if(key->values, [&](const Value& v) { return fold(v.name) == f; });
  } else if (!store.remove_tree(o.key)) {
    fail(kNotFound);
  }
  store.save();
  std::puts("The operation completed successfully.");
  return 0;
}

int cmd_query(int argc, char** argv) {
  const auto o = parse(argc, argv, false, true);
  Store store;
  Key* key = store.find(o.key);
  if (!key) fail(kNotFound);
  if (o.value) {
    Value* v = find_value(*key, *o.value);
    if (!v) fail(kNotFound);
    std::printf("\n%s\n", key->path.c_str());
    print_value(*v);
    return 0;
  }
  std::printf("\n%s\n", key->path.c_str());
  for (const auto& v : key->values) print_value(v);
  // Without /s just the paths of the direct subkeys are listed; with it come all levels and their
  // values.
  for (const Key* sub : store.subtree(o.key, o.recursive)) {
    std::printf("\n%s\n", sub->path.c_str());
    if (o.recursive)
      for (const auto& v : sub->values) print_value(v);
  }
  return 0;
}

}  // namespace

// Success returns from inside the try block; a caught failure falls through to exit code 1.
int main(int argc, char** argv) {
  try {
    if (argc < 2) fail(kSyntax);
    const std::string op = qd::text::ascii_lower(argv[1]);
    if (op == "add") return cmd_add(argc, argv);
    if (op == "delete") return cmd_delete(argc, argv);
    if (op == "query") return cmd_query(argc, argv);
    fail(kSyntax);
  } catch (const Failure& f) {
    std::fprintf(stderr, "ERROR: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
  }
  return 1;
}
