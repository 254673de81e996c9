// Readers of the configuration file formats: each turns the text of one file
// into a Document of the value model, or fails with the parser's message.
// The text has had a leading UTF-8 byte order mark removed and is not empty.
// Pure functions, safe from any thread.
//
// How each format maps onto the value model:
// - YAML: mappings become documents, sequences lists. Plain scalars resolve by
//   the YAML 1.2 core schema: null, Null, NULL, ~ and nothing are absent;
//   true/True/TRUE/false/False/FALSE truth values; decimal, 0o octal and 0x
//   hex integers 64-bit integers (a decimal integer too large for 64 bits
//   becomes a real); decimal reals and .inf/.nan (any sign, the three
//   spellings) reals; everything else text. Quoted and block scalars stay
//   text. The explicit tags !!str, !!int, !!float, !!bool and !!null are
//   honoured. Only the first document of a stream is read.
// - TOML: tables become documents, arrays lists; integers 64-bit integers,
//   floats reals, booleans truth values, strings text, and dates and times
//   text in their TOML form (1979-05-27T07:32:00Z).
// - JSON: objects become documents, arrays lists; a number without fraction
//   or exponent a 64-bit integer when it fits, every other number a real;
//   null absent.
// - INI: keys outside any section sit at the top level; each [section] is a
//   document (a dotted section name such as [mongodb.main] nests documents,
//   so the section is reached as "mongodb.main"; a section without keys is
//   an empty document). Keys are taken literally (a dot in a key does not
//   nest). Values are text, with one pair of surrounding double or single
//   quotes removed; ';' and '#' start a comment line, " ;" an inline comment;
//   key=value and key: value both work; a key given twice keeps its last value.
// - XML: the root element, whatever its name, is the configuration. Its child
//   elements become keys: an element with child elements or attributes is a
//   document (attributes first, as text, then child elements), any other
//   element its text content with surrounding white space removed. An element
//   name that repeats among its siblings becomes a list in document order.
// - properties: one key per logical line, separated from its value by '=' or
//   ':' (or white space); '#' and '!' start comment lines; a line ending in an
//   odd number of backslashes continues on the next line; the escapes \t \n
//   \r \f \uXXXX and \<any> are understood. Values are text with surrounding
//   white space removed. Dotted keys nest documents ("a.b=1" gives a -> b).
// Where a key is given twice the later one wins; where a dotted key runs into
// a value that is not a document, the later line replaces that value.
#ifndef PREFER_PLATFORM_FORMATS_FORMATS_H_
#define PREFER_PLATFORM_FORMATS_FORMATS_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "common/value.h"

namespace prefer {

enum class ConfigFormat { kToml, kYaml, kJson, kIni, kXml, kProperties };

// A file whose text a reader rejects; the message is the parser's own.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The format an extension names ("toml", "yaml", "yml", "json", "ini", "xml",
// "properties"); nullopt for any other.
std::optional<ConfigFormat> FormatOfExtension(std::string_view extension);
// The lower-case name of a format, for messages ("yaml").
std::string_view FormatName(ConfigFormat format);

// The readers below throw FormatError (the libraries they wrap throw, and
// the YAML reader is recursive): a reader stops at the first fault wherever
// it is found. ParseConfigText is where that becomes a failed Result; code
// outside this module reads through it and never sees a FormatError.

// Each throws FormatError when the text does not parse, or when its top
// level is not a mapping.
Document ParseYamlConfig(std::string_view text);
Document ParseTomlConfig(std::string_view text);
Document ParseJsonConfig(std::string_view text);
Document ParseIniConfig(std::string_view text);
Document ParseXmlConfig(std::string_view text);
Document ParsePropertiesConfig(std::string_view text);

Document ParseFormat(ConfigFormat format, std::string_view text);

// A file whose format its name does not tell. The format is chosen from the
// content: text starting with '<' is XML; text starting with '{' is JSON, or
// else YAML (a flow mapping); otherwise TOML, then YAML (when its top level is
// a mapping), then INI (only when the text has a [section] line), then
// properties, and the first reader that accepts the text wins. Leading white
// space does not count as the start. Throws FormatError listing every
// reader's message when none accepts it.
Document ParseDetected(std::string_view text);

// The text of a file in `format`, or (nullopt) in the format its content
// tells, as ParseFormat and ParseDetected read it. Failed, with the reader's
// message, when the text does not parse. Never throws FormatError.
Result<Document> ParseConfigText(std::optional<ConfigFormat> format,
                                 std::string_view text);

// Sets `value` at the key path `segments` of `doc`, creating documents on the
// way and replacing a value that is not a document where one is needed.
void SetNested(Document& doc, const std::vector<std::string>& segments,
               Value value);

}  // namespace prefer

#endif  // PREFER_PLATFORM_FORMATS_FORMATS_H_
