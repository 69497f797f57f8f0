// The processors the process's threads may run on.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace bm::process {

// The processors "num-procs" lets the agent's threads run on: n of the
// allowed ones, the least busy first (`busy`: how busy each was over a
// short look, absent meaning unknown, taken as 0), a tie going to the
// higher-numbered one. So the agent keeps off processor 0, which takes
// interrupts and is where servers and other programs are pinned first, and
// off a processor a busy server is pinned to. All of `allowed` when n < 1 or
// n covers them.
std::vector<int> ChooseProcessors(const std::vector<int>& allowed, const std::map<int, uint64_t>& busy,
                                  int64_t n);

// Limits the process's threads to n of the processors it may run on, chosen
// by ChooseProcessors over a 100 ms look at their load, and logs the choice;
// nothing when n < 1 or n covers them all.
void LimitProcessors(int64_t n);

}  // namespace bm::process
