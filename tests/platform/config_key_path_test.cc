// Key paths: dotted segments, exact keys, list indexes, paths to nowhere.
#include <gtest/gtest.h>

#include "common/json_form.h"
#include "platform/formats/formats.h"
#include "platform/key_path.h"

namespace prefer {
namespace {

struct PathCase {
  const char* path;
  const char* want;  // LogText of the value found; nullptr: leads nowhere
};

TEST(KeyPathTest, Table) {
  Document root = ParseYamlConfig(
      "nextNode:\n  addr: 127.0.0.1\n  port: 1483\n"
      "list:\n  - a\n  - {x: 1, \"0\": zero}\n  - [p, q]\n"
      "map:\n  \"7\": seven\n  Key: upper\n  key: lower\n"
      "\"dotted.key\": hidden\n"
      "\"\": {\"\": empty}\n"
      "nothing: ~\n");
  const PathCase cases[] = {
      {"nextNode.addr", "127.0.0.1"},
      {"nextNode.port", "1483"},
      {"nextNode", "map[addr:127.0.0.1 port:1483]"},
      {"nextnode.port", nullptr},    // letter case counts
      {"nextNode.port.x", nullptr},  // no step into a number
      {"nextNode.missing", nullptr},
      {"list.0", "a"},
      {"list.1.x", "1"},
      {"list.1.0", "zero"},  // a digit segment is a key in a document
      {"list.2.1", "q"},
      {"list.3", nullptr},  // past the end
      {"list.-1", nullptr},
      {"list.01", "map[0:zero x:1]"},  // leading zeros still digits
      {"list.x", nullptr},
      {"list.99999999999999999999999", nullptr},
      {"map.7", "seven"},
      {"map.Key", "upper"},
      {"map.key", "lower"},
      {"dotted.key", nullptr},  // keys with a dot cannot be reached
      {".", "empty"},
      {"", "map[:empty]"},
      {"nothing", "<nil>"},
      {"nothing.x", nullptr},
      {"list.0.x", nullptr},
      {"list.", nullptr},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    const Value* v = FindKeyPath(root, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr) << LogText(*v);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(LogText(*v), c.want);
    }
  }
}

}  // namespace
}  // namespace prefer
