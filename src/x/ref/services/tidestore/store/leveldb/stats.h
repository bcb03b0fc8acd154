// The statistics that every open leveldb engine exports: "file_count" and
// "filesystem_bytes" under a prefix made from the engine's directory path,
// "tidestore/leveldb/<rule name>/<hash>", so that the service's stores show
// under stable, readable names:
//
//   .../apps/photos-0a1b/dbs/albums-77-ff/leveldb   db/photos/albums
//   .../blobs/chunk                                  blobmap
//   .../leveldb                                      service
//   .../tidestore_leveldb42                          test
//   anything else                                    other/<path without /tmp, /leveldb, long hex>
#ifndef X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_STATS_H_
#define X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_STATS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace x::ref::services::tidestore::store::leveldb {

std::string statsPrefixFromPath(std::string_view path);
std::string applyRules(std::string_view path);
// Six characters: the unpadded URL-safe base64 of the 32-bit FNV-1 hash of
// the bytes, most significant byte first.
std::string hash(std::string_view s);
// Registers fn as the statistic prefix/metric and returns its name.
std::string addStatCallback(std::string_view prefix, std::string_view metric,
                            std::function<int64_t()> fn);

namespace internal {
// Components joined with "/", leading empty ones dropped, doubled slashes
// collapsed and a trailing slash removed unless the name is "/".
std::string joinName(std::initializer_list<std::string_view> parts);
}  // namespace internal

}  // namespace x::ref::services::tidestore::store::leveldb

#endif  // X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_STATS_H_
