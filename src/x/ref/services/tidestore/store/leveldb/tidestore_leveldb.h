// The glue between the leveldb engine and leveldb's flat interface: an
// iterator record that carries validity, key and value together, so that a
// stream step costs one call, and the two size figures of the statistics.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_TIDESTORE_LEVELDB_H_
#define X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_TIDESTORE_LEVELDB_H_

#include <leveldb/c.h>

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct {
  leveldb_iterator_t* rep;
  uint8_t is_valid;
  // The current entry, in the iterator's memory; refreshed only while valid,
  // good until the iterator moves or is destroyed.
  const char* key;
  size_t key_len;
  const char* val;
  size_t val_len;
} tidestore_leveldb_iterator_t;

// A new iterator on db positioned at the first key not below start (the
// first key of all when start_len is 0).
tidestore_leveldb_iterator_t* tidestore_leveldb_create_iterator(leveldb_t* db,
                                                                const leveldb_readoptions_t* opts,
                                                                const char* start,
                                                                size_t start_len);
void tidestore_leveldb_iter_next(tidestore_leveldb_iterator_t* iter);
// leveldb's error text of the iterator into *errptr (left null when none).
void tidestore_leveldb_iter_get_error(const tidestore_leveldb_iterator_t* iter, char** errptr);
void tidestore_leveldb_iter_destroy(tidestore_leveldb_iterator_t* iter);
// The approximate bytes on disk of every key below 11 bytes of 0xFF.
uint64_t tidestore_leveldb_filesystem_bytes(leveldb_t* db);
// The number of table files, summed over the levels leveldb reports.
uint64_t tidestore_leveldb_file_count(leveldb_t* db);
}

#endif  // X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_TIDESTORE_LEVELDB_H_
