#include "capture/testing/fixture_main.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace bm::capture::testing {
namespace {

// A file that cannot be opened reads as an empty string, so a missing copy differs from any
// non-empty fixture.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int FixtureMain(int argc, char** argv, const std::string& program,
                const std::function<bool(const std::string& dir)>& write_all,
                const std::vector<std::string>& names) {
  if (argc == 2) return write_all(argv[1]) ? 0 : 1;
  if (argc == 3 && std::string(argv[1]) == "--check") {
    std::string tmp_template = "/tmp/" + program + ".XXXXXX";
    if (mkdtemp(tmp_template.data()) == nullptr) return 1;
    const std::string tmp = tmp_template;
    bool ok = write_all(tmp);
    for (const std::string& name : names) {
      const std::string fresh = tmp + "/" + name;
      if (ok && ReadFile(fresh) != ReadFile(std::string(argv[2]) + "/" + name)) {
        std::fprintf(stderr, "%s differs from what %s writes; regenerate it\n", name.c_str(),
                     program.c_str());
        ok = false;
      }
      unlink(fresh.c_str());
    }
    rmdir(tmp.c_str());
    return ok ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s DIR | %s --check DIR\n", program.c_str(), program.c_str());
  return 2;
}

}  // namespace bm::capture::testing
