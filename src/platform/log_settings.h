// Log writer settings: the "logger" section of the main configuration bound
// onto a record (filename, maxsize, maxage, maxbackups, localtime, compress)
// and turned into the options of the rotating writer. Also the one call by
// which the main routine points the process log at its targets. Pure apart
// from ConfigureProcessLog, which the main routine calls once, before any
// other thread logs through the writer.
#ifndef PREFER_PLATFORM_LOG_SETTINGS_H_
#define PREFER_PLATFORM_LOG_SETTINGS_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/status.h"
#include "common/value.h"
#include "platform/rotating_writer.h"

namespace prefer {

// The settings as written; 0, false and the empty text mean "not set".
struct LogSettings {
  std::string filename;
  std::int64_t maxsize = 0;  // megabytes of 1,048,576 bytes
  std::int64_t maxage = 0;   // days
  std::int64_t maxbackups = 0;
  bool localtime = false;
  bool compress = false;
};

// Binds a "logger" section. A value that cannot be converted (a list or a
// section where a scalar belongs) leaves its setting unset; anything that is
// not a section gives all defaults.
LogSettings LogSettingsFromSection(const Value& section);

// The setting names the "logger" section is bound onto, in binding order.
std::span<const std::string_view> LogSettingNames();

// The log file used when "filename" is not set: "<program>.log" in $TMPDIR,
// else in /tmp.
std::filesystem::path DefaultLogFileName();

// The writer options of `settings`: default file name, a limit of maxsize
// megabytes (100 when not set or not positive), and negative counts read as
// not set.
RotatingWriterOptions WriterOptionsFrom(const LogSettings& settings);

// Creates the log writer from the "logger" section, opens its file and makes
// it the first log target; standard output follows when `console` is true.
// Returns the writer, which lives as long as the process log holds it. Fails,
// naming the key and the path, when the file cannot be used (a folder of
// that name, a location that cannot be created or written); the log targets
// are then left as they were.
Result<std::shared_ptr<RotatingWriter>> ConfigureProcessLog(
    const Value& logger_section, bool console);

}  // namespace prefer

#endif  // PREFER_PLATFORM_LOG_SETTINGS_H_
