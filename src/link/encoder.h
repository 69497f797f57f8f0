// The writing side of the typed stream for the records of the link to the
// metrics agent.
//
// One Encoder is one stream: before the first value of a type it emits the
// description of that type and then, depth-first in field order, of every
// type it contains that is not predefined, each once. A query sample's
// types get the ids 65 (QuerySample), 66 (RuleResult), 67 ([]RuleResult),
// 68 (ExplainError) and 69 (the string-to-bytes map) when the sample is the
// first type the stream meets, and are described in the order 65, 67, 66,
// 68, 69, as the reference encoder does. Fields holding their zero value are
// left out (-0.0 included); Plan is always sent as no value.
//
// Encode appends complete messages to `out` and never fails; a fresh
// Encoder must be used for every new connection.
#pragma once

#include <cstdint>
#include <string>

#include "link/records.h"

namespace bm::link {

class Encoder {
 public:
  void Encode(const link::QuerySample& s, std::string& out);
  void Encode(const link::MetricAgentData& d, std::string& out);

 private:
  void Message(int64_t id, std::string& out);
  void DescribeSample(std::string& out);
  void DescribeData(std::string& out);

  int64_t next_id_ = 65;
  // 0 until described on this stream.
  int64_t sample_id_ = 0;
  int64_t rule_id_ = 0;
  int64_t rules_id_ = 0;
  int64_t explain_id_ = 0;
  int64_t map_id_ = 0;
  int64_t data_id_ = 0;
  std::string body_;
};

}  // namespace bm::link
