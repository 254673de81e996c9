// BSON to value conversion on arbitrary bytes taken as a BSON document. A
// document that decodes must encode again, and its forms must be producible.
#include <bson/bson.h>

#include <cstdlib>
#include <string>

#include "common/json_form.h"
#include "mongodb/bson_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  bson_t in;
  if (!bson_init_static(&in, data, size)) return 0;
  prefer::Result<prefer::Document> doc = prefer::BsonToDocument(&in);
  if (!doc.ok()) {
    if (doc.status().message().empty()) std::abort();  // a refusal says why
    return 0;
  }
  const prefer::Value v(*doc);
  (void)prefer::LogText(v);
  (void)prefer::CompactJson(v);
  bson_t out = BSON_INITIALIZER;
  try {
    prefer::AppendBsonDocument(&out, *doc);
  } catch (const prefer::BsonEncodeError&) {
    // A field name with a NUL byte cannot be written back; the decoder reads
    // names up to the NUL, so none should occur.
    bson_destroy(&out);
    std::abort();
  }
  bson_destroy(&out);
  return 0;
}
