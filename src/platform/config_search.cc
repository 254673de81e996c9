/*
 * Turns a configuration name and a list of directories into the path of an existing file and its
 * format. FindConfigFile expands the name with CandidateNames and the directories with
 * SearchPlaces, then tests the combinations until one is a regular file. DefaultSearchDirs
 * supplies the directories when none are set.
 */
#include "platform/config_search.h"

#include <system_error>


namespace prefer {
namespace fs = std::filesystem;

namespace {

// The order is the precedence: with config.toml and config.yaml both present, the TOML file is
// taken.
constexpr std::string_view kExtensions[] = {"toml", "yaml", "yml",       "json",
                                            "ini",  "xml",  "properties"};

std::optional<ConfigFormat> FormatOfName(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return FormatOfExtension(std::string_view(name).substr(dot + 1));
}

fs::path WorkingDirAtStart() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

// The working directory is taken at its first use or while the process
// starts, whichever comes first, so a later change of directory is not seen.
const fs::path& StartDir() {
  static const fs::path dir = WorkingDirAtStart();
  return dir;
}
// Exists for its initializer, which calls StartDir while the process starts.
[[maybe_unused]] const bool kStartDirTaken = (StartDir(), true);

}  // namespace

std::vector<std::string> CandidateNames(const std::string& name) {
  if (FormatOfName(name).has_value()) return {name};
  // "config" gives eight names, the bare one first; "rule.yaml" has returned above as its only
  // candidate.
  std::vector<std::string> names{name};
  for (std::string_view ext : kExtensions)
    names.push_back(name + "." + std::string(ext));
  return names;
}

std::vector<fs::path> SearchPlaces(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> places;
  for (const fs::path& dir : dirs) {
    places.push_back(dir);
    places.push_back(dir / "config");
    places.push_back(dir / "manifest" / "config");
  }
  return places;
}

std::vector<fs::path> DefaultSearchDirs() {
  std::vector<fs::path> dirs{StartDir()};
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return dirs;
  fs::path exe_dir = exe.parent_path();
  if (!fs::is_directory(exe_dir, ec)) return dirs;
  bool same = fs::equivalent(exe_dir, dirs.front(), ec);
  // If the comparison fails, the directory is added anyway; at worst the same place is searched
  // twice.
  if (ec || !same) dirs.push_back(exe_dir);
  return dirs;
}

Result<FoundConfig> FindConfigFile(const std::string& name,
                           const std::vector<fs::path>& dirs) {
  const std::vector<std::string> names = CandidateNames(name);
  const std::vector<fs::path> places = SearchPlaces(dirs);
  // Names are the outer loop, so config.toml in the last place wins over config.yaml in the first.
  for (const std::string& candidate : names) {
    for (const fs::path& place : places) {
      fs::path path = place / candidate;
      std::error_code ec;
      // With the error code, a place that is missing or cannot be read counts as no match and does
      // not throw.
      if (fs::is_regular_file(path, ec))
        return FoundConfig{path, FormatOfName(candidate)};
    }
  }
  std::string message = "configuration file not found; names tried: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) message += ", ";
    message += names[i];
  }
  message += "; places searched:";
  for (std::size_t i = 0; i < places.size(); ++i) {
    message += (i > 0 ? "; " : " ") + std::to_string(i + 1) + ". " +
               places[i].string();
  }
  return Status::NotFound(message);
}

}  // namespace prefer
