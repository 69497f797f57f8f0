// Reading a configuration file's JSON object into member names and texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bm::config {

struct JsonMember {
  enum class Kind {
    kText,       // string, number or boolean, rendered in text
    kNull,       // null
    kComposite,  // array or object
  };
  std::string name;
  Kind kind = Kind::kText;
  // For kText: a string as is; true or false; an integer literal exactly as
  // written (however large); any other number as the shortest plain decimal
  // that reads back to the same double (2e6 -> "2000000", 1.5e-3 -> "0.0015").
  std::string text;
};

// Decodes buffer as one JSON object. A member named twice keeps its last
// value. Syntax errors name the line and column but never quote the
// offending text, which may be a secret; a valid document that is not an
// object is the error "not a JSON object".
Result<std::vector<JsonMember>> ReadJsonObject(std::string_view buffer);

}  // namespace bm::config
