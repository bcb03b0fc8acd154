#include "x/ref/services/tidestore/store/leveldb/tidestore_leveldb.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void PopulateIteratorFields(tidestore_leveldb_iterator_t* iter) {
  iter->is_valid = leveldb_iter_valid(iter->rep);
  if (!iter->is_valid) return;
  iter->key = leveldb_iter_key(iter->rep, &iter->key_len);
  iter->val = leveldb_iter_value(iter->rep, &iter->val_len);
}

// The property as a number; -1 when leveldb has none or it is empty.
int64_t IntegerProperty(leveldb_t* db, const char* name) {
  char* text = leveldb_property_value(db, name);
  if (text == nullptr) return -1;
  if (text[0] == '\0') {
    leveldb_free(text);
    return -1;
  }
  int32_t n = static_cast<int32_t>(std::strtol(text, nullptr, 10));
  leveldb_free(text);
  return n;
}

}  // namespace

extern "C" {

tidestore_leveldb_iterator_t* tidestore_leveldb_create_iterator(leveldb_t* db,
                                                                const leveldb_readoptions_t* opts,
                                                                const char* start,
                                                                size_t start_len) {
  auto* iter = static_cast<tidestore_leveldb_iterator_t*>(
      std::calloc(1, sizeof(tidestore_leveldb_iterator_t)));
  iter->rep = leveldb_create_iterator(db, opts);
  leveldb_iter_seek(iter->rep, start, start_len);  // the empty key: the first of all
  PopulateIteratorFields(iter);
  return iter;
}

void tidestore_leveldb_iter_next(tidestore_leveldb_iterator_t* iter) {
  leveldb_iter_next(iter->rep);
  PopulateIteratorFields(iter);
}

void tidestore_leveldb_iter_get_error(const tidestore_leveldb_iterator_t* iter, char** errptr) {
  leveldb_iter_get_error(iter->rep, errptr);
}

void tidestore_leveldb_iter_destroy(tidestore_leveldb_iterator_t* iter) {
  leveldb_iter_destroy(iter->rep);
  std::free(iter);
}

uint64_t tidestore_leveldb_filesystem_bytes(leveldb_t* db) {
  static const std::string kAfterLastKey(11, '\xff');
  const char* start = "";
  size_t start_len = 0;
  const char* limit = kAfterLastKey.data();
  size_t limit_len = kAfterLastKey.size();
  uint64_t size = 0;
  leveldb_approximate_sizes(db, 1, &start, &start_len, &limit, &limit_len, &size);
  return size;
}

uint64_t tidestore_leveldb_file_count(leveldb_t* db) {
  char name[] = "leveldb.num-files-at-level#";
  uint64_t sum = 0;
  for (char level = '0'; level <= '9'; ++level) {
    name[sizeof(name) - 2] = level;
    int64_t n = IntegerProperty(db, name);
    if (n == -1) break;
    sum += static_cast<uint64_t>(n);
  }
  return sum;
}
}
