// The glue between the leveldb engine and leveldb itself: the environment
// the engine opens its databases with, and the two size figures of the
// statistics.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_TIDESTORE_LEVELDB_H_
#define X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_TIDESTORE_LEVELDB_H_

#include <leveldb/db.h>
#include <leveldb/env.h>

#include <cstdint>

namespace x::ref::services::tidestore::store::leveldb::internal {

// leveldb's default environment, but for how table files are read: leveldb
// maps them into memory and hands out views of the mapping, and a block read
// that way is never put in the block cache (leveldb will not cache what it
// did not copy), so every point read and every block a scan enters verifies
// the checksum of a whole block again, however often it is read. Here a
// block read again soon is copied out of the mapping (or read, when a file
// cannot be mapped), so that it enters the block cache, verified once; one
// read once is handed out as leveldb would. The bytes on disk are the same.
// Immortal.
::leveldb::Env* ReadEnv();

// The approximate bytes on disk of every key below 11 bytes of 0xFF.
uint64_t FilesystemBytes(::leveldb::DB* db);
// The number of table files, summed over the levels leveldb reports.
uint64_t FileCount(::leveldb::DB* db);

}  // namespace x::ref::services::tidestore::store::leveldb::internal

#endif  // X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_TIDESTORE_LEVELDB_H_
