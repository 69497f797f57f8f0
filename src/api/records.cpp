/*
 * Turns the API records into JSON objects, one ToJson overload per record, with nested records
 * going through their own overload. Keys are mostly fixed; optional ones are added afterwards only
 * when they hold something, while a missing config value or missing query tags are written as
 * null.
 */
#include "api/records.h"

namespace bm::api {

Json ToJson(const AgentTaskStatus& t) {
  return Json{{"name", t.name}, {"status", t.status}, {"event", t.event}, {"ts", t.ts}};
}

Json ToJson(const AgentStatus& s) {
  // Starting from an explicit array makes an empty task list come out as [] rather than null.
  Json tasks = Json::array();
  for (const auto& t : s.tasks) tasks.push_back(ToJson(t));
  return Json{{"pid", s.pid}, {"version", s.version}, {"started", s.started},
              {"sha", s.sha}, {"ts", s.ts},           {"tasks", std::move(tasks)}};
}

Json ToJson(const AgentFeature& f) {
  Json j{{"name", f.name},         {"description", f.description}, {"state", f.state},
         {"severity", f.severity}, {"extra", f.state_extra},       {"ts", f.ts}};
  if (!f.attributes.empty()) j["attributes"] = f.attributes;
  return j;
}

Json ToJson(const ConfigElem& e) {
  Json j{{"value", e.value ? Json(*e.value) : Json(nullptr)}};
  if (!e.source.empty()) j["source"] = e.source;
  if (e.sensitive) j["sensitive"] = true;
  return j;
}

Json ToJson(const Event& e) {
  // The digest is written as text because many JSON readers hold numbers as doubles, exact only up
  // to 2^53: 9007199254740993 would become 9007199254740992.
  Json j{{"start", e.start},       {"uuid", e.uuid},
         {"host", e.host},         {"type", e.type},
         {"group", e.group},       {"metric", e.metric},
         {"duration", e.duration}, {"level", e.level},
         {"score", e.score},       {"digest", std::to_string(e.digest)},
         {"message", e.message},   {"meta", e.meta}};
  if (!e.category.empty()) j["category"] = e.category;
  if (!e.action.empty()) j["action"] = e.action;
  if (e.alert != 0) j["alert"] = e.alert;
  if (e.internal) j["internal"] = true;
  if (e.resolved) j["resolved"] = true;
  return j;
}

Json ToJson(const Query& q) {
  // The id is text for the same reason as an event's digest.
  return Json{{"id", std::to_string(q.id)},
              {"created", q.created},
              {"type", q.type},
              {"digest", q.digest},
              {"tags", q.tags ? Json(*q.tags) : Json(nullptr)}};
}

}  // namespace bm::api
