// The main of a fixture generator: `PROGRAM DIR` writes the fixtures into
// DIR; `PROGRAM --check DIR` writes them into a temporary directory and
// fails when any differs from the committed copy in DIR.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bm::capture::testing {

// write_all writes every fixture into the directory it is given and returns
// false (after printing why) on failure; names are the files it writes.
int FixtureMain(int argc, char** argv, const std::string& program,
                const std::function<bool(const std::string& dir)>& write_all,
                const std::vector<std::string>& names);

}  // namespace bm::capture::testing
