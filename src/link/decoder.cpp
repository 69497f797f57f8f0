/*
 * Decodes a gob stream into QuerySample and MetricAgentData records. Decode resets the record and
 * passes it with its static LocalType table to DecodeRecord, which takes messages one by one from
 * ReadMessage; type descriptions go through Define into types_. For a value, Matches pairs wire
 * fields with local ones by name and Check compares their types. Only then do Struct and Value
 * write through the table's untyped pointers, while Skip reads past fields the record lacks. A
 * description must arrive before the first value that needs it, and a failure other than the end
 * of data stays in error_ and ends decoding for good.
 */
#include "link/decoder.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "text/text.h"

namespace bm::link {

// What the decoder knows of a record type of ours: its kind, and how to
// reach its parts through untyped pointers.
enum class LocalKind { kBool, kInt, kUint, kFloat, kBytes, kString, kInterface, kStruct, kSlice, kMap };

struct LocalField {
  std::string_view name;
  const LocalType* type;
  void* (*get)(void* obj);
};

// Value casts the void pointers by kind and bits alone, so a table entry must agree with the C++
// type of its member: int64_t for kInt, double for kFloat, std::string for both kBytes and
// kString.
struct LocalType {
  LocalKind kind;
  std::string_view name;
  int bits = 64;                                             // kUint: the width of the field
  std::span<const LocalField> fields = {};                   // kStruct
  void* (*make)(void* slot) = nullptr;                       // kStruct: prepare the slot, return the record
  const LocalType* elem = nullptr;                           // kSlice, kMap
  const LocalType* key = nullptr;                            // kMap
  void* (*append)(void* slot) = nullptr;                     // kSlice: a new element
  void* (*insert)(void* slot, std::string&& key) = nullptr;  // kMap: the element of key
};

// A type as the peer described it. An id of 0 means it was not sent, since TypeIdField refuses 0.
// The position in fields is the wire field number, so their order must be kept.
struct Decoder::WireType {
  enum Kind { kStruct, kSlice, kArray, kMap, kOpaque } kind = kStruct;
  std::string name;
  int64_t elem = 0;
  int64_t key = 0;
  int64_t len = 0;
  std::vector<std::pair<std::string, int64_t>> fields;
};

namespace {

template <class R, auto Member>
void* Get(void* obj) {
  return &(static_cast<R*>(obj)->*Member);
}
void* Self(void* slot) { return slot; }

const LocalType kBoolT{LocalKind::kBool, "bool"};
const LocalType kIntT{LocalKind::kInt, "int"};
const LocalType kUint8T{LocalKind::kUint, "uint8", 8};
const LocalType kUint32T{LocalKind::kUint, "uint32", 32};
const LocalType kUint64T{LocalKind::kUint, "uint64", 64};
const LocalType kFloatT{LocalKind::kFloat, "float64"};
const LocalType kBytesT{LocalKind::kBytes, "[]byte"};
const LocalType kStringT{LocalKind::kString, "string"};
const LocalType kInterfaceT{LocalKind::kInterface, "interface"};

const LocalField kRuleFields[] = {
    {"Id", &kStringT, Get<RuleResult, &RuleResult::Id>},
    {"Message", &kStringT, Get<RuleResult, &RuleResult::Message>},
};
const LocalType kRuleT{LocalKind::kStruct, "RuleResult", 64, kRuleFields, Self};
// The next append may move the elements and end the life of this pointer, so Value fills one
// element completely before asking for another.
const LocalType kRulesT{
    .kind = LocalKind::kSlice, .name = "[]RuleResult", .elem = &kRuleT, .append = [](void* slot) -> void* {
      return &static_cast<std::vector<RuleResult>*>(slot)->emplace_back();
    }};

const LocalField kExplainFields[] = {
    {"Code", &kIntT, Get<ExplainError, &ExplainError::Code>},
    {"CodeStr", &kStringT, Get<ExplainError, &ExplainError::CodeStr>},
    {"Message", &kStringT, Get<ExplainError, &ExplainError::Message>},
};
// The slot is an optional, so make puts a default record into it first. It therefore holds a value
// only when the field arrived.
const LocalType kExplainT{LocalKind::kStruct, "ExplainError", 64, kExplainFields, [](void* slot) -> void* {
                            return &static_cast<std::optional<ExplainError>*>(slot)->emplace();
                          }};
// Indexing creates the element or finds the present one, so for a key sent twice the later bytes
// replace the earlier.
const LocalType kInternalT{
    .kind = LocalKind::kMap,
    .name = "map[string][]byte",
    .elem = &kBytesT,
    .key = &kStringT,
    .insert = [](void* slot, std::string&& key) -> void* {
      return &(*static_cast<std::map<std::string, std::string>*>(slot))[std::move(key)];
    }};

// The order here is free, because Matches goes by the name on the wire. That name can differ from
// the member's: ExplainError is stored in ExplainErr.
const LocalField kSampleFields[] = {
    {"Query", &kUint64T, Get<QuerySample, &QuerySample::Query>},
    {"Database", &kStringT, Get<QuerySample, &QuerySample::Database>},
    {"User", &kStringT, Get<QuerySample, &QuerySample::User>},
    {"Origin", &kStringT, Get<QuerySample, &QuerySample::Origin>},
    {"ApplicationName", &kStringT, Get<QuerySample, &QuerySample::ApplicationName>},
    {"Host", &kUint64T, Get<QuerySample, &QuerySample::Host>},
    {"Ts", &kUint32T, Get<QuerySample, &QuerySample::Ts>},
    {"Latency", &kFloatT, Get<QuerySample, &QuerySample::Latency>},
    {"Text", &kBytesT, Get<QuerySample, &QuerySample::Text>},
    {"Truncated", &kBoolT, Get<QuerySample, &QuerySample::Truncated>},
    {"SampleError", &kStringT, Get<QuerySample, &QuerySample::SampleError>},
    {"SampleWarnings", &kUint32T, Get<QuerySample, &QuerySample::SampleWarnings>},
    {"Plan", &kInterfaceT, Get<QuerySample, &QuerySample::Plan>},
    {"FailedRules", &kRulesT, Get<QuerySample, &QuerySample::FailedRules>},
    {"ExplainError", &kExplainT, Get<QuerySample, &QuerySample::ExplainErr>},
    {"ConnectionId", &kStringT, Get<QuerySample, &QuerySample::ConnectionId>},
    {"Internal", &kInternalT, Get<QuerySample, &QuerySample::Internal>},
    {"TextEmptyReason", &kStringT, Get<QuerySample, &QuerySample::TextEmptyReason>},
};
const LocalType kSampleT{LocalKind::kStruct, "QuerySample", 64, kSampleFields, Self};

const LocalField kDataFields[] = {
    {"Type", &kUint8T, Get<MetricAgentData, &MetricAgentData::Type>},
    {"Name", &kStringT, Get<MetricAgentData, &MetricAgentData::Name>},
    {"Value", &kStringT, Get<MetricAgentData, &MetricAgentData::Value>},
};
const LocalType kDataT{LocalKind::kStruct, "MetricAgentData", 64, kDataFields, Self};

// The predefined id a scalar kind must arrive as.
int64_t ScalarId(LocalKind k) {
  switch (k) {
    case LocalKind::kBool:
      return kIdBool;
    case LocalKind::kInt:
      return kIdInt;
    case LocalKind::kUint:
      return kIdUint;
    case LocalKind::kFloat:
      return kIdFloat;
    case LocalKind::kBytes:
      return kIdBytes;
    case LocalKind::kString:
      return kIdString;
    case LocalKind::kInterface:
      return kIdInterface;
    default:
      return 0;
  }
}

// Reads the fields of one structure of the describing types, calling
// on_field with each field number; false (with the cursor failed) on a
// field number past `nfields` or a failure inside on_field.
template <class F>
bool ReadStruct(Cursor& c, int nfields, F&& on_field) {
  // Field numbers are sent as steps from the previous one, starting at -1, and a step of 0 ends
  // the structure. With two fields, the steps 1, 1, 0 visit fields 0 and 1, while 2, 0 visits
  // field 1 alone.
  int64_t field = -1;
  for (;;) {
    uint64_t delta;
    if (!c.Uint(delta)) return false;
    if (delta == 0) return true;
    if (delta > static_cast<uint64_t>(nfields - 1 - field)) return c.Fail("gob: field number out of range");
    field += static_cast<int64_t>(delta);
    if (!on_field(static_cast<int>(field))) return false;
  }
}

// Refusing 0 lets the callers use 0 as the mark of an id that was not sent.
bool TypeIdField(Cursor& c, int64_t& id) {
  if (!c.Int(id)) return false;
  if (id <= 0 || id > kMaxTypeId) return c.Fail(Sprintf("gob: type id %d out of range", id));
  return true;
}

bool CommonType(Cursor& c, std::string& name, int64_t& id) {
  return ReadStruct(c, 2, [&](int f) {
    if (f == 0) {
      std::string_view s;
      if (!c.Bytes(s)) return false;
      name.assign(s);
      return true;
    }
    return TypeIdField(c, id);
  });
}

}  // namespace

Result<size_t> MemorySource::Read(std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

Decoder::Decoder(ByteSource& src, Limits limits) : src_(src), limits_(limits) {}
// Defined here because deleting the descriptions needs the complete WireType.
Decoder::~Decoder() = default;

const Decoder::WireType* Decoder::Find(int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : it->second.get();
}

// Leaves the body of one message, without its length, in msg_. Bytes read beyond it stay in in_
// from in_pos_ on and begin the next message.
Status Decoder::ReadMessage() {
  // Refills the read-ahead buffer; false at the end of data.
  auto fill = [&]() -> Result<bool> {
    // The last fill cut in_ down to what it got, so it grows again to offer the source the full
    // size. This overwrites the buffer, so fill may run only once in_pos_ has reached the end.
    if (in_.size() < 4096) in_.resize(4096);
    auto n = src_.Read(std::span<uint8_t>(in_.data(), in_.size()));
    if (!n) return n.error();
    in_pos_ = 0;
    in_.resize(*n);
    return *n > 0;
  };
  auto next_byte = [&](uint8_t& b) -> Result<bool> {
    if (in_pos_ == in_.size()) {
      auto more = fill();
      if (!more) return more.error();
      if (!*more) return false;
    }
    b = in_[in_pos_++];
    return true;
  };

  // The message length, an unsigned number read byte by byte.
  uint8_t first = 0;
  auto got = next_byte(first);
  if (!got) return got.error();
  // Data may end between two messages; once a first byte is read, an end is an error because the
  // message was cut short.
  if (!*got) return Error::Eof();
  uint64_t count = first;
  // Below 128 the byte is the number itself. Otherwise 256 minus the byte tells how many
  // big-endian bytes follow: 0xFE 0x01 0x2C gives n = 2 and count = 1 * 256 + 44 = 300.
  if (first >= 128) {
    const int n = 256 - first;
    if (n > 8) return Err("gob: encoded unsigned integer out of range");
    count = 0;
    for (int i = 0; i < n; ++i) {
      uint8_t b = 0;
      auto g = next_byte(b);
      if (!g) return g.error();
      if (!*g) return Err("gob: unexpected EOF");
      count = (count << 8) | b;
    }
  }
  if (count == 0) return Err("gob: empty message");
  if (count > limits_.max_message) return Err(Sprintf("gob: message of %d bytes is too big", count));
  // Grow with what arrives, not with what the length claims.
  msg_.clear();
  while (msg_.size() < count) {
    if (in_pos_ == in_.size()) {
      auto more = fill();
      if (!more) return more.error();
      if (!*more) return Err("gob: unexpected EOF");
    }
    // Takes no more than this message needs. With 100 bytes buffered for a message of 300, the
    // first round copies 100, and the next refills and copies up to 200.
    const size_t take = std::min<size_t>(count - msg_.size(), in_.size() - in_pos_);
    msg_.insert(msg_.end(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_),
                in_.begin() + static_cast<std::ptrdiff_t>(in_pos_ + take));
    in_pos_ += take;
  }
  return Ok();
}

// Stores the description of type id, or fails and leaves types_ as it was. The ids it refers to
// may still be undefined, so types can refer to each other; Check and Skip look them up when
// needed.
bool Decoder::Define(int64_t id, Cursor& c) {
  if (id < kFirstUserId || id > kMaxTypeId) return c.Fail(Sprintf("gob: type id %d out of range", id));
  // Matches and Check cache their results by type id, so a second definition would make those
  // stale.
  if (types_.count(id)) return c.Fail(Sprintf("gob: duplicate definition of type id %d", id));
  if (types_.size() >= limits_.max_types) return c.Fail("gob: too many type definitions");
  auto wt = std::make_unique<WireType>();
  int set = 0;
  int64_t common_id = 0;
  const bool ok = ReadStruct(c, 7, [&](int f) {
    ++set;
    switch (f) {
      case 0:  // array: common type, element id, length
        wt->kind = WireType::kArray;
        return ReadStruct(c, 3, [&](int g) {
          if (g == 0) return CommonType(c, wt->name, common_id);
          if (g == 1) return TypeIdField(c, wt->elem);
          if (!c.Int(wt->len)) return false;
          return wt->len >= 0 || c.Fail("gob: negative array length");
        });
      case 1:  // slice: common type, element id
        wt->kind = WireType::kSlice;
        return ReadStruct(c, 2, [&](int g) {
          if (g == 0) return CommonType(c, wt->name, common_id);
          return TypeIdField(c, wt->elem);
        });
      case 2:  // struct: common type, fields
        wt->kind = WireType::kStruct;
        return ReadStruct(c, 2, [&](int g) {
          if (g == 0) return CommonType(c, wt->name, common_id);
          uint64_t n;
          if (!c.Count(n, 1)) return false;
          wt->fields.reserve(n);
          for (uint64_t i = 0; i < n; ++i) {
            std::string name;
            int64_t fid = 0;
            const bool field_ok = ReadStruct(c, 2, [&](int h) {
              if (h == 0) {
                std::string_view s;
                if (!c.Bytes(s)) return false;
                name.assign(s);
                return true;
              }
              return TypeIdField(c, fid);
            });
            if (!field_ok) return false;
            if (fid == 0) return c.Fail("gob: field without a type");
            for (const auto& existing : wt->fields) {
              if (existing.first == name) return c.Fail(Sprintf("gob: field %q described twice", name));
            }
            wt->fields.emplace_back(std::move(name), fid);
          }
          return true;
        });
      case 3:  // map: common type, key id, element id
        wt->kind = WireType::kMap;
        return ReadStruct(c, 3, [&](int g) {
          if (g == 0) return CommonType(c, wt->name, common_id);
          return TypeIdField(c, g == 1 ? wt->key : wt->elem);
        });
      default:  // a type that encodes itself: values are byte strings
        wt->kind = WireType::kOpaque;
        return ReadStruct(c, 1, [&](int) { return CommonType(c, wt->name, common_id); });
    }
  });
  if (!ok) return false;
  if (set != 1) return c.Fail("gob: type description must describe exactly one type");
  // The id inside the description may be left out, but when sent it must agree with the one in
  // front of the message.
  if (common_id != 0 && common_id != id)
    return c.Fail(Sprintf("gob: type %d describes itself as %d", id, common_id));
  if ((wt->kind == WireType::kSlice || wt->kind == WireType::kArray) && wt->elem == 0) {
    return c.Fail("gob: list type without an element type");
  }
  if (wt->kind == WireType::kMap && (wt->key == 0 || wt->elem == 0)) {
    return c.Fail("gob: map type without key or element type");
  }
  if (c.left() != 0) return c.Fail("gob: extra data in a type description");
  // The map holds descriptions by pointer, so what Find returned earlier stays valid as types are
  // added.
  types_.emplace(id, std::move(wt));
  return true;
}

// Gives for each wire field the index of the local field of that name, or -1. For MetricAgentData
// sent with the fields Name, Extra, Type the result is 1, -1, 0. Struct keeps the reference while
// nested calls add entries, so matches_ must be a container whose elements stay in place.
const std::vector<int>& Decoder::Matches(int64_t wire_id, const WireType& wt, const LocalType& t) {
  auto [it, fresh] = matches_.try_emplace({wire_id, &t});
  if (fresh) {
    for (const auto& f : wt.fields) {
      int idx = -1;
      for (size_t i = 0; i < t.fields.size(); ++i) {
        if (t.fields[i].name == f.first) idx = static_cast<int>(i);
      }
      it->second.push_back(idx);
    }
  }
  return it->second;
}

// Whether values of wire type `wire_id` can be decoded into `t`: scalar
// kinds must agree exactly; structures match field by field by name.
bool Decoder::Check(int64_t wire_id, const LocalType& t, int depth) {
  if (depth > limits_.max_depth) {
    error_ = "gob: types nested too deeply";
    return false;
  }
  // Entered as true before the parts are looked at. A failure in a part turns it to false, and
  // success leaves it standing, so later records of this type skip the walk.
  const auto inserted = checked_.try_emplace({wire_id, &t}, true);
  const auto it = inserted.first;
  if (!inserted.second) return it->second;
  auto mismatch = [&](std::string_view what) {
    error_ = Sprintf("gob: type mismatch: %s sent for %s", what, t.name);
    it->second = false;
    return false;
  };
  if (const int64_t want = ScalarId(t.kind); want != 0) {
    if (wire_id == want) return true;
    return mismatch(wire_id < kFirstUserId ? Sprintf("type id %d", wire_id) : "a composite type");
  }
  const WireType* wt = Find(wire_id);
  if (wt == nullptr) {
    if (wire_id < kFirstUserId) return mismatch(Sprintf("type id %d", wire_id));
    error_ = Sprintf("gob: unknown type id %d", wire_id);
    it->second = false;
    return false;
  }
  switch (t.kind) {
    case LocalKind::kStruct: {
      if (wt->kind != WireType::kStruct) return mismatch("a non-structure type");
      const std::vector<int>& m = Matches(wire_id, *wt, t);
      for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] < 0) continue;
        if (!Check(wt->fields[i].second, *t.fields[static_cast<size_t>(m[i])].type, depth + 1)) {
          // Each structure level adds its field, so the text reads from the inside out: a bad Id
          // ends in (field RuleResult.Id) (field QuerySample.FailedRules).
          error_ = Sprintf("%s (field %s.%s)", error_, t.name, wt->fields[i].first);
          it->second = false;
          return false;
        }
      }
      return true;
    }
    case LocalKind::kSlice:
      if (wt->kind != WireType::kSlice)
        return mismatch(wt->kind == WireType::kArray ? "an array" : "a non-list type");
      if (!Check(wt->elem, *t.elem, depth + 1)) return it->second = false;
      return true;
    case LocalKind::kMap:
      if (wt->kind != WireType::kMap) return mismatch("a non-map type");
      if (!Check(wt->key, *t.key, depth + 1) || !Check(wt->elem, *t.elem, depth + 1))
        return it->second = false;
      return true;
    default:
      return mismatch("a composite type");
  }
}

// `depth` counts the structures, lists and maps around and including the
// value: a record is at depth 1, its fields at depth 2.
bool Decoder::Value(Cursor& c, int64_t wire_id, const LocalType& t, void* out, int depth) {
  // Check must have accepted wire_id for t before this runs: the casts rely on agreeing kinds, and
  // the Find results below are dereferenced without a test. On false, out may be partly filled.
  switch (t.kind) {
    case LocalKind::kBool: {
      uint64_t v;
      if (!c.Uint(v)) return false;
      if (v > 1) return c.Fail("gob: invalid boolean");
      *static_cast<bool*>(out) = v == 1;
      return true;
    }
    case LocalKind::kInt: {
      int64_t v;
      if (!c.Int(v)) return false;
      *static_cast<int64_t*>(out) = v;
      return true;
    }
    case LocalKind::kUint: {
      uint64_t v;
      if (!c.Uint(v)) return false;
      // Bits above the field's width must be zero: for 8 bits 255 passes and 300 fails, since 300
      // >> 8 is 1. The test on 64 comes first because shifting by the full width is undefined.
      if (t.bits < 64 && v >> t.bits) return c.Fail(Sprintf("gob: value %d out of range for %s", v, t.name));
      if (t.bits == 8)
        *static_cast<uint8_t*>(out) = static_cast<uint8_t>(v);
      else if (t.bits == 32)
        *static_cast<uint32_t*>(out) = static_cast<uint32_t>(v);
      else
        *static_cast<uint64_t*>(out) = v;
      return true;
    }
    case LocalKind::kFloat:
      return c.Float(*static_cast<double*>(out));
    case LocalKind::kBytes:
    case LocalKind::kString: {
      std::string_view s;
      if (!c.Bytes(s)) return false;
      static_cast<std::string*>(out)->assign(s);
      return true;
    }
    case LocalKind::kInterface: {
      std::string_view name;
      if (!c.Bytes(name)) return false;
      // An empty name means that no value is held, and out is left as it was.
      if (!name.empty()) return c.Fail("gob: interface values are not supported");
      return true;
    }
    case LocalKind::kStruct:
      return Struct(c, wire_id, t, t.make(out), depth);
    case LocalKind::kSlice: {
      if (depth > limits_.max_depth) return c.Fail("gob: value nested too deeply");
      const WireType& wt = *Find(wire_id);
      uint64_t n;
      if (!c.Count(n, 1)) return false;
      for (uint64_t i = 0; i < n; ++i) {
        if (!Value(c, wt.elem, *t.elem, t.append(out), depth + 1)) return false;
      }
      return true;
    }
    case LocalKind::kMap: {
      if (depth > limits_.max_depth) return c.Fail("gob: value nested too deeply");
      const WireType& wt = *Find(wire_id);
      uint64_t n;
      if (!c.Count(n, 2)) return false;
      for (uint64_t i = 0; i < n; ++i) {
        std::string key;
        if (!Value(c, wt.key, *t.key, &key, depth + 1)) return false;
        if (!Value(c, wt.elem, *t.elem, t.insert(out, std::move(key)), depth + 1)) return false;
      }
      return true;
    }
  }
  return c.Fail("gob: unsupported kind");
}

// A member whose field is not sent keeps its value, so obj must start with defaults; Decode and
// the make and append functions see to that.
bool Decoder::Struct(Cursor& c, int64_t wire_id, const LocalType& t, void* obj, int depth) {
  if (depth > limits_.max_depth) return c.Fail("gob: value nested too deeply");
  const WireType& wt = *Find(wire_id);
  const std::vector<int>& m = Matches(wire_id, wt, t);
  int64_t field = -1;
  for (;;) {
    uint64_t delta;
    if (!c.Uint(delta)) return false;
    if (delta == 0) return true;
    // For a structure without fields the limit is 0 - 1 + 1 = 0, so any step but the closing 0 is
    // refused and no index goes past wt.fields.
    if (delta > static_cast<uint64_t>(static_cast<int64_t>(wt.fields.size()) - 1 - field)) {
      return c.Fail(Sprintf("gob: field number out of range in %s", t.name));
    }
    field += static_cast<int64_t>(delta);
    const auto i = static_cast<size_t>(field);
    const int64_t fid = wt.fields[i].second;
    if (m[i] < 0) {
      // The field's value has no length in front that would allow a jump, so an unused one is
      // parsed to find where the next field starts.
      if (!Skip(c, fid, depth + 1)) return false;
      continue;
    }
    const LocalField& lf = t.fields[static_cast<size_t>(m[i])];
    if (!Value(c, fid, *lf.type, lf.get(obj), depth + 1)) return false;
  }
}

// Reads past one value of a type the record does not use.
bool Decoder::Skip(Cursor& c, int64_t wire_id, int depth) {
  uint64_t u;
  std::string_view s;
  switch (wire_id) {
    case kIdBool:
    case kIdInt:
    case kIdUint:
    case kIdFloat:
      return c.Uint(u);
    case kIdBytes:
    case kIdString:
      return c.Bytes(s);
    case kIdComplex:
      return c.Uint(u) && c.Uint(u);
    case kIdInterface:
      return c.Fail("gob: interface values are not supported");
    default:
      break;
  }
  const WireType* wt = Find(wire_id);
  if (wt == nullptr) return c.Fail(Sprintf("gob: unknown type id %d", wire_id));
  // The peer may describe a type that contains itself, so this limit, not the description, bounds
  // the recursion.
  if (depth > limits_.max_depth) return c.Fail("gob: value nested too deeply");
  switch (wt->kind) {
    case WireType::kOpaque:
      return c.Bytes(s);
    case WireType::kStruct: {
      int64_t field = -1;
      for (;;) {
        uint64_t delta;
        if (!c.Uint(delta)) return false;
        if (delta == 0) return true;
        if (delta > static_cast<uint64_t>(static_cast<int64_t>(wt->fields.size()) - 1 - field)) {
          return c.Fail("gob: field number out of range");
        }
        field += static_cast<int64_t>(delta);
        if (!Skip(c, wt->fields[static_cast<size_t>(field)].second, depth + 1)) return false;
      }
    }
    case WireType::kSlice:
    case WireType::kArray: {
      uint64_t n;
      if (!c.Count(n, 1)) return false;
      if (wt->kind == WireType::kArray && n != static_cast<uint64_t>(wt->len)) {
        return c.Fail("gob: array length mismatch");
      }
      for (uint64_t i = 0; i < n; ++i) {
        if (!Skip(c, wt->elem, depth + 1)) return false;
      }
      return true;
    }
    case WireType::kMap: {
      uint64_t n;
      if (!c.Count(n, 2)) return false;
      for (uint64_t i = 0; i < n; ++i) {
        if (!Skip(c, wt->key, depth + 1) || !Skip(c, wt->elem, depth + 1)) return false;
      }
      return true;
    }
  }
  return c.Fail("gob: unsupported kind");
}

Status Decoder::DecodeRecord(const LocalType& t, void* out) {
  // After a failure the decoder may have stopped inside a message, so later calls get the first
  // error again instead of reading on.
  if (!error_.empty()) return Err(error_);
  auto fail = [&](std::string message) -> Status {
    error_ = std::move(message);
    return Err(error_);
  };
  for (;;) {
    if (Status st = ReadMessage(); !st) {
      // The end of data is not kept, so a later call asks the source again.
      if (!st.error().is_eof()) error_ = st.error().message();
      return st;
    }
    Cursor c(msg_);
    int64_t id;
    if (!c.Int(id)) return fail(c.error());
    // A negative id introduces a description: -70 defines type 70, and the loop goes on to the
    // next message. The range is tested before the sign changes, since the smallest int64_t has no
    // positive counterpart.
    if (id < 0) {
      if (id < -kMaxTypeId) return fail(Sprintf("gob: type id %d out of range", id));
      if (!Define(-id, c)) return fail(c.error());
      continue;
    }
    const WireType* wt = Find(id);
    if (wt == nullptr) {
      return fail(id > 0 && id < kFirstUserId
                      ? Sprintf("gob: type mismatch: type id %d sent for %s", id, t.name)
                      : Sprintf("gob: unknown type id %d", id));
    }
    if (wt->kind != WireType::kStruct) {
      return fail(Sprintf("gob: type mismatch: a non-structure type sent for %s", t.name));
    }
    const std::vector<int>& m = Matches(id, *wt, t);
    // Dropping the value unread works because ReadMessage has already taken the whole message from
    // the stream. This comes before Check so that foreign records are no type error. One shared
    // name is enough to go on, and a structure without fields is dropped too.
    if (std::all_of(m.begin(), m.end(), [](int i) { return i < 0; })) continue;  // not ours
    if (!Check(id, t, 0)) return fail(error_);
    if (!Struct(c, id, t, out, 1)) return fail(c.error());
    if (c.left() != 0) return fail("gob: extra data after a value");
    return Ok();
  }
}

Status Decoder::Decode(link::QuerySample& out) {
  // Unsent fields are not written, and lists and maps are only added to, so without the reset,
  // content of the previous record would remain. After a failure out may be partly filled.
  out = link::QuerySample();
  return DecodeRecord(kSampleT, &out);
}

// The two record types share no field name, so when one stream carries both, each Decode drops the
// other's messages for good.
Status Decoder::Decode(link::MetricAgentData& out) {
  out = link::MetricAgentData();
  return DecodeRecord(kDataT, &out);
}

}  // namespace bm::link
