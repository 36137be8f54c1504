/*
 * Finds the control groups that hold the process and works out the tightest CPU and memory limits
 * among them. find_groups joins two kernel texts: the mounts say where each hierarchy is visible,
 * the process's own lines say which group it is in, and dirs_under turns the pair into folders
 * from that group up to the mount. cpu_quota and memory_room then read the limit files in those
 * folders and keep the smallest result. Parsing works on plain text, apart from file access, and
 * an unreadable file ends up as "no limit" rather than as an error.
 */
#include "system/cgroup.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace qd::cgroup {

namespace {

// Keeps empty fields: "a,,b" gives three pieces and an empty text gives one empty piece. The
// pieces are views into the argument, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Accepts a text only when all of it, apart from surrounding white space, is one number that fits
// T. "12x", an empty text and an overflowing value give nothing, as does "-1" for an unsigned T.
template <typename T>
std::optional<T> number(std::string_view s) {
  s = trim(s);
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// mountinfo writes a space, tab, newline or backslash in a path as a
// three-digit octal escape.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash without three octal digits after it is kept as it stands. The bound makes sure
    // that the third digit still lies within the text.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space; for "\134" it is 64 + 24 + 4 = 92,
        // the backslash itself.
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct Mount {
  std::string root;   // the folder of the hierarchy mounted here
  std::string point;  // where it is mounted
  bool v2 = false;
  std::vector<std::string> controllers;  // v1: those of the hierarchy
};

std::vector<Mount> cgroup_mounts(std::string_view mountinfo) {
  std::vector<Mount> out;
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::vector<std::string_view> f = split(trim(line), ' ');
    // id parent major:minor root point options [optional...] - type source superoptions
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // The number of optional fields varies, so the type is found from the lone "-" and not by a
    // fixed index. The checks guarantee that f[3], f[4] and dash[1] to dash[3] exist; lines that
    // fall short are skipped.
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    Mount m;
    // Unescaped only after the line was split at spaces; doing it earlier would break a path that
    // contains a space into two fields.
    m.root = unescape(f[3]);
    m.point = unescape(f[4]);
    if (type == "cgroup2") {
      m.v2 = true;
    } else if (type == "cgroup") {
      // The super options of a v1 mount name its controllers among other flags, as in
      // "rw,cpu,cpuacct". The flags are kept too, which does no harm as only "cpu" and "memory"
      // are looked up.
      for (std::string_view opt : split(dash[3], ',')) m.controllers.emplace_back(opt);
    } else {
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The folder of `group_path` (as /proc/self/cgroup names it) under the
// mount, and those above it up to the mount point.
std::vector<Dir> dirs_under(const Mount& m, std::string_view group_path) {
  // The group's path relative to the mounted folder, with its leading slash; "/" stands for the
  // mount point itself.
  std::string rel;
  if (m.root == "/") {
    rel = std::string(group_path);
  } else if (group_path == m.root) {
    rel = "/";
  } else if (group_path.starts_with(m.root) && group_path.size() > m.root.size() &&
             group_path[m.root.size()] == '/') {
    // With the root /docker/abc, the group /docker/abc/app becomes /app. The slash test above
    // keeps /docker/abcd from passing as a child of /docker/abc.
    rel = std::string(group_path.substr(m.root.size()));
  } else {
    // A group outside what is mounted here (another namespace's view): only
    // the mounted folder is known to hold the process.
    rel = "/";
  }
  std::vector<Dir> out;
  std::string base = m.point;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string r = rel;
  // Goes from the group upwards: for the mount point /sys/fs/cgroup and the path /a/b it gives
  // /sys/fs/cgroup/a/b, /sys/fs/cgroup/a and /sys/fs/cgroup, in that order.
  for (;;) {
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // The first pass tests the whole path, so a path with such a part yields no folders at all,
    // not a shortened list.
    if (r.find("/..") != std::string::npos) break;  // never walk out of the mount
    out.push_back(Dir{r == "/" || r.empty() ? base : base + r, m.v2});
    if (r == "/" || r.empty()) break;
    const std::size_t slash = r.rfind('/');
    r = slash == 0 ? "/" : r.substr(0, slash);
  }
  return out;
}

}  // namespace

Groups find_groups(std::string_view mountinfo, std::string_view self_cgroup) {
  const std::vector<Mount> mounts = cgroup_mounts(mountinfo);
  Groups g;
  // Held back until all lines are read, because a v1 line for the same controller takes precedence
  // wherever it stands in the text.
  std::vector<Dir> cpu_v2, memory_v2;
  for (std::string_view line : split(self_cgroup, '\n')) {
    line = trim(line);
    // hierarchy-id:controllers:path
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    // Only the first two colons separate fields; later ones belong to the path.
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a);
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    // The unified hierarchy's line has the form "0::/path", with no controllers named.
    if (id == "0" && controllers.empty()) {
      for (const Mount& m : mounts) {
        if (!m.v2) continue;
        // Which controllers the unified hierarchy serves shows in the
        // files a folder has: cpu.max, memory.max.
        for (Dir& d : dirs_under(m, path)) {
          cpu_v2.push_back(d);
          memory_v2.push_back(std::move(d));
        }
        // Only the first cgroup2 mount is used; further ones would be views of the same hierarchy.
        break;
      }
      continue;
    }
    const std::vector<std::string_view> names = split(controllers, ',');
    const bool cpu = std::find(names.begin(), names.end(), "cpu") != names.end();
    const bool memory = std::find(names.begin(), names.end(), "memory") != names.end();
    if (!cpu && !memory) continue;
    for (const Mount& m : mounts) {
      if (m.v2) continue;
      const auto has = [&](std::string_view c) {
        return std::find(m.controllers.begin(), m.controllers.end(), c) != m.controllers.end();
      };
      // CPU and memory are settled separately, and for each the first mount that yields folders is
      // kept.
      if (cpu && has("cpu") && g.cpu.empty()) g.cpu = dirs_under(m, path);
      if (memory && has("memory") && g.memory.empty()) g.memory = dirs_under(m, path);
    }
  }
  // Where a controller has a v1 hierarchy, the unified one does not serve it.
  if (g.cpu.empty()) g.cpu = std::move(cpu_v2);
  // The choice is made per controller, so on a mixed system the CPU folders can come from v1 and
  // the memory folders from v2.
  if (g.memory.empty()) g.memory = std::move(memory_v2);
  return g;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string s;
  s.reserve(4096);
  // Read up to the end of the stream and not by file size, since files under /proc report a size
  // of 0.
  s.assign(std::istreambuf_iterator<char>(in), {});
  return s;
}

Groups process_groups() {
  return find_groups(read_small_file("/proc/self/mountinfo"), read_small_file("/proc/self/cgroup"));
}

std::optional<double> cpu_max_quota(std::string_view cpu_max) {
  const std::vector<std::string_view> f = split(trim(cpu_max), ' ');
  if (f.size() != 2 || f[0] == "max") return std::nullopt;
  const auto quota = number<std::uint64_t>(f[0]);
  const auto period = number<std::uint64_t>(f[1]);
  // "50000 100000" gives 0.5, half a CPU. A zero period would divide by zero, and a zero quota is
  // treated as no usable limit.
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// Parsed as signed numbers because v1 writes -1 for "no quota"; 150000 and 100000 give 1.5 CPUs.
std::optional<double> cfs_quota(std::string_view quota_us, std::string_view period_us) {
  const auto quota = number<std::int64_t>(quota_us);
  const auto period = number<std::int64_t>(period_us);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> cpu_quota(const Groups& groups) {
  std::optional<double> least;
  for (const Dir& d : groups.cpu) {
    const std::optional<double> q =
        d.v2 ? cpu_max_quota(read_small_file(d.path + "/cpu.max"))
             : cfs_quota(read_small_file(d.path + "/cpu.cfs_quota_us"), read_small_file(d.path + "/cpu.cfs_period_us"));
    // Folders without a limit are passed over. With 2.0 in the process's own group and 0.5 in one
    // above it, the result is 0.5, as the process has to stay within both.
    if (q && (!least || *q < *least)) least = q;
  }
  return least;
}

namespace {

// A value of memory.stat ("name value" lines).
std::optional<std::uint64_t> stat_value(std::string_view stat, std::string_view name) {
  for (std::string_view line : split(stat, '\n')) {
    line = trim(line);
    // The space after the name rules out longer names that merely begin with it. The length is
    // tested first, so the index stays inside the line.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ')
      return number<std::uint64_t>(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> memory_room(std::string_view limit_text, std::string_view usage_text,
                                         std::string_view stat, bool v2) {
  if (v2 && trim(limit_text) == "max") return std::nullopt;
  const auto limit = number<std::uint64_t>(limit_text);
  // v1 writes "no limit" as the largest page-aligned value of a signed
  // 64-bit number.
  if (!limit || *limit >= (std::uint64_t{1} << 62)) return std::nullopt;
  // When the usage cannot be read it counts as 0, and the room is then the whole limit.
  std::uint64_t used = number<std::uint64_t>(usage_text).value_or(0);
  // In v1 the "total_" figure includes the groups below this one, whereas the plain figure covers
  // this group alone.
  const std::uint64_t droppable = stat_value(stat, v2 ? "inactive_file" : "total_inactive_file").value_or(0);
  // Usage and statistics are read at different moments, so the droppable part can exceed the
  // usage; the test keeps the unsigned subtraction from wrapping round. With a limit of 1000, a
  // usage of 700 and 200 droppable, 500 count as held and 500 are left.
  used = used > droppable ? used - droppable : 0;
  // A group at or over its limit has a room of 0, which is a real answer and differs from none,
  // "no limit".
  return *limit > used ? *limit - used : 0;
}

std::optional<std::uint64_t> memory_room(const Groups& groups) {
  std::optional<std::uint64_t> least;
  for (const Dir& d : groups.memory) {
    const std::optional<std::uint64_t> room =
        d.v2 ? memory_room(read_small_file(d.path + "/memory.max"), read_small_file(d.path + "/memory.current"),
                           read_small_file(d.path + "/memory.stat"), true)
             : memory_room(read_small_file(d.path + "/memory.limit_in_bytes"),
                           read_small_file(d.path + "/memory.usage_in_bytes"),
                           read_small_file(d.path + "/memory.stat"), false);
    // A full group gives 0 and so decides the result, however much room the other groups have.
    if (room && (!least || *room < *least)) least = room;
  }
  return least;
}

}  // namespace qd::cgroup
