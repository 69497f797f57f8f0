// The usage terms printed by "license".
#pragma once

#include <string>

namespace bm::agent {

std::string LicenseText();

}  // namespace bm::agent
