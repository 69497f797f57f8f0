// The JSON of the page's endpoints (docs/collector-api.md), made from the
// store's typed answers at the HTTP edge.
#pragma once

#include <nlohmann/json.hpp>

#include "collector/store.h"

namespace bm::collector {

nlohmann::json ToJson(const TopAnswer& a);
nlohmann::json ToJson(const SeriesAnswer& a);
nlohmann::json ToJson(const FamilyAnswer& a);
nlohmann::json ToJson(const CaptureAnswer& a);
nlohmann::json ToJson(const AgentsAnswer& a);
nlohmann::json ToJson(const VerbsAnswer& a);
nlohmann::json ToJson(const MetricSeriesAnswer& a);

// A whole number as an integer, any other as a double.
nlohmann::json JsonNumber(double v);

}  // namespace bm::collector
