#include "journal/state_dir.h"

#include "platform/config.h"
#include "platform/log_settings.h"

namespace prefer {

std::filesystem::path StateDirFor(const std::string& configured,
                                  const std::filesystem::path& log_file) {
  if (!configured.empty()) return configured;
  return log_file.parent_path() /
         (log_file.stem().string() + ".state");
}

Result<std::filesystem::path> ConfiguredStateDir() {
  const RotatingWriterOptions log = WriterOptionsFrom(
      LogSettingsFromSection(ConfigValue(settings::kLogger.path)));
  const std::string configured = ConfigText(settings::kStateDir.path);
  // The system would read the name only up to the NUL: another folder.
  if (const std::size_t nul = configured.find('\0');
      nul != std::string::npos) {
    return Status::Invalid("stateDir \"" + configured.substr(0, nul) +
                           "\\0...\" contains a NUL byte, which no folder "
                           "name can hold");
  }
  return StateDirFor(configured, log.filename);
}

}  // namespace prefer
