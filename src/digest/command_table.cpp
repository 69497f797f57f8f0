#include "digest/command_table.h"

#include <initializer_list>
#include <string>
#include <unordered_map>

namespace bm::digest {
namespace {

struct KeepAll {};
struct KeepNone {};
constexpr KeepAll kAll;
constexpr KeepNone kNone;
constexpr uint32_t kUnbounded = kUnboundedArgs;

constexpr std::string_view kClientSubcommands[] = {"getname", "kill", "list", "pause", "setname"};
constexpr std::string_view kConfigSubcommands[] = {"get", "resetstat", "rewrite", "set"};
constexpr std::string_view kScriptSubcommands[] = {"exists", "flush", "kill", "load"};
constexpr std::string_view kDebugSubcommands[] = {"object", "segfault"};
constexpr std::string_view kObjectSubcommands[] = {"refcount", "encoding", "idletime"};
constexpr std::string_view kClusterSubcommands[] = {"slots"};
constexpr std::string_view kCommandSubcommands[] = {"count", "getkeys", "info", ""};
constexpr std::string_view kPubsubSubcommands[] = {"channels", "numsub", "numpat"};

using Subcommands = std::span<const std::string_view>;

constexpr CommandRow Row(std::string_view name, uint32_t min, uint32_t max, KeepNone,
                         const Subcommands* sub) {
  CommandRow r;
  r.name = name;
  r.min_args = min;
  r.max_args = max;
  if (sub != nullptr) {
    r.has_subcommands = true;
    r.subcommands = *sub;
  }
  return r;
}

constexpr CommandRow Row(std::string_view name, uint32_t min, uint32_t max, KeepAll, const Subcommands* sub) {
  CommandRow r = Row(name, min, max, kNone, sub);
  r.keep_all = true;
  return r;
}

constexpr CommandRow Row(std::string_view name, uint32_t min, uint32_t max, std::initializer_list<int> keep,
                         const Subcommands* sub) {
  CommandRow r = Row(name, min, max, kNone, sub);
  for (int p : keep) r.keep[r.keep_count++] = static_cast<int8_t>(p);
  return r;
}

constexpr Subcommands kClient(kClientSubcommands);
constexpr Subcommands kConfig(kConfigSubcommands);
constexpr Subcommands kScript(kScriptSubcommands);
constexpr Subcommands kDebug(kDebugSubcommands);
constexpr Subcommands kObject(kObjectSubcommands);
constexpr Subcommands kCluster(kClusterSubcommands);
constexpr Subcommands kCommand(kCommandSubcommands);
constexpr Subcommands kPubsub(kPubsubSubcommands);

constexpr CommandRow kRows[] = {
    Row("bgrewriteaof", 0, 0, kNone, nullptr),
    Row("bgsave", 0, 0, kNone, nullptr),
    Row("dbsize", 0, 0, kNone, nullptr),
    Row("discard", 0, 0, kNone, nullptr),
    Row("exec", 0, 0, kNone, nullptr),
    Row("flushall", 0, 0, kNone, nullptr),
    Row("flushdb", 0, 0, kNone, nullptr),
    Row("lastsave", 0, 0, kNone, nullptr),
    Row("monitor", 0, 0, kNone, nullptr),
    Row("multi", 0, 0, kNone, nullptr),
    Row("ping", 0, 0, kNone, nullptr),
    Row("quit", 0, 0, kNone, nullptr),
    Row("randomkey", 0, 0, kNone, nullptr),
    Row("role", 0, 0, kNone, nullptr),
    Row("save", 0, 0, kNone, nullptr),
    Row("time", 0, 0, kNone, nullptr),
    Row("unwatch", 0, 0, kNone, nullptr),
    Row("punsubscribe", 0, kUnbounded, kNone, nullptr),
    Row("sync", 0, kUnbounded, kNone, nullptr),
    Row("auth", 1, 1, kNone, nullptr),
    Row("echo", 1, 1, kNone, nullptr),
    Row("keys", 1, 1, kNone, nullptr),
    Row("select", 1, 1, kNone, nullptr),
    Row("psubscribe", 1, kUnbounded, kNone, nullptr),
    Row("eval", 2, kUnbounded, kNone, nullptr),
    Row("info", 0, 1, kAll, nullptr),
    Row("shutdown", 0, 1, kAll, nullptr),
    Row("decr", 1, 1, kAll, nullptr),
    Row("dump", 1, 1, kAll, nullptr),
    Row("exists", 1, 1, kAll, nullptr),
    Row("get", 1, 1, kAll, nullptr),
    Row("hgetall", 1, 1, kAll, nullptr),
    Row("hkeys", 1, 1, kAll, nullptr),
    Row("hlen", 1, 1, kAll, nullptr),
    Row("hvals", 1, 1, kAll, nullptr),
    Row("incr", 1, 1, kAll, nullptr),
    Row("llen", 1, 1, kAll, nullptr),
    Row("lpop", 1, 1, kAll, nullptr),
    Row("persist", 1, 1, kAll, nullptr),
    Row("pttl", 1, 1, kAll, nullptr),
    Row("rpop", 1, 1, kAll, nullptr),
    Row("scard", 1, 1, kAll, nullptr),
    Row("smembers", 1, 1, kAll, nullptr),
    Row("spop", 1, 1, kAll, nullptr),
    Row("strlen", 1, 1, kAll, nullptr),
    Row("ttl", 1, 1, kAll, nullptr),
    Row("type", 1, 1, kAll, nullptr),
    Row("zcard", 1, 1, kAll, nullptr),
    Row("hexists", 2, 2, kAll, nullptr),
    Row("hget", 2, 2, kAll, nullptr),
    Row("move", 2, 2, kAll, nullptr),
    Row("rename", 2, 2, kAll, nullptr),
    Row("renamenx", 2, 2, kAll, nullptr),
    Row("rpoplpush", 2, 2, kAll, nullptr),
    Row("slaveof", 2, 2, kAll, nullptr),
    Row("bitpos", 2, 4, kAll, nullptr),
    Row("brpoplpush", 3, 3, kAll, nullptr),
    Row("hincrbyfloat", 3, 3, kAll, nullptr),
    Row("migrate", 5, 7, kAll, nullptr),
    Row("slowlog", 1, 2, {0}, nullptr),
    Row("srandmember", 1, 2, {0}, nullptr),
    Row("bitcount", 1, 3, {0}, nullptr),
    Row("sort", 1, kUnbounded, {0}, nullptr),
    Row("append", 2, 2, {0}, nullptr),
    Row("decrby", 2, 2, {0}, nullptr),
    Row("expire", 2, 2, {0}, nullptr),
    Row("expireat", 2, 2, {0}, nullptr),
    Row("getbit", 2, 2, {0}, nullptr),
    Row("getset", 2, 2, {0}, nullptr),
    Row("incrby", 2, 2, {0}, nullptr),
    Row("incrbyfloat", 2, 2, {0}, nullptr),
    Row("lindex", 2, 2, {0}, nullptr),
    Row("lpushx", 2, 2, {0}, nullptr),
    Row("pexpire", 2, 2, {0}, nullptr),
    Row("pexpireat", 2, 2, {0}, nullptr),
    Row("publish", 2, 2, {0}, nullptr),
    Row("rpushx", 2, 2, {0}, nullptr),
    Row("setnx", 2, 2, {0}, nullptr),
    Row("sismember", 2, 2, {0}, nullptr),
    Row("zrank", 2, 2, {0}, nullptr),
    Row("zrevrank", 2, 2, {0}, nullptr),
    Row("zscore", 2, 2, {0}, nullptr),
    Row("evalsha", 2, kUnbounded, {0}, nullptr),
    Row("lpush", 2, kUnbounded, {0}, nullptr),
    Row("pfadd", 2, kUnbounded, {0}, nullptr),
    Row("rpush", 2, kUnbounded, {0}, nullptr),
    Row("sadd", 2, kUnbounded, {0}, nullptr),
    Row("srem", 2, kUnbounded, {0}, nullptr),
    Row("zrem", 2, kUnbounded, {0}, nullptr),
    Row("getrange", 3, 3, {0}, nullptr),
    Row("lrange", 3, 3, {0}, nullptr),
    Row("lrem", 3, 3, {0}, nullptr),
    Row("lset", 3, 3, {0}, nullptr),
    Row("ltrim", 3, 3, {0}, nullptr),
    Row("psetex", 3, 3, {0}, nullptr),
    Row("restore", 3, 3, {0}, nullptr),
    Row("setbit", 3, 3, {0}, nullptr),
    Row("setex", 3, 3, {0}, nullptr),
    Row("setrange", 3, 3, {0}, nullptr),
    Row("substr", 3, 3, {0}, nullptr),
    Row("zcount", 3, 3, {0}, nullptr),
    Row("zincrby", 3, 3, {0}, nullptr),
    Row("zlexcount", 3, 3, {0}, nullptr),
    Row("zremrangebylex", 3, 3, {0}, nullptr),
    Row("zremrangebyrank", 3, 3, {0}, nullptr),
    Row("zremrangebyscore", 3, 3, {0}, nullptr),
    Row("zadd", 3, kUnbounded, {0}, nullptr),
    Row("hincrby", 3, 3, {0, 1}, nullptr),
    Row("hset", 3, 3, {0, 1}, nullptr),
    Row("hsetnx", 3, 3, {0, 1}, nullptr),
    Row("smove", 3, 3, {0, 1}, nullptr),
    Row("unsubscribe", 0, kUnbounded, {0, 1, 2}, nullptr),
    Row("del", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("mget", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("pfcount", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("sdiff", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("sinter", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("subscribe", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("sunion", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("watch", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("blpop", 2, kUnbounded, {0, 1, 2}, nullptr),
    Row("brpop", 2, kUnbounded, {0, 1, 2}, nullptr),
    Row("hdel", 2, kUnbounded, {0, 1, 2}, nullptr),
    Row("hmget", 2, kUnbounded, {0, 1, 2}, nullptr),
    Row("pfmerge", 2, kUnbounded, {0, 1, 2}, nullptr),
    Row("linsert", 4, 4, {0, 1, 2}, nullptr),
    Row("sdiffstore", 2, kUnbounded, {0, 1, 2, 3}, nullptr),
    Row("sinterstore", 2, kUnbounded, {0, 1, 2, 3}, nullptr),
    Row("sunionstore", 2, kUnbounded, {0, 1, 2, 3}, nullptr),
    Row("bitop", 3, kUnbounded, {0, 1, 2, 3}, nullptr),
    Row("hmset", 3, kUnbounded, {0, 1, 3, 5}, nullptr),
    Row("zinterstore", 3, kUnbounded, {0, 2, 3}, nullptr),
    Row("zunionstore", 3, kUnbounded, {0, 2, 3}, nullptr),
    Row("set", 2, 5, {0, 2, 4}, nullptr),
    Row("hscan", 2, 6, {0, 2, 4}, nullptr),
    Row("sscan", 2, 6, {0, 2, 4}, nullptr),
    Row("zscan", 2, 6, {0, 2, 4}, nullptr),
    Row("mset", 2, kUnbounded, {0, 2, 4}, nullptr),
    Row("msetnx", 2, kUnbounded, {0, 2, 4}, nullptr),
    Row("zrange", 3, 4, {0, 3}, nullptr),
    Row("zrevrange", 3, 4, {0, 3}, nullptr),
    Row("zrangebylex", 3, 6, {0, 3}, nullptr),
    Row("zrevrangebylex", 3, 6, {0, 3}, nullptr),
    Row("zrangebyscore", 3, 7, {0, 3, 4}, nullptr),
    Row("zrevrangebyscore", 3, 7, {0, 3, 4}, nullptr),
    Row("scan", 1, 5, {1, 3}, nullptr),
    Row("client", 0, kUnbounded, {0}, &kClient),
    Row("config", 0, kUnbounded, {0}, &kConfig),
    Row("script", 0, kUnbounded, {0}, &kScript),
    Row("debug", 0, 1, kAll, &kDebug),
    Row("object", 1, 1, kAll, &kObject),
    Row("cluster", 0, 0, kNone, &kCluster),
    Row("command", 0, kUnbounded, kNone, &kCommand),
    Row("pubsub", 0, kUnbounded, kNone, &kPubsub),
};

constexpr size_t kMaxNameLength = 16;

const std::unordered_map<std::string_view, const CommandRow*>& Index() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const CommandRow*>();
    m->reserve(std::size(kRows) * 2);
    for (const CommandRow& r : kRows) m->emplace(r.name, &r);
    return m;
  }();
  return *index;
}

}  // namespace

bool CommandRow::AcceptsSubcommand(std::string_view lower) const {
  for (std::string_view s : subcommands) {
    if (s == lower) return true;
  }
  return false;
}

const CommandRow* FindCommand(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return nullptr;
  char buf[kMaxNameLength];
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const auto& index = Index();
  auto it = index.find(std::string_view(buf, name.size()));
  return it == index.end() ? nullptr : it->second;
}

std::span<const CommandRow> CommandRows() { return kRows; }

}  // namespace bm::digest
