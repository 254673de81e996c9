// Finding a configuration file by name. The names tried are the name itself
// (its format then told by its content), then the name with each of the
// extensions toml, yaml, yml, json, ini, xml, properties; a name that already
// ends in one of those is tried as it is only. Each name is looked for in
// every search directory in turn, and in each directory in three places: the
// directory, its "config" and its "manifest/config" sub-directory. The first
// regular file wins; a directory of that name is passed over.
// Pure apart from reading the file system; safe from any thread.
#ifndef PREFER_PLATFORM_CONFIG_SEARCH_H_
#define PREFER_PLATFORM_CONFIG_SEARCH_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "platform/formats/formats.h"

namespace prefer {

// The names tried for `name`, in order.
std::vector<std::string> CandidateNames(const std::string& name);
// The places searched within `dirs`, in order.
std::vector<std::filesystem::path> SearchPlaces(
    const std::vector<std::filesystem::path>& dirs);
// The working directory at process start, then the executable's directory
// when it exists and is not the same directory.
std::vector<std::filesystem::path> DefaultSearchDirs();

struct FoundConfig {
  std::filesystem::path path;
  // The format its extension names; nullopt: tell it from the content.
  std::optional<ConfigFormat> format;
};

// The file for `name`. NotFound, naming the names tried and listing,
// numbered, every place searched, when there is none.
Result<FoundConfig> FindConfigFile(const std::string& name,
                           const std::vector<std::filesystem::path>& dirs);

}  // namespace prefer

#endif  // PREFER_PLATFORM_CONFIG_SEARCH_H_
