// Helpers for the file-system blob store's tests.
#ifndef X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_FS_CABLOBSTORE_FS_CABLOBSTORE_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_FS_CABLOBSTORE_FS_CABLOBSTORE_TESTUTIL_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"

namespace x::ref::services::tidestore::localblobstore::fs_cablobstore::testutil {

// Items for AppendBytes.
BlockOrFile Bytes(std::string block);
BlockOrFile Region(std::string fileName, int64_t size, int64_t offset);

std::string RandomBytes(size_t n, unsigned seed);
std::string Md5(std::string_view data);  // 16 bytes
// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view data);
// Reads a blob whole through a new reader; fails the test on an error.
std::string ReadBlob(BlobStore& bs, std::string_view name);
// Writes data as a new finalized blob in blocks of the given size; its name.
std::string WriteBlob(BlobStore& bs, std::string_view data, size_t block = 1 << 16);
// Every name a listing yields; fails the test on an error.
std::vector<std::string> List(Stream& s);

}  // namespace x::ref::services::tidestore::localblobstore::fs_cablobstore::testutil

#endif  // X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_FS_CABLOBSTORE_FS_CABLOBSTORE_TESTUTIL_H_
