#include "ctl/check.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/config.h"
#include "platform/config_search.h"

namespace prefer::ctl {
namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The folder a node would be started in to read `given`: the file's folder,
// or the folder above its "config" or "manifest/config" folder.
std::filesystem::path StartFolderOf(const std::filesystem::path& given) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(given, ec);
  if (ec) dir = given;  // no working directory to resolve it against
  dir = dir.parent_path();
  if (dir.filename() == "config") {
    dir = dir.parent_path();
    if (dir.filename() == "manifest") dir = dir.parent_path();
  }
  return dir;
}

// A warning when a node started beside the given file would read another
// one: the search takes the first name and place that holds a file.
void SameChoiceAsTheNode(const std::string& name, const std::string& given,
                         const char* area, Findings& findings) {
  const std::filesystem::path start = StartFolderOf(given);
  // Nothing the search would find there: the node is pointed elsewhere.
  const Result<FoundConfig> search = FindConfigFile(name, {start});
  if (!search.ok()) return;
  const std::filesystem::path& found = search->path;
  std::error_code ec;
  if (!std::filesystem::equivalent(found, given, ec) && !ec) {
    findings.Add({Level::kWarning, area, given, "", 0,
                  "a node started in " + start.string() + " reads " +
                      found.string() + ", not this file (its search takes " +
                      "the first name and place that holds a file)",
                  "check " + found.string() + " instead, or remove it"});
  }
}

// The file the node would read for `name` (or the one given), parsed. Adds an
// error finding and gives nullptr when it cannot be found or parsed.
std::shared_ptr<const Document> LoadFile(const std::string& name,
                                         const std::string& given,
                                         const char* area, std::string& path,
                                         std::string& text,
                                         Findings& findings) {
  auto failed = [&](const std::string& message) {
    findings.Add({Level::kError, area, path, "", 0, message, ""});
    return nullptr;
  };
  if (given.empty()) {
    const Result<FoundConfig> search =
        FindConfigFile(name, DefaultSearchDirs());
    if (!search.ok()) return failed(search.status().message());
    path = search->path.string();
  } else {
    path = given;
  }
  text = ReadText(path);
  Result<std::shared_ptr<const Document>> root = ConfigFile::Named(name).Root();
  if (!root.ok()) return failed(root.status().message());
  findings.Add({Level::kInfo, area, path, "", 0, "read", ""});
  if (!given.empty()) SameChoiceAsTheNode(name, given, area, findings);
  return *std::move(root);
}

}  // namespace

int RunCheck(const CheckOptions& options, std::ostream& out) {
  PinFiles(options.common);
  // The node's own lines (a store's client, a rule load) are not the
  // tool's output: what they say reaches the findings.
  CaptureLog();
  Findings findings;
  std::string config_path, config_text, rules_path, rules_text;
  std::shared_ptr<const Document> config =
      LoadFile("config", options.common.config, "config", config_path,
               config_text, findings);
  if (config) CheckConfigRoot(*config, config_path, config_text, findings);
  std::shared_ptr<const Document> rules =
      LoadFile(kRuleFileName, options.common.rules, "rules", rules_path,
               rules_text, findings);
  if (rules) {
    const int errors_before = findings.Count(Level::kError);
    CheckRuleFileRoot(*rules, rules_path, rules_text, findings);
    // What the conversion accepts, a batch's own load may still refuse (an
    // empty file): run that load too, once the conversion found nothing.
    if (findings.Count(Level::kError) == errors_before) {
      CheckRuleLoad(rules_path, findings);
    }
  }
  if (config) CheckStoreFiles(*config, findings);
  if (config && !options.offline) {
    CheckStores(*config, options.timeout_ms, findings);
  }
  if (options.common.json) {
    findings.PrintJson(out);
  } else {
    findings.PrintText(out);
  }
  return findings.Count(Level::kError) > 0 ? 1 : 0;
}

}  // namespace prefer::ctl
