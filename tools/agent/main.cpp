// bm-redis-query: the Redis query capture agent.
#include "agent/entry.h"

int main(int argc, char** argv) { bm::agent::Main(argc, argv); }
