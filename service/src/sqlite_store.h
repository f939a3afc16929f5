#pragma once
// The SQLite store: one writer connection behind one mutex and a small pool of
// read connections (write-ahead logging lets them read while a write is under
// way). Clip audio is kept as files beside the database.

#include <memory>

#include "database.h"

namespace vms {

std::unique_ptr<Store> open_sqlite_store(const std::filesystem::path& file, size_t readers);

}  // namespace vms
