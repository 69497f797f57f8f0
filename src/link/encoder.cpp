/*
 * Turns query samples and metric-agent records into the length-prefixed messages that the Decoder
 * reads back. Encode first emits the type descriptions if this stream has not had them, then
 * builds the value in body_ and lets Message frame it onto the caller's buffer. body_ is the one
 * scratch buffer for descriptions and values alike, so each piece has to be framed before the next
 * is begun. The type ids double as the record of what has been described, which ties an Encoder to
 * a single stream.
 */
#include "link/encoder.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "link/wire.h"

namespace bm::link {
namespace {

// The field numbers of the types that describe types.
constexpr int kWireSlice = 1;
constexpr int kWireStruct = 2;
constexpr int kWireMap = 3;

void CommonType(std::string& b, std::string_view name, int64_t id) {
  StructWriter w(b);
  if (!name.empty()) {
    w.Field(0);
    AppendBytes(b, name);
  }
  w.Field(1);
  AppendInt(b, id);
  w.End();
}

// Two writers are open on the same buffer: the outer one selects the struct kind, the inner one
// holds the description. They append to the same string, so the inner must be ended before the
// outer. A field's number is its position in the list, and that is the number Encode has to use
// for it.
void StructDescription(std::string& b, std::string_view name, int64_t id,
                       std::initializer_list<std::pair<std::string_view, int64_t>> fields) {
  StructWriter wire(b);
  wire.Field(kWireStruct);
  StructWriter st(b);
  st.Field(0);
  CommonType(b, name, id);
  st.Field(1);
  AppendUint(b, fields.size());
  for (const auto& [fname, fid] : fields) {
    StructWriter f(b);
    f.Field(0);
    AppendBytes(b, fname);
    f.Field(1);
    AppendInt(b, fid);
    f.End();
  }
  st.End();
  wire.End();
}

// A rule with both strings empty still opens and ends a struct, so the number of elements always
// agrees with the count written ahead of them.
void EncodeRule(std::string& b, const link::RuleResult& r) {
  StructWriter w(b);
  if (!r.Id.empty()) {
    w.Field(0);
    AppendBytes(b, r.Id);
  }
  if (!r.Message.empty()) {
    w.Field(1);
    AppendBytes(b, r.Message);
  }
  w.End();
}

void EncodeExplain(std::string& b, const link::ExplainError& e) {
  StructWriter w(b);
  if (e.Code != 0) {
    w.Field(0);
    AppendInt(b, e.Code);
  }
  if (!e.CodeStr.empty()) {
    w.Field(1);
    AppendBytes(b, e.CodeStr);
  }
  if (!e.Message.empty()) {
    w.Field(2);
    AppendBytes(b, e.Message);
  }
  w.End();
}

// An empty string writes neither number nor content; the reader leaves its field at zero, which is
// the same value.
void Text(std::string& b, StructWriter& w, int n, const std::string& s) {
  if (s.empty()) return;
  w.Field(n);
  AppendBytes(b, s);
}

void Unsigned(std::string& b, StructWriter& w, int n, uint64_t v) {
  if (v == 0) return;
  w.Field(n);
  AppendUint(b, v);
}

}  // namespace

// The length covers the id as well as the content, so the id is encoded separately first to learn
// its size. For id -65, which takes two bytes (ff 81), a 10-byte body gives length 12. Clearing
// body_ here lets the next description start empty.
void Encoder::Message(int64_t id, std::string& out) {
  // body_ holds the content; the message is its length, the id, the content.
  std::string head;
  AppendInt(head, id);
  AppendUint(out, head.size() + body_.size());
  out += head;
  out += body_;
  body_.clear();
}

// All five ids are taken before anything is written because the first description already refers
// to types described later. If a MetricAgentData went first and took 65, these become 66 to 70.
void Encoder::DescribeSample(std::string& out) {
  sample_id_ = next_id_++;
  rule_id_ = next_id_++;
  rules_id_ = next_id_++;
  explain_id_ = next_id_++;
  map_id_ = next_id_++;
  body_.clear();
  StructDescription(body_, "QuerySample", sample_id_,
                    {{"Query", kIdUint},
                     {"Database", kIdString},
                     {"User", kIdString},
                     {"Origin", kIdString},
                     {"ApplicationName", kIdString},
                     {"Host", kIdUint},
                     {"Ts", kIdUint},
                     {"Latency", kIdFloat},
                     {"Text", kIdBytes},
                     {"Truncated", kIdBool},
                     {"SampleError", kIdString},
                     {"SampleWarnings", kIdUint},
                     {"Plan", kIdInterface},
                     {"FailedRules", rules_id_},
                     {"ExplainError", explain_id_},
                     {"ConnectionId", kIdString},
                     {"Internal", map_id_},
                     {"TextEmptyReason", kIdString}});
  // A negative id marks a description: message -65 defines type 65, and a later message with id 65
  // carries a value of it.
  Message(-sample_id_, out);

  {
    StructWriter wire(body_);
    wire.Field(kWireSlice);
    StructWriter sl(body_);
    sl.Field(0);
    CommonType(body_, "[]RuleResult", rules_id_);
    sl.Field(1);
    AppendInt(body_, rule_id_);
    sl.End();
    wire.End();
    Message(-rules_id_, out);
  }

  StructDescription(body_, "RuleResult", rule_id_, {{"Id", kIdString}, {"Message", kIdString}});
  Message(-rule_id_, out);

  StructDescription(body_, "ExplainError", explain_id_,
                    {{"Code", kIdInt}, {"CodeStr", kIdString}, {"Message", kIdString}});
  Message(-explain_id_, out);

  {
    StructWriter wire(body_);
    wire.Field(kWireMap);
    StructWriter mt(body_);
    mt.Field(0);
    CommonType(body_, "map[string][]uint8", map_id_);
    mt.Field(1);
    AppendInt(body_, kIdString);
    mt.Field(2);
    AppendInt(body_, kIdBytes);
    mt.End();
    wire.End();
    Message(-map_id_, out);
  }
}

void Encoder::DescribeData(std::string& out) {
  data_id_ = next_id_++;
  body_.clear();
  StructDescription(body_, "MetricAgentData", data_id_,
                    {{"Type", kIdUint}, {"Name", kIdString}, {"Value", kIdString}});
  Message(-data_id_, out);
}

void Encoder::Encode(const link::QuerySample& s, std::string& out) {
  // This must come before the value is begun, since the descriptions are built in body_ too.
  if (sample_id_ == 0) DescribeSample(out);
  body_.clear();
  std::string& b = body_;
  StructWriter w(b);
  // The numbers from here on are positions in the list in DescribeSample: Latency is its eighth
  // entry, hence field 7. Adding or moving a field means changing both places alike, and the calls
  // stay in ascending order.
  Unsigned(b, w, 0, s.Query);
  Text(b, w, 1, s.Database);
  Text(b, w, 2, s.User);
  Text(b, w, 3, s.Origin);
  Text(b, w, 4, s.ApplicationName);
  Unsigned(b, w, 5, s.Host);
  Unsigned(b, w, 6, s.Ts);
  // NaN compares unequal to zero, so it is sent.
  if (s.Latency != 0) {  // -0.0 is left out too
    w.Field(7);
    AppendFloat(b, s.Latency);
  }
  Text(b, w, 8, s.Text);
  if (s.Truncated) {
    w.Field(9);
    AppendUint(b, 1);
  }
  Text(b, w, 10, s.SampleError);
  Unsigned(b, w, 11, s.SampleWarnings);
  // Field 12 (Plan) is an interface value this agent never fills.
  if (!s.FailedRules.empty()) {
    w.Field(13);
    AppendUint(b, s.FailedRules.size());
    for (const link::RuleResult& r : s.FailedRules) EncodeRule(b, r);
  }
  // Presence is what counts here: an ExplainErr whose members are all zero is still sent, as an
  // empty struct, so the reader can tell it from none.
  if (s.ExplainErr) {
    w.Field(14);
    EncodeExplain(b, *s.ExplainErr);
  }
  Text(b, w, 15, s.ConnectionId);
  if (!s.Internal.empty()) {
    w.Field(16);
    AppendUint(b, s.Internal.size());
    // Unlike struct fields, keys and values are written even when empty, because the count
    // promises that many complete pairs.
    for (const auto& [k, v] : s.Internal) {
      AppendBytes(b, k);
      AppendBytes(b, v);
    }
  }
  Text(b, w, 17, s.TextEmptyReason);
  w.End();
  Message(sample_id_, out);
}

void Encoder::Encode(const link::MetricAgentData& d, std::string& out) {
  if (data_id_ == 0) DescribeData(out);
  body_.clear();
  StructWriter w(body_);
  Unsigned(body_, w, 0, d.Type);
  Text(body_, w, 1, d.Name);
  Text(body_, w, 2, d.Value);
  w.End();
  Message(data_id_, out);
}

}  // namespace bm::link
