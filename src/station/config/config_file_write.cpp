// Writing the station configuration file: one lock per file, the backup and the replace by rename,
// and the check that an edited text differs from the file by nothing but the intended change.
#include "station/config/config_file_write.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <memory>

#include "base/file_publish.h"

namespace orx::station {

namespace fs = std::filesystem;

namespace {

toml::array counts_array(const Counts6& c) {
  toml::array a;
  for (int16_t v : c) a.push_back(int64_t(v));
  return a;
}

// Document equality where a NaN equals a NaN, so a carried `nan` setting does not block every edit.
bool same_node(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const toml::table* ta = a.as_table()) {
    const toml::table* tb = b.as_table();
    if (ta->size() != tb->size()) return false;
    for (const auto& [k, v] : *ta) {
      const toml::node* o = tb->get(k.str());
      if (!o || !same_node(v, *o)) return false;
    }
    return true;
  }
  if (const toml::array* aa = a.as_array()) {
    const toml::array* ab = b.as_array();
    if (aa->size() != ab->size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!same_node(*aa->get(i), *ab->get(i))) return false;
    }
    return true;
  }
  if (const auto* fa = a.as_floating_point()) {
    const double x = fa->get(), y = b.as_floating_point()->get();
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  if (const auto* s = a.as_string()) return s->get() == b.as_string()->get();
  if (const auto* i = a.as_integer()) return i->get() == b.as_integer()->get();
  if (const auto* v = a.as_boolean()) return v->get() == b.as_boolean()->get();
  if (const auto* d = a.as_date()) return d->get() == b.as_date()->get();
  if (const auto* t = a.as_time()) return t->get() == b.as_time()->get();
  if (const auto* dt = a.as_date_time()) return dt->get() == b.as_date_time()->get();
  return false;
}

// Refuses new text that is not valid TOML, or that differs from the old text by anything but `change`.
Status<std::string> check_edit(const std::string& old_text, const std::string& new_text, const IntendedChange& change) {
  toml::table before, after;
  try {
    before = toml::parse(old_text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("the file is not valid TOML: {}", e.description()));
  }
  try {
    after = toml::parse(new_text);
  } catch (const toml::parse_error& e) {
    return fail(
        fmt::format("the edited text would not be valid TOML ({}), so the file was left untouched", e.description()));
  }
  toml::array* groups = before["movements"].as_array();
  switch (change.kind) {
    case IntendedChange::Kind::set_pose:
    case IntendedChange::Kind::remove_pose: {
      toml::table* g = groups && change.ordinal < groups->size() ? groups->get(change.ordinal)->as_table() : nullptr;
      if (!g) return fail(std::string("the edited group is not where the text says it is"));
      if (change.kind == IntendedChange::Kind::set_pose) {
        g->insert_or_assign(change.pose, counts_array(change.counts));
      } else {
        g->erase(change.pose);
      }
      break;
    }
    case IntendedChange::Kind::set_robot_keys: {
      toml::table* robot = before["robot"].as_table();
      if (!robot) return fail(std::string("the [robot] table is not where the text says it is"));
      for (const auto& [key, value] : change.robot_keys) robot->insert_or_assign(key, value);
      break;
    }
    case IntendedChange::Kind::append_group: {
      toml::table g;
      g.insert("name", change.group_name);
      for (const auto& [pose, counts] : change.group_poses) g.insert(pose, counts_array(counts));
      if (!groups) {
        before.insert("movements", toml::array{});
        groups = before["movements"].as_array();
      }
      groups->push_back(std::move(g));
      break;
    }
  }
  if (!same_node(before, after))
    return fail(
        std::string("the edited text would change more than the intended value, so the file was left untouched"));
  return Done{};
}

std::string write_fail_text(int err) {
  return render_system_error(system_error_from_errno(err));
}

// Writes `content` to a fresh, uniquely named sibling of `target` and renames it over `target`.
// On failure reports which path failed; a temporary file left by a failed rename stays for inspection.
Status<ConfigError> replace_file(const fs::path& target, const std::string& content, mode_t mode,
                                 bool keep_tmp_on_rename_failure) {
  auto replaced = base::replace_file(target, content, mode, keep_tmp_on_rename_failure);
  if (!replaced)
    return fail(ConfigError::WriteFailed{replaced.error().path.string(), write_fail_text(replaced.error().code)});
  return Done{};
}

}  // namespace

Result<ReadFile, ConfigError> read_and_parse(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return fail(text.error());
  auto raw = load_station_config_toml(*text, path);
  if (!raw) return fail(raw.error());
  return ReadFile{std::move(*text), std::move(*raw)};
}

std::unique_lock<std::mutex> lock_config_file(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(path, ec);
  if (ec) key = fs::absolute(path, ec);
  std::mutex* m;
  {
    std::lock_guard l(registry_mutex);
    auto& slot = registry[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

Result<fs::path, ConfigError> write_config_file(const fs::path& path, const std::string& new_text) {
  // A file the reader refuses would leave the station unable to load, edit or restart on it.
  if (new_text.size() > kMaxConfigFileBytes)
    return fail(ConfigError::WriteFailed{
        path.string(), fmt::format("the new text would be {} bytes, larger than the {} bytes a configuration may hold; "
                                   "nothing was written",
                                   new_text.size(), kMaxConfigFileBytes)});
  const fs::path backup = path.string() + ".bak";
  auto old_text = read_config_text(path);
  struct stat st {};
  if (!old_text || ::stat(path.c_str(), &st) != 0)
    return fail(ConfigError::WriteFailed{path.string(),
                                         old_text ? write_fail_text(errno) : describe_config_error(old_text.error())});
  const mode_t mode = st.st_mode & 07777;
  // The backup is replaced by rename too, so a planted link at the .bak name is never written through.
  if (auto b = replace_file(backup, *old_text, mode, false); !b)
    return fail(ConfigError::WriteFailed{path.string(), describe_config_error(b.error())});
  if (auto w = replace_file(path, new_text, mode, true); !w) return fail(w.error());
  return backup;
}

Status<ConfigError> checked_write(const fs::path& path, const std::string& old_text, const std::string& new_text,
                                  const IntendedChange& change, const std::string& label_for_error,
                                  fs::path* backup_out) {
  auto ok = check_edit(old_text, new_text, change);
  if (!ok) {
    if (change.kind == IntendedChange::Kind::append_group || change.kind == IntendedChange::Kind::set_robot_keys)
      return fail(ConfigError::WriteFailed{path.string(), ok.error()});
    return fail(ConfigError::CannotRewriteCoords{label_for_error, path.string(), ok.error()});
  }
  auto backup = write_config_file(path, new_text);
  if (!backup) return fail(backup.error());
  if (backup_out) *backup_out = *backup;
  return Done{};
}

}  // namespace orx::station