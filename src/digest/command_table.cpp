/*
 * Holds two fixed tables of commands, with the argument counts, subcommands and kept argument
 * positions of each, and finds a command's row by name in any letter case. Row builds the entries
 * during compilation, WellFormed checks them, and BuildIndex turns each table into a hash index of
 * row numbers. A lookup lower-cases and hashes the name, probes the index and compares the text.
 * The one piece of mutable state is the atomic choice of the active table, which the overloads
 * without a table argument read once per call.
 */
#include "digest/command_table.h"

#include <atomic>
#include <initializer_list>

namespace bm::digest {
namespace {

// Empty tag types that pick the Row overload at compile time. With them a table entry says kAll,
// kNone or a braced list of positions in the same place, and no entry can ask for two of these at
// once.
struct KeepAll {};
struct KeepNone {};
constexpr KeepAll kAll;
constexpr KeepNone kNone;
// A maximum for commands with no upper limit. WellFormed compares it with min_args like any other
// maximum, so it must not be smaller than the minimum of a row that uses it.
constexpr uint32_t kUnbounded = kUnboundedArgs;

using Subcommands = std::span<const std::string_view>;

// The base that the other two overloads extend. Both bounds are inclusive, so 1, 1 means exactly
// one argument. A null sub means the command has no subcommands; otherwise the row takes over the
// span, which still refers to the static array of names. What is not set here keeps the defaults
// of CommandRow.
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
  // A flag rather than a list of positions, so it covers whatever count the row allows: info with
  // one argument and migrate with seven need no positions spelled out.
  r.keep_all = true;
  return r;
}

// Positions count from zero, after the command name and, where there is one, after the subcommand.
// For SET key value EX 3600, the list {0, 2, 4} picks the key and the word EX; position 4 is past
// the end and picks nothing.
constexpr CommandRow Row(std::string_view name, uint32_t min, uint32_t max, std::initializer_list<int> keep,
                         const Subcommands* sub) {
  CommandRow r = Row(name, min, max, kNone, sub);
  // Fills keep from the front and counts as it goes: {0, 2, 4} gives keep[0] = 0, keep[1] = 2,
  // keep[2] = 4 and a keep_count of 3. The rows are constants, so a list longer than keep can hold
  // stops the build instead of writing past the end.
  for (int p : keep) r.keep[r.keep_count++] = static_cast<int8_t>(p);
  return r;
}

// The classic table: the first table's 154 commands, exactly.
constexpr std::string_view kClassicClientNames[] = {"getname", "kill", "list", "pause", "setname"};
// Names in these lists must be in lower case, because AcceptsSubcommand compares them exactly and
// WellFormed looks only at command names. Their order does not matter, since the search runs
// through the whole list.
constexpr std::string_view kClassicConfigNames[] = {"get", "resetstat", "rewrite", "set"};
constexpr std::string_view kClassicScriptNames[] = {"exists", "flush", "kill", "load"};
constexpr std::string_view kClassicDebugNames[] = {"object", "segfault"};
constexpr std::string_view kClassicObjectNames[] = {"refcount", "encoding", "idletime"};
constexpr std::string_view kClassicClusterNames[] = {"slots"};
constexpr std::string_view kClassicCommandNames[] = {"count", "getkeys", "info", ""};
constexpr std::string_view kClassicPubsubNames[] = {"channels", "numsub", "numpat"};

// Named spans with static storage, because Row takes a pointer to one and the constant rows need
// an address that is known at compile time. The arrays behind them must be static too, as the rows
// go on referring to them.
constexpr Subcommands kClassicClient(kClassicClientNames);
constexpr Subcommands kClassicConfig(kClassicConfigNames);
constexpr Subcommands kClassicScript(kClassicScriptNames);
constexpr Subcommands kClassicDebug(kClassicDebugNames);
constexpr Subcommands kClassicObject(kClassicObjectNames);
constexpr Subcommands kClassicCluster(kClassicClusterNames);
constexpr Subcommands kClassicCommand(kClassicCommandNames);
constexpr Subcommands kClassicPubsub(kClassicPubsubNames);

// The order of rows has no effect on what a lookup finds. A kept position may lie beyond the
// arguments of a given call: mget accepts one argument but lists 0, 1 and 2, so a reader of keep
// has to stop at the actual count. For a row with subcommands the counts leave the subcommand out:
// OBJECT ENCODING key has one argument, which fits the bounds 1, 1.
constexpr CommandRow kClassicRows[] = {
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
    Row("client", 0, kUnbounded, {0}, &kClassicClient),
    Row("config", 0, kUnbounded, {0}, &kClassicConfig),
    Row("script", 0, kUnbounded, {0}, &kClassicScript),
    Row("debug", 0, 1, kAll, &kClassicDebug),
    Row("object", 1, 1, kAll, &kClassicObject),
    Row("cluster", 0, 0, kNone, &kClassicCluster),
    Row("command", 0, kUnbounded, kNone, &kClassicCommand),
    Row("pubsub", 0, kUnbounded, kNone, &kClassicPubsub),
};

// The current table: every command of Redis 7.2, with the argument counts of
// its grammar (the union over its subcommands for a command that has them).
// Where a command is also in the classic table, its row only widens that row:
// more argument counts, more subcommands, and kept positions that pick the
// same arguments at every count the classic row accepts, so that every valid
// classic digest stays as it is. COMMAND keeps its classic subcommands: it
// accepts unlisted ones as ordinary arguments, and listing more would change
// their digests.
constexpr std::string_view kCurrentAclNames[] = {"cat",     "deluser", "dryrun", "genpass", "getuser",
                                                 "help",    "list",    "load",   "log",     "save",
                                                 "setuser", "users",   "whoami"};
// Includes all five names of the classic list. The other current lists likewise contain their
// classic counterparts, and a name dropped from one of them would break the widening rule stated
// above.
constexpr std::string_view kCurrentClientNames[] = {
    "caching", "getname", "getredir", "help",         "id",      "info",
    "kill",    "list",    "no-evict", "no-touch",     "pause",   "reply",
    "setinfo", "setname", "tracking", "trackinginfo", "unblock", "unpause"};
constexpr std::string_view kCurrentClusterNames[] = {"addslots",
                                                     "addslotsrange",
                                                     "bumpepoch",
                                                     "count-failure-reports",
                                                     "countkeysinslot",
                                                     "delslots",
                                                     "delslotsrange",
                                                     "failover",
                                                     "flushslots",
                                                     "forget",
                                                     "getkeysinslot",
                                                     "help",
                                                     "info",
                                                     "keyslot",
                                                     "links",
                                                     "meet",
                                                     "myid",
                                                     "myshardid",
                                                     "nodes",
                                                     "replicas",
                                                     "replicate",
                                                     "reset",
                                                     "saveconfig",
                                                     "set-config-epoch",
                                                     "setslot",
                                                     "shards",
                                                     "slaves",
                                                     "slots"};
constexpr std::string_view kCurrentConfigNames[] = {"get", "help", "resetstat", "rewrite", "set"};
// The classic debug row stops at one argument and this table's row has no limit, but both keep
// everything, so DEBUG OBJECT key is treated alike by the two.
constexpr std::string_view kCurrentDebugNames[] = {"aof-flush-sleep",
                                                   "assert",
                                                   "change-repl-id",
                                                   "client-eviction",
                                                   "clusterlink",
                                                   "config-rewrite-force-all",
                                                   "crash-and-recover",
                                                   "digest",
                                                   "digest-value",
                                                   "drop-cluster-packet-filter",
                                                   "error",
                                                   "help",
                                                   "htstats",
                                                   "htstats-key",
                                                   "leak",
                                                   "listpack",
                                                   "loadaof",
                                                   "log",
                                                   "mallctl",
                                                   "mallctl-str",
                                                   "object",
                                                   "oom",
                                                   "panic",
                                                   "pause-cron",
                                                   "populate",
                                                   "protocol",
                                                   "quicklist",
                                                   "quicklist-packed-threshold",
                                                   "reload",
                                                   "replicate",
                                                   "replybuffer",
                                                   "restart",
                                                   "sdslen",
                                                   "segfault",
                                                   "set-active-expire",
                                                   "set-skip-checksum-validation",
                                                   "sleep",
                                                   "stringmatch-test",
                                                   "structsize"};
constexpr std::string_view kCurrentFunctionNames[] = {"delete", "dump", "flush",   "help", "kill",
                                                      "list",   "load", "restore", "stats"};
constexpr std::string_view kCurrentLatencyNames[] = {"doctor",  "graph",  "help", "histogram",
                                                     "history", "latest", "reset"};
constexpr std::string_view kCurrentMemoryNames[] = {"doctor", "help",  "malloc-stats",
                                                    "purge",  "stats", "usage"};
constexpr std::string_view kCurrentModuleNames[] = {"help", "list", "load", "loadex", "unload"};
constexpr std::string_view kCurrentObjectNames[] = {"encoding", "freq", "help", "idletime", "refcount"};
constexpr std::string_view kCurrentPubsubNames[] = {"channels", "help",          "numpat",
                                                    "numsub",   "shardchannels", "shardnumsub"};
constexpr std::string_view kCurrentScriptNames[] = {"debug", "exists", "flush", "help", "kill", "load"};
constexpr std::string_view kCurrentXgroupNames[] = {"create",  "createconsumer", "delconsumer",
                                                    "destroy", "help",           "setid"};
constexpr std::string_view kCurrentXinfoNames[] = {"consumers", "groups", "help", "stream"};

constexpr Subcommands kCurrentAcl(kCurrentAclNames);
constexpr Subcommands kCurrentClient(kCurrentClientNames);
constexpr Subcommands kCurrentCluster(kCurrentClusterNames);
constexpr Subcommands kCurrentConfig(kCurrentConfigNames);
constexpr Subcommands kCurrentDebug(kCurrentDebugNames);
constexpr Subcommands kCurrentFunction(kCurrentFunctionNames);
constexpr Subcommands kCurrentLatency(kCurrentLatencyNames);
constexpr Subcommands kCurrentMemory(kCurrentMemoryNames);
constexpr Subcommands kCurrentModule(kCurrentModuleNames);
constexpr Subcommands kCurrentObject(kCurrentObjectNames);
constexpr Subcommands kCurrentPubsub(kCurrentPubsubNames);
constexpr Subcommands kCurrentScript(kCurrentScriptNames);
constexpr Subcommands kCurrentXgroup(kCurrentXgroupNames);
constexpr Subcommands kCurrentXinfo(kCurrentXinfoNames);
// A reference, not a copy: &kCurrentCommand is the address of kClassicCommand. An edit to
// kClassicCommandNames therefore reaches both tables.
constexpr const Subcommands& kCurrentCommand = kClassicCommand;

// To check a widened row, compare the picks at each count the classic row accepts. The classic
// hset takes exactly 3 arguments and keeps {0, 1}; here it keeps {0, 1, 3, 5}, but with 3
// arguments positions 3 and 5 do not exist, so the picks are the same. For exists, the classic row
// keeps all of its single argument, and {0, 1, 2} also picks just argument 0 at that count. Adding
// position 1 to expire would break the rule, since its classic row accepts 2 arguments and keeps
// only the first.
constexpr CommandRow kCurrentRows[] = {
    Row("acl", 0, kUnbounded, {0}, &kCurrentAcl),
    Row("append", 2, 2, {0}, nullptr),
    Row("asking", 0, 0, kNone, nullptr),
    Row("auth", 1, 2, kNone, nullptr),
    Row("bgrewriteaof", 0, 0, kNone, nullptr),
    Row("bgsave", 0, 1, kAll, nullptr),
    Row("bitcount", 1, 4, {0, 3}, nullptr),
    Row("bitfield", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("bitfield_ro", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("bitop", 3, kUnbounded, {0, 1, 2, 3}, nullptr),
    Row("bitpos", 2, 5, kAll, nullptr),
    Row("blmove", 5, 5, kAll, nullptr),
    Row("blmpop", 4, kUnbounded, {2, 3, 4}, nullptr),
    Row("blpop", 2, kUnbounded, {0, 1, 2}, nullptr),
    Row("brpop", 2, kUnbounded, {0, 1, 2}, nullptr),
    Row("brpoplpush", 3, 3, kAll, nullptr),
    Row("bzmpop", 4, kUnbounded, {2, 3, 4}, nullptr),
    Row("bzpopmax", 2, kUnbounded, {0, 1, 2}, nullptr),
    Row("bzpopmin", 2, kUnbounded, {0, 1, 2}, nullptr),
    Row("client", 0, kUnbounded, {0}, &kCurrentClient),
    Row("cluster", 0, kUnbounded, {0}, &kCurrentCluster),
    Row("command", 0, kUnbounded, kNone, &kCurrentCommand),
    Row("config", 0, kUnbounded, {0}, &kCurrentConfig),
    Row("copy", 2, 5, {0, 1, 2, 4}, nullptr),
    Row("dbsize", 0, 0, kNone, nullptr),
    Row("debug", 0, kUnbounded, kAll, &kCurrentDebug),
    Row("decr", 1, 1, kAll, nullptr),
    Row("decrby", 2, 2, {0}, nullptr),
    Row("del", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("discard", 0, 0, kNone, nullptr),
    Row("dump", 1, 1, kAll, nullptr),
    Row("echo", 1, 1, kNone, nullptr),
    Row("eval", 2, kUnbounded, kNone, nullptr),
    Row("eval_ro", 2, kUnbounded, kNone, nullptr),
    Row("evalsha", 2, kUnbounded, {0}, nullptr),
    Row("evalsha_ro", 2, kUnbounded, {0}, nullptr),
    Row("exec", 0, 0, kNone, nullptr),
    Row("exists", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("expire", 2, 3, {0, 2}, nullptr),
    Row("expireat", 2, 3, {0, 2}, nullptr),
    Row("expiretime", 1, 1, kAll, nullptr),
    Row("failover", 0, 7, kAll, nullptr),
    Row("fcall", 2, kUnbounded, {0}, nullptr),
    Row("fcall_ro", 2, kUnbounded, {0}, nullptr),
    Row("flushall", 0, 1, kAll, nullptr),
    Row("flushdb", 0, 1, kAll, nullptr),
    Row("function", 0, 3, {0}, &kCurrentFunction),
    Row("geoadd", 4, kUnbounded, {0}, nullptr),
    Row("geodist", 3, 4, {0, 3}, nullptr),
    Row("geohash", 1, kUnbounded, {0}, nullptr),
    Row("geopos", 1, kUnbounded, {0}, nullptr),
    Row("georadius", 5, 16, {0, 4, 5, 6}, nullptr),
    Row("georadius_ro", 5, 12, {0, 4, 5, 6}, nullptr),
    Row("georadiusbymember", 4, 15, {0, 3, 4, 5}, nullptr),
    Row("georadiusbymember_ro", 4, 11, {0, 3, 4, 5}, nullptr),
    Row("geosearch", 6, 15, {0, 1, 3, 4}, nullptr),
    Row("geosearchstore", 7, 14, {0, 1, 2, 4, 5}, nullptr),
    Row("get", 1, 1, kAll, nullptr),
    Row("getbit", 2, 2, {0}, nullptr),
    Row("getdel", 1, 1, kAll, nullptr),
    Row("getex", 1, 3, {0, 1}, nullptr),
    Row("getrange", 3, 3, {0}, nullptr),
    Row("getset", 2, 2, {0}, nullptr),
    Row("hdel", 2, kUnbounded, {0, 1, 2}, nullptr),
    Row("hello", 0, 6, kAll, nullptr),
    Row("hexists", 2, 2, kAll, nullptr),
    Row("hget", 2, 2, kAll, nullptr),
    Row("hgetall", 1, 1, kAll, nullptr),
    Row("hincrby", 3, 3, {0, 1}, nullptr),
    Row("hincrbyfloat", 3, 3, kAll, nullptr),
    Row("hkeys", 1, 1, kAll, nullptr),
    Row("hlen", 1, 1, kAll, nullptr),
    Row("hmget", 2, kUnbounded, {0, 1, 2}, nullptr),
    Row("hmset", 3, kUnbounded, {0, 1, 3, 5}, nullptr),
    Row("hrandfield", 1, 3, {0, 2}, nullptr),
    Row("hscan", 2, 6, {0, 2, 4}, nullptr),
    Row("hset", 3, kUnbounded, {0, 1, 3, 5}, nullptr),
    Row("hsetnx", 3, 3, {0, 1}, nullptr),
    Row("hstrlen", 2, 2, kAll, nullptr),
    Row("hvals", 1, 1, kAll, nullptr),
    Row("incr", 1, 1, kAll, nullptr),
    Row("incrby", 2, 2, {0}, nullptr),
    Row("incrbyfloat", 2, 2, {0}, nullptr),
    Row("info", 0, kUnbounded, kAll, nullptr),
    Row("keys", 1, 1, kNone, nullptr),
    Row("lastsave", 0, 0, kNone, nullptr),
    Row("latency", 0, kUnbounded, {0}, &kCurrentLatency),
    Row("lcs", 2, 7, kAll, nullptr),
    Row("lindex", 2, 2, {0}, nullptr),
    Row("linsert", 4, 4, {0, 1, 2}, nullptr),
    Row("llen", 1, 1, kAll, nullptr),
    Row("lmove", 4, 4, kAll, nullptr),
    Row("lmpop", 3, kUnbounded, {1, 2, 3}, nullptr),
    Row("lolwut", 0, 2, kAll, nullptr),
    Row("lpop", 1, 2, kAll, nullptr),
    Row("lpos", 2, 8, {0, 2, 4, 6}, nullptr),
    Row("lpush", 2, kUnbounded, {0}, nullptr),
    Row("lpushx", 2, kUnbounded, {0}, nullptr),
    Row("lrange", 3, 3, {0}, nullptr),
    Row("lrem", 3, 3, {0}, nullptr),
    Row("lset", 3, 3, {0}, nullptr),
    Row("ltrim", 3, 3, {0}, nullptr),
    Row("memory", 0, 3, {0}, &kCurrentMemory),
    Row("mget", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("migrate", 5, kUnbounded, kAll, nullptr),
    Row("module", 0, kUnbounded, {0}, &kCurrentModule),
    Row("monitor", 0, 0, kNone, nullptr),
    Row("move", 2, 2, kAll, nullptr),
    Row("mset", 2, kUnbounded, {0, 2, 4}, nullptr),
    Row("msetnx", 2, kUnbounded, {0, 2, 4}, nullptr),
    Row("multi", 0, 0, kNone, nullptr),
    Row("object", 0, 1, kAll, &kCurrentObject),
    Row("persist", 1, 1, kAll, nullptr),
    Row("pexpire", 2, 3, {0, 2}, nullptr),
    Row("pexpireat", 2, 3, {0, 2}, nullptr),
    Row("pexpiretime", 1, 1, kAll, nullptr),
    Row("pfadd", 1, kUnbounded, {0}, nullptr),
    Row("pfcount", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("pfdebug", 2, 2, kAll, nullptr),
    Row("pfmerge", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("pfselftest", 0, 0, kNone, nullptr),
    Row("ping", 0, 1, kNone, nullptr),
    Row("psetex", 3, 3, {0}, nullptr),
    Row("psubscribe", 1, kUnbounded, kNone, nullptr),
    Row("psync", 2, 2, kNone, nullptr),
    Row("pttl", 1, 1, kAll, nullptr),
    Row("publish", 2, 2, {0}, nullptr),
    Row("pubsub", 0, kUnbounded, kNone, &kCurrentPubsub),
    Row("punsubscribe", 0, kUnbounded, kNone, nullptr),
    Row("quit", 0, 0, kNone, nullptr),
    Row("randomkey", 0, 0, kNone, nullptr),
    Row("readonly", 0, 0, kNone, nullptr),
    Row("readwrite", 0, 0, kNone, nullptr),
    Row("rename", 2, 2, kAll, nullptr),
    Row("renamenx", 2, 2, kAll, nullptr),
    Row("replconf", 0, kUnbounded, kNone, nullptr),
    Row("replicaof", 2, 2, kAll, nullptr),
    Row("reset", 0, 0, kNone, nullptr),
    Row("restore", 3, 9, {0, 3}, nullptr),
    Row("restore-asking", 3, 9, {0, 3}, nullptr),
    Row("role", 0, 0, kNone, nullptr),
    Row("rpop", 1, 2, kAll, nullptr),
    Row("rpoplpush", 2, 2, kAll, nullptr),
    Row("rpush", 2, kUnbounded, {0}, nullptr),
    Row("rpushx", 2, kUnbounded, {0}, nullptr),
    Row("sadd", 2, kUnbounded, {0}, nullptr),
    Row("save", 0, 0, kNone, nullptr),
    Row("scan", 1, 7, {1, 3, 5}, nullptr),
    Row("scard", 1, 1, kAll, nullptr),
    Row("script", 0, kUnbounded, {0}, &kCurrentScript),
    Row("sdiff", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("sdiffstore", 2, kUnbounded, {0, 1, 2, 3}, nullptr),
    Row("select", 1, 1, kNone, nullptr),
    Row("set", 2, 6, {0, 2, 4}, nullptr),
    Row("setbit", 3, 3, {0}, nullptr),
    Row("setex", 3, 3, {0}, nullptr),
    Row("setnx", 2, 2, {0}, nullptr),
    Row("setrange", 3, 3, {0}, nullptr),
    Row("shutdown", 0, 4, kAll, nullptr),
    Row("sinter", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("sintercard", 2, kUnbounded, {1, 2, 3}, nullptr),
    Row("sinterstore", 2, kUnbounded, {0, 1, 2, 3}, nullptr),
    Row("sismember", 2, 2, {0}, nullptr),
    Row("slaveof", 2, 2, kAll, nullptr),
    Row("slowlog", 1, 2, {0}, nullptr),
    Row("smembers", 1, 1, kAll, nullptr),
    Row("smismember", 2, kUnbounded, {0}, nullptr),
    Row("smove", 3, 3, {0, 1}, nullptr),
    Row("sort", 1, kUnbounded, {0}, nullptr),
    Row("sort_ro", 1, kUnbounded, {0}, nullptr),
    Row("spop", 1, 2, kAll, nullptr),
    Row("spublish", 2, 2, {0}, nullptr),
    Row("srandmember", 1, 2, {0}, nullptr),
    Row("srem", 2, kUnbounded, {0}, nullptr),
    Row("sscan", 2, 6, {0, 2, 4}, nullptr),
    Row("ssubscribe", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("strlen", 1, 1, kAll, nullptr),
    Row("subscribe", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("substr", 3, 3, {0}, nullptr),
    Row("sunion", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("sunionstore", 2, kUnbounded, {0, 1, 2, 3}, nullptr),
    Row("sunsubscribe", 0, kUnbounded, {0, 1, 2}, nullptr),
    Row("swapdb", 2, 2, kAll, nullptr),
    Row("sync", 0, kUnbounded, kNone, nullptr),
    Row("time", 0, 0, kNone, nullptr),
    Row("touch", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("ttl", 1, 1, kAll, nullptr),
    Row("type", 1, 1, kAll, nullptr),
    Row("unlink", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("unsubscribe", 0, kUnbounded, {0, 1, 2}, nullptr),
    Row("unwatch", 0, 0, kNone, nullptr),
    Row("wait", 2, 2, kNone, nullptr),
    Row("waitaof", 3, 3, kNone, nullptr),
    Row("watch", 1, kUnbounded, {0, 1, 2}, nullptr),
    Row("xack", 3, kUnbounded, {0, 1}, nullptr),
    Row("xadd", 4, kUnbounded, {0, 1, 2, 4}, nullptr),
    Row("xautoclaim", 5, 8, {0, 1, 5, 7}, nullptr),
    Row("xclaim", 5, kUnbounded, {0, 1}, nullptr),
    Row("xdel", 2, kUnbounded, {0}, nullptr),
    Row("xgroup", 0, 6, {0, 1, 3, 4}, &kCurrentXgroup),
    Row("xinfo", 0, 4, {0, 1, 2}, &kCurrentXinfo),
    Row("xlen", 1, 1, kAll, nullptr),
    Row("xpending", 2, 8, {0, 1}, nullptr),
    Row("xrange", 3, 5, {0, 3}, nullptr),
    Row("xread", 3, kUnbounded, {0, 1, 2, 3, 4, 5, 6}, nullptr),
    Row("xreadgroup", 6, kUnbounded, {0, 1, 2, 3, 4, 5, 6, 7}, nullptr),
    Row("xrevrange", 3, 5, {0, 3}, nullptr),
    Row("xsetid", 2, 6, {0, 2, 4}, nullptr),
    Row("xtrim", 3, 6, {0, 1, 2, 4}, nullptr),
    Row("zadd", 3, kUnbounded, {0}, nullptr),
    Row("zcard", 1, 1, kAll, nullptr),
    Row("zcount", 3, 3, {0}, nullptr),
    Row("zdiff", 2, kUnbounded, {1, 2, 3}, nullptr),
    Row("zdiffstore", 3, kUnbounded, {0, 2, 3}, nullptr),
    Row("zincrby", 3, 3, {0}, nullptr),
    Row("zinter", 2, kUnbounded, {1, 2, 3}, nullptr),
    Row("zintercard", 2, kUnbounded, {1, 2, 3}, nullptr),
    Row("zinterstore", 3, kUnbounded, {0, 2, 3}, nullptr),
    Row("zlexcount", 3, 3, {0}, nullptr),
    Row("zmpop", 3, kUnbounded, {1, 2, 3}, nullptr),
    Row("zmscore", 2, kUnbounded, {0}, nullptr),
    Row("zpopmax", 1, 2, kAll, nullptr),
    Row("zpopmin", 1, 2, kAll, nullptr),
    Row("zrandmember", 1, 3, {0, 2}, nullptr),
    Row("zrange", 3, 9, {0, 3, 4, 5}, nullptr),
    Row("zrangebylex", 3, 6, {0, 3}, nullptr),
    Row("zrangebyscore", 3, 7, {0, 3, 4}, nullptr),
    Row("zrangestore", 4, 9, {0, 1, 4, 5}, nullptr),
    Row("zrank", 2, 3, {0, 2}, nullptr),
    Row("zrem", 2, kUnbounded, {0}, nullptr),
    Row("zremrangebylex", 3, 3, {0}, nullptr),
    Row("zremrangebyrank", 3, 3, {0}, nullptr),
    Row("zremrangebyscore", 3, 3, {0}, nullptr),
    Row("zrevrange", 3, 4, {0, 3}, nullptr),
    Row("zrevrangebylex", 3, 6, {0, 3}, nullptr),
    Row("zrevrangebyscore", 3, 7, {0, 3, 4}, nullptr),
    Row("zrevrank", 2, 3, {0, 2}, nullptr),
    Row("zscan", 2, 6, {0, 2, 4}, nullptr),
    Row("zscore", 2, 2, {0}, nullptr),
    Row("zunion", 2, kUnbounded, {1, 2, 3}, nullptr),
    Row("zunionstore", 3, kUnbounded, {0, 2, 3}, nullptr),
};

// Lookup: an open-addressing index over each table, built at compile time,
// hashed by FNV-1a over the lower-case name so that the lookup lower-cases and
// hashes in one pass.
constexpr size_t kSlots = 1024;  // a power of two, over four times the rows of either table
// The starting value for both Hash and the loop in FindCommand. The two must begin from the same
// value, or lookups would probe from the wrong slots.
constexpr uint32_t kHashSeed = 2166136261u;
// The cast to unsigned char matters where char is signed: a byte above 127 would otherwise be
// widened with its high bits set and change the whole hash. The multiplication wraps modulo 2 to
// the 32nd, which is well defined for uint32_t.
constexpr uint32_t HashStep(uint32_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 16777619u; }

// Does no lower-casing, so it suits the row names, which WellFormed requires to be in lower case.
// For "get" the low ten bits come to 453 at the start, then 518, 473 and 855 after the three
// letters, so both the build and a lookup of GET begin at slot 855.
constexpr uint32_t Hash(std::string_view s) {
  uint32_t h = kHashSeed;
  for (char c : s) h = HashStep(h, c);
  return h;
}

using Index = std::array<int16_t, kSlots>;

// Places each row number at its hash slot or, if that is taken, at the next free one, going from
// slot 1023 back to 0. FindCommand walks the same path, so the start slot and the step must stay
// the same in both. If two rows had the same name, the later one would sit further along the path
// and never be found.
template <size_t N>
constexpr Index BuildIndex(const CommandRow (&rows)[N]) {
  // Allows at most 256 rows, a quarter of the slots. This keeps the probe paths short and leaves
  // empty slots, without which neither the search for a free slot nor a failed lookup would end.
  // It also keeps row numbers well within int16_t.
  static_assert(N * 4 <= kSlots);
  Index index{};
  // Zero is a valid row number, so an empty slot needs a negative mark; the zeros from the
  // initialization would all read as the first row.
  for (int16_t& slot : index) slot = -1;
  for (size_t i = 0; i < N; ++i) {
    // Masking with kSlots - 1 equals taking the remainder only because kSlots is a power of two.
    size_t at = Hash(rows[i].name) & (kSlots - 1);
    while (index[at] >= 0) at = (at + 1) & (kSlots - 1);
    index[at] = static_cast<int16_t>(i);
  }
  return index;
}

// Gives the bound for the stack buffer in FindCommand, so a longer command name enlarges the
// buffer without a second edit.
template <size_t N>
constexpr size_t LongestName(const CommandRow (&rows)[N]) {
  size_t longest = 0;
  for (const CommandRow& r : rows) longest = r.name.size() > longest ? r.name.size() : longest;
  return longest;
}

// Names must be unique and in lower case, and the kept positions ascending.
template <size_t N>
constexpr bool WellFormed(const CommandRow (&rows)[N]) {
  for (size_t i = 0; i < N; ++i) {
    // A lookup compares the lower-cased input with the row name, so a row with a capital letter
    // could never match.
    for (char c : rows[i].name) {
      if (c >= 'A' && c <= 'Z') return false;
    }
    // Compares each pair of rows once. The quadratic cost falls on the build and not on the
    // running program.
    for (size_t j = i + 1; j < N; ++j) {
      if (rows[i].name == rows[j].name) return false;
    }
    // Starts at 1 to compare each position with the one before it, so rows with no position or
    // just one pass. Equal neighbours fail as well: {0, 3, 3} is rejected just like {3, 0}.
    for (uint8_t k = 1; k < rows[i].keep_count; ++k) {
      if (rows[i].keep[k - 1] >= rows[i].keep[k]) return false;
    }
    // A row with its bounds swapped would accept no argument count at all.
    if (rows[i].min_args > rows[i].max_args) return false;
  }
  return true;
}

static_assert(WellFormed(kClassicRows));
static_assert(WellFormed(kCurrentRows));
// Pins the size of the classic table, so a command added to it or lost from it by accident fails
// the build.
static_assert(std::size(kClassicRows) == 154);

// Must be built from the same array that FindCommand pairs it with, because its entries are plain
// row numbers. As a constant it needs no set-up at startup, so lookups work even from static
// initializers.
constexpr Index kClassicIndex = BuildIndex(kClassicRows);
constexpr Index kCurrentIndex = BuildIndex(kCurrentRows);
// The longer of the two tables' longest names: 20 for georadiusbymember_ro in the current table
// against 16 for names such as zrevrangebyscore in the classic one. One bound for both lets
// FindCommand use a single buffer size whichever table it searches.
constexpr size_t kMaxNameLength = LongestName(kCurrentRows) > LongestName(kClassicRows)
                                      ? LongestName(kCurrentRows)
                                      : LongestName(kClassicRows);

// With constinit the value is in place before any code runs, so a static initializer elsewhere can
// already read or set it. Until SetCommandTable is called, the current table is active.
constinit std::atomic<CommandTable> g_table{CommandTable::kCurrent};

}  // namespace

// Expects the caller to have lower-cased the word, and matches it whole, so a prefix of a listed
// name does not count. False means only that the word is not listed; what happens to it then is up
// to the caller.
bool CommandRow::AcceptsSubcommand(std::string_view lower) const {
  for (std::string_view s : subcommands) {
    if (s == lower) return true;
  }
  return false;
}

// Matches exactly, including letter case, and returns nullopt for anything else, so the caller can
// tell a bad choice from a valid one. The order of kCommandTableChoices matters: entry 0 stands
// for the current table and entry 1 for the classic one.
std::optional<CommandTable> ParseCommandTable(std::string_view choice) {
  if (choice == kCommandTableChoices[0]) return CommandTable::kCurrent;
  if (choice == kCommandTableChoices[1]) return CommandTable::kClassic;
  return std::nullopt;
}

// The reverse of ParseCommandTable, relying on the same two positions, so a returned name parses
// back to the same table.
std::string_view CommandTableName(CommandTable table) {
  return table == CommandTable::kClassic ? kCommandTableChoices[1] : kCommandTableChoices[0];
}

// Relaxed order is enough because the tables and indexes are constants: no other data has to
// become visible along with the new value. Other threads may go on using the earlier table for a
// short while after this returns.
void SetCommandTable(CommandTable table) { g_table.store(table, std::memory_order_relaxed); }

CommandTable ActiveCommandTable() { return g_table.load(std::memory_order_relaxed); }

// Reads the active table anew on every call, so two calls around a switch can return rows from
// different tables. Code that needs several consistent answers should read ActiveCommandTable once
// and pass the result to the overload below.
const CommandRow* FindCommand(std::string_view name) { return FindCommand(name, ActiveCommandTable()); }

// Returns null when the table has no such command. A returned pointer refers to a constant row
// with static storage, so it stays valid after a switch of tables and must not be freed. The call
// allocates nothing and changes no shared state.
const CommandRow* FindCommand(std::string_view name, CommandTable table) {
  // Must come before the copy below, as it is what keeps the loop inside buf: a name of 21
  // characters can match no row and would overrun the 20 bytes. It also rejects very long input
  // without reading it.
  if (name.empty() || name.size() > kMaxNameLength) return nullptr;
  char buf[kMaxNameLength];
  uint32_t h = kHashSeed;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Changes only the letters A to Z and ignores the locale, which matches the plain ASCII names
    // in the tables. Other bytes pass through unchanged and simply match no row.
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // Hashes the lower-cased character, not the original, so that GET, Get and get all begin at
    // the same slot.
    h = HashStep(h, buf[i]);
  }
  const std::string_view lower(buf, name.size());
  // Index and rows have to be chosen together: a row number from one table's index names an
  // unrelated command in the other table.
  const bool classic = table == CommandTable::kClassic;
  const Index& index = classic ? kClassicIndex : kCurrentIndex;
  const CommandRow* rows = classic ? kClassicRows : kCurrentRows;
  // Has no end condition of its own. It stops at a match or at an empty slot, and the size limit
  // in BuildIndex guarantees that there are empty slots.
  for (size_t at = h & (kSlots - 1);; at = (at + 1) & (kSlots - 1)) {
    const int16_t i = index[at];
    // An empty slot proves the name absent, because BuildIndex would have used this slot before
    // moving further on. The test must also come before the next line, where -1 would index in
    // front of the array.
    if (i < 0) return nullptr;
    // The text has to be compared even in the first slot, since different names can share a slot
    // or be pushed into a neighbouring one.
    if (rows[i].name == lower) return &rows[i];
  }
}

// Takes the active table at the time of the call; the span does not follow a later switch.
std::span<const CommandRow> CommandRows() { return CommandRows(ActiveCommandTable()); }

// The span gets its length from the array, so the two tables can differ in size. It covers static
// rows in the order they are written above, and stays valid for the life of the program.
std::span<const CommandRow> CommandRows(CommandTable table) {
  if (table == CommandTable::kClassic) return kClassicRows;
  return kCurrentRows;
}

}  // namespace bm::digest
