#pragma once
// The PostgreSQL store, for several service processes sharing one database.
// Writes take one transaction-scoped advisory lock first, so they run one at a
// time across every process exactly as they do on SQLite's single writer:
// compare-and-swap saves, locks, tokens, rate limits and mutation ids all read
// and write under that turn. Reads run on repeatable-read snapshots beside
// them. A lost connection is answered as StorageUnavailable and reopened on
// the next use, so a database restart costs some 503s and no restart of ours.

#include <memory>
#include <string>

#include "database.h"

namespace vms {

std::unique_ptr<Store> open_postgres_store(const std::string& conninfo, size_t readers = 8);

// SQLite-flavoured SQL as PostgreSQL reads it: `?` numbered, scalar MAX/MIN
// as GREATEST/LEAST, INSERT OR REPLACE/IGNORE as ON CONFLICT upserts.
// `primary_key` names the key columns of a table (for the upsert's target).
std::string postgres_sql(const std::string& sql,
                         const std::function<std::vector<std::string>(const std::string&)>& primary_key);
// A schema step's SQLite text with PostgreSQL's column types (text columns
// compare bytewise, as SQLite's do).
std::string postgres_schema_sql(const std::string& sql);

}  // namespace vms
