// The RPC interface of a database and the five it embeds besides the
// permissions interface, in the interface form of y42/rpc/interface.h. A
// database object answers 37 methods: its own ten and those of
// permissions::Object, DatabaseWatcher (with watch::GlobWatcher),
// SyncgroupManager, BlobManager, SchemaManager and ConflictManager.
//
// The tags stay as the tables give them: Exec carries Read even for a
// statement that deletes, and every syncgroup method carries only Read;
// the database service and the sync engine make the further checks.
#ifndef Y42_SERVICES_TIDESTORE_DATABASE_H_
#define Y42_SERVICES_TIDESTORE_DATABASE_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "y42/rpc/interface.h"
#include "y42/services/permissions/permissions.h"
#include "y42/services/tidestore/types.h"
#include "y42/services/watch/glob_watcher.h"
#include "y42/services/watch/watch.h"
#include "y42/ydl/reflect.h"
#include "y42/yom/raw_bytes.h"

namespace y42::services::tidestore {

namespace access = security::access;

// Native forms of method types that the interface lists cannot spell.
using Ids = std::vector<Id>;
using RawValues = std::vector<yom::RawBytes>;  // a list of any
using CollectionRowPatterns = std::vector<CollectionRowPattern>;
using SyncgroupMembers = std::map<std::string, SyncgroupMemberInfo>;
using OptionalSchemaMetadata = std::optional<SchemaMetadata>;

// A table takes a macro M and an argument X and calls M once per method with X, the name, the doc
// text, the tags, the in-arguments, the results and the stream form; FAKE_METHOD in
// interfaces_test.cc is one such M. A result with no name, as in (watch::ResumeMarker, ), is
// described with the empty string as its name. Line comments cannot stand inside a table, because
// its lines are spliced before comments are removed and the rest would be lost.
#define Y42_TIDESTORE_DATABASE_WATCHER(M, X)                                                     \
  M(X, GetResumeMarker,                                                                          \
    "// GetResumeMarker returns the resume marker of the current end of the change log,\n"       \
    "// as the batch sees it when a handle is given.",                                           \
    (access::Read), ((BatchHandle, bh)), ((watch::ResumeMarker, )), NOSTREAM)                    \
  M(X, WatchPatterns,                                                                            \
    "// WatchPatterns sends the changes of the rows that match any of the patterns (at\n"        \
    "// least one), from the resume marker on: the empty marker first sends the current\n"       \
    "// state as one batch. The stream ends only when the call fails or is canceled.",           \
    (access::Resolve), ((watch::ResumeMarker, resumeMarker), (CollectionRowPatterns, patterns)), \
    (), STREAM(watch::Change, void))
// A client that reads rows and then follows them takes the marker with GetResumeMarker under the
// handle it reads with and passes it to WatchPatterns, so a change made between the read and the
// watch is not missed. With the empty marker it needs no read of its own. GlobWatcher is embedded,
// so WatchGlob is served on the same object and described right after these two methods.
YRPC_INTERFACE(DatabaseWatcher, "yx/y42/services/tidestore",
               "// DatabaseWatcher allows a client to watch the changes of a database.",
               (watch::GlobWatcher), Y42_TIDESTORE_DATABASE_WATCHER);

// GetSyncgroupSpec and SetSyncgroupSpec form an optimistic update: a caller reads the spec with
// version v7, say, edits it and sends it back with v7. If the spec was replaced meanwhile, v7 is
// no longer current, the set fails and the caller has to read again. An empty version skips that
// check and overwrites what is there. No method here takes a BatchHandle, so these calls stand
// outside the database's batches.
#define Y42_TIDESTORE_SYNCGROUP_MANAGER(M, X)                                                    \
  M(X, ListSyncgroups, "// ListSyncgroups returns the ids of the database's syncgroups.",        \
    (access::Read), (), ((Ids, )), NOSTREAM)                                                     \
  M(X, CreateSyncgroup,                                                                          \
    "// CreateSyncgroup creates a syncgroup with the given spec, this instance being a\n"        \
    "// member as myInfo describes. The caller needs Read on each collection of the spec.",      \
    (access::Read), ((Id, sgId), (SyncgroupSpec, spec), (SyncgroupMemberInfo, myInfo)), (),      \
    NOSTREAM)                                                                                    \
  M(X, JoinSyncgroup,                                                                            \
    "// JoinSyncgroup joins the syncgroup through the remote store instance named\n"             \
    "// remoteTidestoreName, whose blessings must match expectedTidestoreBlessings, and\n"       \
    "// returns its spec. The caller needs Read on the syncgroup's permissions.",                \
    (access::Read),                                                                              \
    ((std::string, remoteTidestoreName), (std::vector<std::string>, expectedTidestoreBlessings), \
     (Id, sgId), (SyncgroupMemberInfo, myInfo)),                                                 \
    ((SyncgroupSpec, spec)), NOSTREAM)                                                           \
  M(X, LeaveSyncgroup,                                                                           \
    "// LeaveSyncgroup leaves the syncgroup; the data already synced stays available.",          \
    (access::Read), ((Id, sgId)), (), NOSTREAM)                                                  \
  M(X, DestroySyncgroup,                                                                         \
    "// DestroySyncgroup destroys the syncgroup; the data already synced stays available\n"      \
    "// to all members. The caller needs Admin on the syncgroup's permissions.",                 \
    (access::Read), ((Id, sgId)), (), NOSTREAM)                                                  \
  M(X, EjectFromSyncgroup,                                                                       \
    "// EjectFromSyncgroup ejects a member, which keeps what it synced but can sync no\n"        \
    "// further. The caller needs Admin on the syncgroup's permissions.",                        \
    (access::Read), ((Id, sgId), (std::string, member)), (), NOSTREAM)                           \
  M(X, GetSyncgroupSpec,                                                                         \
    "// GetSyncgroupSpec returns the spec and its version, for an atomic read-modify-write\n"    \
    "// with SetSyncgroupSpec. The caller needs Read on the syncgroup's permissions.",           \
    (access::Read), ((Id, sgId)), ((SyncgroupSpec, spec), (std::string, version)), NOSTREAM)     \
  M(X, SetSyncgroupSpec,                                                                         \
    "// SetSyncgroupSpec replaces the spec; a non-empty version must still be current.\n"        \
    "// The caller needs Admin on the syncgroup's permissions.",                                 \
    (access::Read), ((Id, sgId), (SyncgroupSpec, spec), (std::string, version)), (), NOSTREAM)   \
  M(X, GetSyncgroupMembers,                                                                      \
    "// GetSyncgroupMembers returns the information of every member of the syncgroup.\n"         \
    "// The caller needs Read on the syncgroup's permissions.",                                  \
    (access::Read), ((Id, sgId)), ((SyncgroupMembers, members)), NOSTREAM)
// Nothing is embedded, so SyncgroupManagerServer describes this one interface even when the object
// behind it implements a whole database. Database embeds it in turn, so an edit to the table
// changes what both of them serve.
YRPC_INTERFACE(SyncgroupManager, "yx/y42/services/tidestore",
               "// SyncgroupManager is the interface for syncgroup operations.", (),
               Y42_TIDESTORE_SYNCGROUP_MANAGER);

// The other methods name the blob by the reference that CreateBlob returned. GetBlobSize counts
// uncommitted bytes, which is what makes an upload resumable: if a 10-byte blob breaks off with 4
// bytes stored, the client gets 4 from GetBlobSize and sends the bytes from offset 4 on in a new
// PutBlob, since PutBlob only appends. CommitBlob must come after the last PutBlob and before the
// first GetBlob.
#define Y42_TIDESTORE_BLOB_MANAGER(M, X)                                                          \
  M(X, CreateBlob, "// CreateBlob returns a reference to a newly created blob.", (access::Write), \
    (), ((BlobRef, br)), NOSTREAM)                                                                \
  M(X, PutBlob, "// PutBlob appends the received bytes to the blob, in the order received.",      \
    (access::Write), ((BlobRef, br)), (), STREAM(void, ydl::Bytes))                               \
  M(X, CommitBlob, "// CommitBlob makes the blob immutable.", (access::Write), ((BlobRef, br)),   \
    (), NOSTREAM)                                                                                 \
  M(X, GetBlobSize,                                                                               \
    "// GetBlobSize returns the number of bytes written to the blob, committed or not.",          \
    (access::Read), ((BlobRef, br)), ((int64_t, )), NOSTREAM)                                     \
  M(X, DeleteBlob, "// DeleteBlob deletes the local copy of the blob, committed or not.",         \
    (access::Write), ((BlobRef, br)), (), NOSTREAM)                                               \
  M(X, GetBlob, "// GetBlob sends the bytes of a committed blob from offset on.", (access::Read), \
    ((BlobRef, br), (int64_t, offset)), (), STREAM(ydl::Bytes, void))                             \
  M(X, FetchBlob,                                                                                 \
    "// FetchBlob fetches the blob from peers when it is not here, sending status records\n"      \
    "// while the fetch goes on. Higher priorities are fetched first; a transfer under way\n"     \
    "// is not interrupted.",                                                                     \
    (access::Read), ((BlobRef, br), (uint64_t, priority)), (), STREAM(BlobFetchStatus, void))     \
  M(X, PinBlob, "// PinBlob pins the local copy so that it is not evicted.", (access::Write),     \
    ((BlobRef, br)), (), NOSTREAM)                                                                \
  M(X, UnpinBlob, "// UnpinBlob unpins the local copy so that it may be evicted.",                \
    (access::Write), ((BlobRef, br)), (), NOSTREAM)                                               \
  M(X, KeepBlob,                                                                                  \
    "// KeepBlob keeps the local copy in the cache with the given rank; lower ranks are\n"        \
    "// evicted more eagerly.",                                                                   \
    (access::Write), ((BlobRef, br), (uint64_t, rank)), (), NOSTREAM)
// STREAM is written from the server's side: the first type is what the method sends, the second
// what it receives, and void marks a direction not used. So PutBlob reads bytes from the client,
// while GetBlob and FetchBlob write to it. Priority and rank point the same way: a blob with a
// higher priority is fetched sooner, and one with a higher rank stays in the cache longer.
YRPC_INTERFACE(BlobManager, "yx/y42/services/tidestore",
               "// BlobManager is the interface for blob operations: blobs are created\n"
               "// resumably and append-only, then committed and immutable.",
               (), Y42_TIDESTORE_BLOB_MANAGER);

// Neither method takes a batch handle or a version, so a get followed by a set is two separate
// calls. SetSchemaMetadata carries the whole record, not a change to it. Metadata can also be
// given earlier, as the optional first argument of the database's Create.
#define Y42_TIDESTORE_SCHEMA_MANAGER(M, X)                                                     \
  M(X, GetSchemaMetadata, "// GetSchemaMetadata returns the schema metadata of the database.", \
    (access::Read), (), ((SchemaMetadata, )), NOSTREAM)                                        \
  M(X, SetSchemaMetadata, "// SetSchemaMetadata stores the schema metadata of the database.",  \
    (access::Write), ((SchemaMetadata, metadata)), (), NOSTREAM)
// The get is tagged Read and the set Write, so a caller granted only Read can look at the metadata
// but not replace it.
YRPC_INTERFACE(SchemaManager, "yx/y42/services/tidestore",
               "// SchemaManager holds the schema metadata attached to a database.", (),
               Y42_TIDESTORE_SCHEMA_MANAGER);

// There are no arguments and no results: all data passes over the two streams, so the call has to
// stay open while the application resolves conflicts. The server sends ConflictInfo and receives
// ResolutionInfo. The same pair of types is spelled again in the stream alias below and in
// database_fwd.h; a change here has to be made in both, or the typed call no longer binds to the
// alias.
#define Y42_TIDESTORE_CONFLICT_MANAGER(M, X)                                              \
  M(X, StartConflictResolver,                                                             \
    "// StartConflictResolver registers the caller as the resolver of the database's\n"   \
    "// conflicts: conflicts go out and resolutions come back on this call, in batches\n" \
    "// marked by Continued.",                                                            \
    (access::Write), (), (), STREAM(ConflictInfo, ResolutionInfo))
// Several records can make up one batch, so a reader on either side goes by Continued to find
// where a batch ends, not by the arrival of a single record.
YRPC_INTERFACE(ConflictManager, "yx/y42/services/tidestore",
               "// ConflictManager lets the application resolve the database's conflicts.", (),
               Y42_TIDESTORE_CONFLICT_MANAGER);

// The two streams of StartConflictResolver, which the database service keeps
// as the channel to the application's resolver.
using ConflictManagerStartConflictResolverServerStream =
    rpc::TypedServerStream<ConflictInfo, ResolutionInfo>;

// A batch starts with BeginBatch, whose handle goes as bh into the calls that should run in it,
// and ends with Commit or Abort. The empty handle stands for no batch: Exec then runs on its own,
// while Commit and Abort have nothing to end and fail. Exec sends one item more than there are
// rows, so a query with 3 rows gives 4 items and one with none gives just the headers. A false
// from Exists does not prove that the name is free, as a lack of permission gives the same answer.
#define Y42_TIDESTORE_DATABASE(M, X)                                                            \
  M(X, Create,                                                                                  \
    "// Create creates this database with the given permissions and, when given, schema\n"      \
    "// metadata. The caller needs Write on the service's permissions.",                        \
    (access::Write), ((OptionalSchemaMetadata, metadata), (access::Permissions, perms)), (),    \
    NOSTREAM)                                                                                   \
  M(X, Destroy, "// Destroy destroys this database, removing all of its data for good.",        \
    (access::Write), (), (), NOSTREAM)                                                          \
  M(X, Exists,                                                                                  \
    "// Exists returns true only if this database exists. Insufficient permissions give\n"      \
    "// false, not an error.",                                                                  \
    (access::Resolve), (), ((bool, )), NOSTREAM)                                                \
  M(X, ListCollections,                                                                         \
    "// ListCollections returns the ids of the collections the caller may see, in no\n"         \
    "// particular order. Unlike glob, it honours the batch.",                                  \
    (access::Read), ((BatchHandle, bh)), ((Ids, )), NOSTREAM)                                   \
  M(X, Exec,                                                                                    \
    "// Exec runs one query statement with positional parameters, in the batch or outside\n"    \
    "// one, and sends the column headers first, then one item per result row.",                \
    (access::Read), ((BatchHandle, bh), (std::string, query), (RawValues, params)), (),         \
    STREAM(RawValues, void))                                                                    \
  M(X, BeginBatch,                                                                              \
    "// BeginBatch creates a new batch and returns its handle for the batch-aware methods.",    \
    (access::Read), ((BatchOptions, bo)), ((BatchHandle, )), NOSTREAM)                          \
  M(X, Commit,                                                                                  \
    "// Commit persists the batch's pending changes. A read-only batch fails with\n"            \
    "// ReadOnlyBatch; the empty handle with NotBoundToBatch.",                                 \
    (access::Read), ((BatchHandle, bh)), (), NOSTREAM)                                          \
  M(X, Abort,                                                                                   \
    "// Abort discards the batch's pending changes; the empty handle fails with\n"              \
    "// NotBoundToBatch.",                                                                      \
    (access::Read), ((BatchHandle, bh)), (), NOSTREAM)                                          \
  M(X, PauseSync, "// PauseSync pauses sync of this database until ResumeSync. Idempotent.",    \
    (access::Write), (), (), NOSTREAM)                                                          \
  M(X, ResumeSync, "// ResumeSync resumes sync of this database. Idempotent.", (access::Write), \
    (), (), NOSTREAM)
// A database answers on one flat set of method names, so no name may occur in two of the tables,
// not even with other arguments. The order of the embedded list is visible: Describe__ gives
// Database first, then each embedded interface with those it embeds directly after it, so
// GlobWatcher comes between DatabaseWatcher and SyncgroupManager. The methods add up as 10 + 2 + 2
// + 1 + 9 + 10 + 2 + 1 = 37, and interfaces_test.cc checks order, counts and names.
YRPC_INTERFACE(Database, "yx/y42/services/tidestore",
               "// Database represents a set of collections. Batches, queries, syncgroups and\n"
               "// watch all operate at the database level. Globbing it lists its collections\n"
               "// by their encoded ids.",
               (permissions::Object, DatabaseWatcher, SyncgroupManager, BlobManager, SchemaManager,
                ConflictManager),
               Y42_TIDESTORE_DATABASE);

}  // namespace y42::services::tidestore

#endif  // Y42_SERVICES_TIDESTORE_DATABASE_H_
