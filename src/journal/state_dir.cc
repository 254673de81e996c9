/*
 * ConfiguredStateDir gathers the two settings and leaves the choice to StateDirFor, which touches
 * no file and creates no folder.
 */
#include "journal/state_dir.h"

#include "platform/config.h"
#include "platform/log_settings.h"

namespace prefer {

std::filesystem::path StateDirFor(const std::string& configured,
                                  const std::filesystem::path& log_file) {
  if (!configured.empty()) return configured;
  // Only the last extension goes: logs/node.log gives logs/node.state.
  return log_file.parent_path() /
         (log_file.stem().string() + ".state");
}

std::filesystem::path ConfiguredStateDir() {
  const RotatingWriterOptions log = WriterOptionsFrom(
      LogSettingsFromSection(ConfigValue("logger")));
  return StateDirFor(ConfigText("stateDir"), log.filename);
}

}  // namespace prefer
