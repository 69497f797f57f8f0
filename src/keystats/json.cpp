/*
 * Turns a window of key statistics into JSON and back, and merges several windows into one. The
 * reader accepts the layout the writer produces and checks each field's presence and type before
 * using it, so bad input ends in an error that names the field instead of an exception. Merging
 * works on windows alone, adds up their counts and cuts the lists only at the end.
 */
#include "keystats/json.h"

#include <algorithm>
#include <map>

namespace bm::keystats {

using nlohmann::json;

json ToJson(const Window& w) {
  // Made an array explicitly: a default json value is null, and a window without hot keys would
  // then be written as null, which WindowFromJson refuses. The same goes for the other lists and
  // objects here.
  json hot = json::array();
  for (const HotKey& k : w.hotKeys) {
    json verbs = json::object();
    for (const auto& [verb, n] : k.verbs) verbs[verb] = n;
    hot.push_back({{"key", k.key}, {"count", k.count}, {"error", k.error}, {"verbs", std::move(verbs)}});
  }
  json big = json::array();
  for (const BigValue& b : w.bigValues)
    big.push_back({{"key", b.key}, {"verb", b.verb}, {"bytes", b.bytes}, {"direction", b.direction}});
  json families = json::object();
  for (const auto& [verb, f] : w.families)
    families[verb] = {
        {"commands", f.commands}, {"request_bytes", f.requestBytes}, {"reply_bytes", f.replyBytes}};
  return {{"server", w.server},
          {"start", w.start},
          {"keys_counted", w.keysCounted},
          {"error_bound", w.errorBound},
          {"hot_keys", std::move(hot)},
          {"big_values", std::move(big)},
          {"families", std::move(families)}};
}

namespace {

// The prefix at is the path to the enclosing object, empty at the top level, so an error reads
// like "hot_keys[2].key: not a text". The contains check must come first, because operator[] on a
// const json needs the key to exist. On failure out is left unchanged.
Status Text(const json& j, const char* field, std::string& out, const std::string& at) {
  if (!j.contains(field) || !j[field].is_string()) return Err(at + field + ": not a text");
  out = j[field].get<std::string>();
  return Ok();
}

// Only numbers stored as unsigned pass, which is how the parser stores whole numbers without a
// sign. So -1 and 1.5 are refused rather than wrapped or rounded into a count.
Status Count(const json& j, const char* field, uint64_t& out, const std::string& at) {
  if (!j.contains(field) || !j[field].is_number_unsigned()) return Err(at + field + ": not a count");
  out = j[field].get<uint64_t>();
  return Ok();
}

}  // namespace

// Stops at the first bad field and returns its error, never a half-filled window. Fields it does
// not know are ignored, and the order of the lists is kept as given.
Result<Window> WindowFromJson(const json& j) {
  if (!j.is_object()) return Err("a window is not an object");
  Window w;
  if (Status st = Text(j, "server", w.server, ""); !st.ok()) return st.error();
  // A signed integer is accepted here, unlike for the counts, so a start before zero is valid.
  if (!j.contains("start") || !j["start"].is_number_integer()) return Err("start: not a time");
  w.start = j["start"].get<int64_t>();
  if (Status st = Count(j, "keys_counted", w.keysCounted, ""); !st.ok()) return st.error();
  if (Status st = Count(j, "error_bound", w.errorBound, ""); !st.ok()) return st.error();
  if (!j.contains("hot_keys") || !j["hot_keys"].is_array()) return Err("hot_keys: not a list");
  for (std::size_t i = 0; i < j["hot_keys"].size(); ++i) {
    const json& k = j["hot_keys"][i];
    const std::string at = "hot_keys[" + std::to_string(i) + "].";
    if (!k.is_object()) return Err(at + ": not an object");
    HotKey h;
    if (Status st = Text(k, "key", h.key, at); !st.ok()) return st.error();
    if (Status st = Count(k, "count", h.count, at); !st.ok()) return st.error();
    if (Status st = Count(k, "error", h.error, at); !st.ok()) return st.error();
    if (!k.contains("verbs") || !k["verbs"].is_object()) return Err(at + "verbs: not an object");
    for (const auto& [verb, n] : k["verbs"].items()) {
      if (!n.is_number_unsigned()) return Err(at + "verbs." + verb + ": not a count");
      h.verbs[verb] = n.get<uint64_t>();
    }
    w.hotKeys.push_back(std::move(h));
  }
  if (!j.contains("big_values") || !j["big_values"].is_array()) return Err("big_values: not a list");
  for (std::size_t i = 0; i < j["big_values"].size(); ++i) {
    const json& b = j["big_values"][i];
    const std::string at = "big_values[" + std::to_string(i) + "].";
    if (!b.is_object()) return Err(at + ": not an object");
    BigValue v;
    if (Status st = Text(b, "key", v.key, at); !st.ok()) return st.error();
    if (Status st = Text(b, "verb", v.verb, at); !st.ok()) return st.error();
    if (Status st = Count(b, "bytes", v.bytes, at); !st.ok()) return st.error();
    if (Status st = Text(b, "direction", v.direction, at); !st.ok()) return st.error();
    // Merge keeps the largest value per key and direction, so an unknown direction would form a
    // group of its own.
    if (v.direction != "request" && v.direction != "reply")
      return Err(at + "direction: not request or reply");
    w.bigValues.push_back(std::move(v));
  }
  // The one optional field: without it the window simply has no families. An entry that is not an
  // object needs no check of its own, since contains is false for it and Count reports the missing
  // field.
  if (j.contains("families")) {
    if (!j["families"].is_object()) return Err("families: not an object");
    for (const auto& [verb, f] : j["families"].items()) {
      const std::string at = "families." + verb + ".";
      FamilyBytes b;
      if (Status st = Count(f, "commands", b.commands, at); !st.ok()) return st.error();
      if (Status st = Count(f, "request_bytes", b.requestBytes, at); !st.ok()) return st.error();
      if (Status st = Count(f, "reply_bytes", b.replyBytes, at); !st.ok()) return st.error();
      w.families[verb] = b;
    }
  }
  return w;
}

// Counts and error bounds are added up: a key with count 5, error 1 in one window and count 7,
// error 2 in another ends with 12 and 3. The server name is the first window's and is not compared
// with the others. No windows give a default Window.
Window Merge(const std::vector<Window>& windows, std::size_t hotKeys, std::size_t bigValues) {
  Window out;
  if (!windows.empty()) {
    out.server = windows.front().server;
    // Starting from a real window keeps a default value out of the minimum taken below.
    out.start = windows.front().start;
  }
  std::map<std::string, HotKey> hot;
  std::map<std::pair<std::string, std::string>, BigValue> big;
  for (const Window& w : windows) {
    out.start = std::min(out.start, w.start);
    out.keysCounted += w.keysCounted;
    out.errorBound += w.errorBound;
    for (const HotKey& k : w.hotKeys) {
      HotKey& m = hot[k.key];
      m.key = k.key;
      m.count += k.count;
      m.error += k.error;
      for (const auto& [verb, n] : k.verbs) m.verbs[verb] += n;
    }
    for (const BigValue& b : w.bigValues) {
      // Grouped by direction too, so a key can keep both its largest request and its largest
      // reply. The whole entry is replaced, so the verb belongs to the size shown; at equal sizes
      // the earlier one stays.
      BigValue& m = big[{b.key, b.direction}];
      if (b.bytes > m.bytes) m = b;
    }
    for (const auto& [verb, f] : w.families) {
      FamilyBytes& m = out.families[verb];
      m.commands += f.commands;
      m.requestBytes += f.requestBytes;
      m.replyBytes += f.replyBytes;
    }
  }
  for (auto& [key, k] : hot) out.hotKeys.push_back(std::move(k));
  // The map yields the keys in order and the stable sort keeps that order among equal counts, so
  // ties come out the same however the windows were ordered.
  std::stable_sort(out.hotKeys.begin(), out.hotKeys.end(),
                   [](const HotKey& a, const HotKey& b) { return a.count > b.count; });
  // Cut only after adding up, so a key that is modest in each window can still rank high in total.
  // The check matters because resize would otherwise pad a short list with blank entries.
  if (out.hotKeys.size() > hotKeys) out.hotKeys.resize(hotKeys);
  for (auto& [key, b] : big) out.bigValues.push_back(std::move(b));
  // Equal sizes stay ordered by key, then by direction, with "reply" before "request".
  std::stable_sort(out.bigValues.begin(), out.bigValues.end(),
                   [](const BigValue& a, const BigValue& b) { return a.bytes > b.bytes; });
  if (out.bigValues.size() > bigValues) out.bigValues.resize(bigValues);
  return out;
}

}  // namespace bm::keystats
