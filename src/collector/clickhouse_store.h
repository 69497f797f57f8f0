// The fleet engine of the store: ClickHouse over its HTTP interface, shared
// by the collectors of many hosts, each writing its own hosts' rows and any
// of them answering the page for the whole fleet.
//
// Ingest. Every hand-over is encoded at once into RowBinary blocks, one per
// table, and written to a spool on disk (an SQLite file: options.path) under
// a sequence number of this collector; then it counts as written. Once a
// period (1 s) a shipper sends each table's spooled blocks as one INSERT and
// deletes them from the spool when ClickHouse said yes. While ClickHouse is
// down or slow the spool grows up to options.max_bytes; a hand-over that
// would pass that is lost, counted (StoreStats::overflow_rows) and logged.
//
// Idempotence. Every row carries its collector's id (random, kept in the
// spool) and its sequence number, and one INSERT is one block of one table,
// which ClickHouse applies whole or not at all. A block whose INSERT was sent
// without an answer (a timeout, a crash, a restart) is marked in the spool;
// before it is sent again the shipper asks which of its sequence numbers the
// table already holds and sends only the others. So nothing is counted
// twice across a restart of the collector or of ClickHouse. (A block whose
// rows span two partitions, an hour boundary of the seconds, is written as
// two parts; should the server end between them, the rows of the missing
// part are lost, logged at the next attempt, never doubled.)
//
// Tables (MergeTree family, as ClickHouse 18.16 and later releases have
// them): seconds per family, verb, server and other metric, partitioned by
// hour; their minutes (AggregatingMergeTree, filled by materialized views as
// rows arrive, one per host and one for the fleet's families), samples,
// events, check-ins and the hosts heard, partitioned by day; digests,
// features and configuration reports (ReplacingMergeTree). Retention drops
// whole partitions (ALTER TABLE ... DROP PARTITION): seconds after
// seconds_retention, the rest after retention.
//
// Reads: ranges longer than 15 minutes are answered by whole minutes (at a
// fleet's size the seconds of a partial minute are a million rows), shorter
// ones by their seconds at the ends as the SQLite engine does.
//
// No value is ever pasted into SQL text: rows go as RowBinary bodies, and
// queries hold only numbers formatted here and the database's name, which
// must be letters, digits and underscores.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "collector/store.h"

namespace bm::collector {

struct ClickHouseTarget {
  std::string base_url;  // http(s)://HOST:PORT/
  std::string database;
};

// clickhouse://HOST:PORT/DATABASE and http://... speak plain HTTP,
// https://... TLS.
Result<ClickHouseTarget> ParseClickHouseUrl(std::string_view url);

struct ClickHouseCredentials {
  std::string user, password;
};

// From the file ("USER:PASSWORD" or USER and PASSWORD on two lines) when one
// is named, else BM_CLICKHOUSE_USER and BM_CLICKHOUSE_PASSWORD from getenv;
// none at all is the server's default user.
Result<ClickHouseCredentials> ReadClickHouseCredentials(
    const std::string& file, const std::function<const char*(const char*)>& getenv);

Result<std::unique_ptr<Store>> OpenClickHouseStore(StoreOptions options);

}  // namespace bm::collector
