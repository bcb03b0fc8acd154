/* The flat C interface of the store library: the records every exported
 * function takes and gives, and the functions themselves.
 *
 * Ownership, the one rule for every buffer:
 *  - Inputs are passed by value and consumed. Every buffer an input record
 *    points to (arrays and the element buffers inside them included) must
 *    come from malloc; the library copies it and releases it with free()
 *    exactly once, on every path, errors included. The caller neither uses
 *    nor frees it after the call. A null `p` reads as empty; nothing is freed.
 *  - Outputs are written through caller-supplied pointers, only on success,
 *    or passed by value to a stream callback. Every output buffer is a fresh
 *    malloc allocation that the receiver releases with free() (or with the
 *    y42_tidestore_Free* helper named for the record, which frees every
 *    nested buffer). Output strings carry a NUL after their `n` bytes;
 *    output pointers are never null (an empty string or array is a one-byte
 *    allocation with n = 0).
 *  - Failures fill the trailing error record (y42_tidestore_YError*), only
 *    on failure: pass a zeroed record and read id.p == NULL as success. A
 *    filled record owns id, msg and stack: release them with
 *    y42_tidestore_FreeYError.
 *
 * Misuse never stops the process: a data function called before start-up
 * (or after the test bridge was cleared), or given a null output pointer,
 * fills the error record (identifier "yx/y42/yerror.BadState" before
 * start-up, "yx/y42/yerror.BadArg" for a null output) and still frees every
 * input. A null error record is tolerated: the error is then dropped.
 *
 * Whether a database exists, name being its encoded id in a malloc buffer:
 *
 *   y42_tidestore_YError err = {0};
 *   y42_tidestore_Bool exists = 0;
 *   y42_tidestore_DbExists(name, &exists, &err);  // name consumed
 *   if (err.id.p != NULL) {
 *     fprintf(stderr, "%s: %s\n", err.id.p, err.msg.p);
 *     y42_tidestore_FreeYError(&err);
 *   }
 *
 * Every function may be called from any thread. Stream callbacks run on a
 * thread of the library, one at a time per stream, and must be callable
 * from any thread. */
#ifndef X_REF_SERVICES_TIDESTORE_BRIDGE_CAPI_TIDESTORE_C_H_
#define X_REF_SERVICES_TIDESTORE_BRIDGE_CAPI_TIDESTORE_C_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Scalars. A Bool output is written as 1 or 0 and read as true when
 * non-zero. A Handle is the host's own value, passed back unchanged to its
 * callbacks. ChangeType: 0 a put (the row exists after it), 1 a delete. */
typedef uint8_t y42_tidestore_Bool;
typedef int32_t y42_tidestore_Handle;
typedef uint32_t y42_tidestore_ChangeType;

/* Bytes {p, n}; on input not NUL-terminated. */
typedef struct {
  char* p;
  int n;
} y42_tidestore_String;

typedef struct {
  uint8_t* p;
  int n;
} y42_tidestore_Bytes;

typedef struct {
  y42_tidestore_String* p;
  int n;
} y42_tidestore_Strings;

/* A list of byte lists: query parameters, and the columns of a result
 * row, each one complete binary object encoding. */
typedef struct {
  y42_tidestore_Bytes* p;
  int n;
} y42_tidestore_BytesList;

typedef struct {
  y42_tidestore_String blessing;
  y42_tidestore_String name;
} y42_tidestore_Id;

typedef struct {
  y42_tidestore_Id* p;
  int n;
} y42_tidestore_Ids;

/* Permissions as JSON text. On input an empty text means "no permissions";
 * text that does not parse fails the call with BadArg before anything is
 * done. On output the normalised JSON, ending with a newline. */
typedef struct {
  y42_tidestore_Bytes json;
} y42_tidestore_Permissions;

typedef struct {
  y42_tidestore_String hint;
  bool readOnly;
} y42_tidestore_BatchOptions;

typedef struct {
  y42_tidestore_String collectionBlessing;
  y42_tidestore_String collectionName;
  y42_tidestore_String rowKey;
} y42_tidestore_CollectionRowPattern;

typedef struct {
  y42_tidestore_CollectionRowPattern* p;
  int n;
} y42_tidestore_CollectionRowPatterns;

typedef struct {
  y42_tidestore_String description;
  y42_tidestore_String publishTidestoreName;
  y42_tidestore_Permissions perms;
  y42_tidestore_Ids collections;
  y42_tidestore_Strings mountTables;
  bool isPrivate;
} y42_tidestore_SyncgroupSpec;

typedef struct {
  uint8_t syncPriority;
  uint8_t blobDevType;
} y42_tidestore_SyncgroupMemberInfo;

/* n entries: keys[i] is the member whose information is values[i]. */
typedef struct {
  y42_tidestore_String* keys;
  y42_tidestore_SyncgroupMemberInfo* values;
  int n;
} y42_tidestore_SyncgroupMemberInfoMap;

/* An error: its identifier, action code (low two bits: the retry action),
 * message and the stack captured when it was made (possibly empty). */
typedef struct {
  y42_tidestore_String id;
  unsigned int actionCode;
  y42_tidestore_String msg;
  y42_tidestore_String stack;
} y42_tidestore_YError;

/* A scanned row: its key and its value as one complete binary object
 * encoding. */
typedef struct {
  y42_tidestore_String key;
  y42_tidestore_Bytes value;
} y42_tidestore_KeyValue;

/* One change of a watch. value is the encoded value for a put and {NULL, 0}
 * for a delete. Within a batch every change but the last has continued set
 * and an empty resumeMarker; the last carries the marker after the batch. */
typedef struct {
  y42_tidestore_Id collection;
  y42_tidestore_String row;
  y42_tidestore_ChangeType changeType;
  y42_tidestore_Bytes value;
  y42_tidestore_String resumeMarker;
  bool fromSync;
  bool continued;
} y42_tidestore_WatchChange;

/* Stream callbacks. The record handed to a callback is the host's: it frees
 * its buffers (y42_tidestore_FreeWatchChange, _FreeKeyValue, _FreeYError).
 * The final callback (onError, onDone) runs exactly once per started
 * stream, after the last item, and nothing follows it; its error record is
 * zeroed (id.p == NULL) when a scan ran to its end. */
typedef void (*y42_tidestore_OnChange)(y42_tidestore_Handle hOnChange,
                                       y42_tidestore_WatchChange change);
typedef void (*y42_tidestore_OnError)(y42_tidestore_Handle hOnChange, y42_tidestore_Handle hOnError,
                                      y42_tidestore_YError err);
typedef void (*y42_tidestore_OnKeyValue)(y42_tidestore_Handle hOnKeyValue,
                                         y42_tidestore_KeyValue kv);
typedef void (*y42_tidestore_OnDone)(y42_tidestore_Handle hOnKeyValue, y42_tidestore_Handle hOnDone,
                                     y42_tidestore_YError err);

typedef struct {
  y42_tidestore_Handle hOnChange;
  y42_tidestore_Handle hOnError;
  y42_tidestore_OnChange onChange;
  y42_tidestore_OnError onError;
} y42_tidestore_DbWatchPatternsCallbacks;

typedef struct {
  y42_tidestore_Handle hOnKeyValue;
  y42_tidestore_Handle hOnDone;
  y42_tidestore_OnKeyValue onKeyValue;
  y42_tidestore_OnDone onDone;
} y42_tidestore_CollectionScanCallbacks;

/* Query results: onHeader once with the column names (the host frees them
 * with y42_tidestore_FreeStrings), then onRow once per result row with one
 * encoded value per column, in the header's order (freed with
 * y42_tidestore_FreeBytesList), then onDone exactly once with the outcome.
 * A query that fails before producing results (a syntax error, an unknown
 * table) gets onDone alone. */
typedef void (*y42_tidestore_OnExecHeader)(y42_tidestore_Handle hOnResult,
                                           y42_tidestore_Strings header);
typedef void (*y42_tidestore_OnExecRow)(y42_tidestore_Handle hOnResult,
                                        y42_tidestore_BytesList row);
typedef void (*y42_tidestore_OnExecDone)(y42_tidestore_Handle hOnResult,
                                         y42_tidestore_Handle hOnDone, y42_tidestore_YError err);

typedef struct {
  y42_tidestore_Handle hOnResult;
  y42_tidestore_Handle hOnDone;
  y42_tidestore_OnExecHeader onHeader;
  y42_tidestore_OnExecRow onRow;
  y42_tidestore_OnExecDone onDone;
} y42_tidestore_DbExecCallbacks;

/* ---- Start-up. Once per process, before any data function. ----
 * Starts the runtime (none of the host's arguments is read as a flag; the
 * environment's credentials and namespace roots are), the store in a fresh
 * temporary directory and an RPC server in front of it (by default on every
 * interface, protocol "wsh", a port of the system's choosing), and writes
 * "ENDPOINT=<name>\n" on standard output. A failure ends the process. Once
 * started, the library never ends the host: a stop or an exit the framework
 * asks for is logged instead. */
void y42_tidestore_Init(void);

/* ---- Freeing what the library hands out (null pointers are ignored; each
 * resets the record to zero). ---- */
void y42_tidestore_FreeString(y42_tidestore_String* s);
void y42_tidestore_FreeBytes(y42_tidestore_Bytes* b);
void y42_tidestore_FreeStrings(y42_tidestore_Strings* s);
void y42_tidestore_FreeBytesList(y42_tidestore_BytesList* b);
void y42_tidestore_FreeId(y42_tidestore_Id* id);
void y42_tidestore_FreeIds(y42_tidestore_Ids* ids);
void y42_tidestore_FreePermissions(y42_tidestore_Permissions* p);
void y42_tidestore_FreeSyncgroupSpec(y42_tidestore_SyncgroupSpec* spec);
void y42_tidestore_FreeSyncgroupMemberInfoMap(y42_tidestore_SyncgroupMemberInfoMap* m);
void y42_tidestore_FreeYError(y42_tidestore_YError* e);
void y42_tidestore_FreeKeyValue(y42_tidestore_KeyValue* kv);
void y42_tidestore_FreeWatchChange(y42_tidestore_WatchChange* c);

/* ---- Service and databases. Names: "" the service; a database is its
 * encoded Id (y42_tidestore_EncodeId); a collection is the database's name,
 * "/", the encoded collection Id; a row the collection's name, "/",
 * y42_tidestore_Encode of the key. An empty batch handle means no batch. */
void y42_tidestore_ServiceGetPermissions(y42_tidestore_Permissions* cPerms,
                                         y42_tidestore_String* cVersion,
                                         y42_tidestore_YError* cErr);
void y42_tidestore_ServiceSetPermissions(y42_tidestore_Permissions cPerms,
                                         y42_tidestore_String cVersion, y42_tidestore_YError* cErr);
void y42_tidestore_ServiceListDatabases(y42_tidestore_Ids* cIds, y42_tidestore_YError* cErr);

void y42_tidestore_DbCreate(y42_tidestore_String cName, y42_tidestore_Permissions cPerms,
                            y42_tidestore_YError* cErr);
void y42_tidestore_DbDestroy(y42_tidestore_String cName, y42_tidestore_YError* cErr);
void y42_tidestore_DbExists(y42_tidestore_String cName, y42_tidestore_Bool* cExists,
                            y42_tidestore_YError* cErr);
void y42_tidestore_DbListCollections(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                     y42_tidestore_Ids* cIds, y42_tidestore_YError* cErr);
void y42_tidestore_DbBeginBatch(y42_tidestore_String cName, y42_tidestore_BatchOptions cOpts,
                                y42_tidestore_String* cBatchHandle, y42_tidestore_YError* cErr);
void y42_tidestore_DbCommit(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                            y42_tidestore_YError* cErr);
void y42_tidestore_DbAbort(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                           y42_tidestore_YError* cErr);
void y42_tidestore_DbGetPermissions(y42_tidestore_String cName, y42_tidestore_Permissions* cPerms,
                                    y42_tidestore_String* cVersion, y42_tidestore_YError* cErr);
void y42_tidestore_DbSetPermissions(y42_tidestore_String cName, y42_tidestore_Permissions cPerms,
                                    y42_tidestore_String cVersion, y42_tidestore_YError* cErr);
void y42_tidestore_DbGetResumeMarker(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                     y42_tidestore_Bytes* cMarker, y42_tidestore_YError* cErr);

/* ---- Syncgroups of a database. ---- */
void y42_tidestore_DbListSyncgroups(y42_tidestore_String cName, y42_tidestore_Ids* cIds,
                                    y42_tidestore_YError* cErr);
void y42_tidestore_DbCreateSyncgroup(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                     y42_tidestore_SyncgroupSpec cSpec,
                                     y42_tidestore_SyncgroupMemberInfo cMyInfo,
                                     y42_tidestore_YError* cErr);
void y42_tidestore_DbJoinSyncgroup(y42_tidestore_String cName,
                                   y42_tidestore_String cRemoteTidestoreName,
                                   y42_tidestore_Strings cExpectedTidestoreBlessings,
                                   y42_tidestore_Id cSgId,
                                   y42_tidestore_SyncgroupMemberInfo cMyInfo,
                                   y42_tidestore_SyncgroupSpec* cSpec, y42_tidestore_YError* cErr);
void y42_tidestore_DbLeaveSyncgroup(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                    y42_tidestore_YError* cErr);
void y42_tidestore_DbDestroySyncgroup(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                      y42_tidestore_YError* cErr);
void y42_tidestore_DbEjectFromSyncgroup(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                        y42_tidestore_String cMember, y42_tidestore_YError* cErr);
void y42_tidestore_DbGetSyncgroupSpec(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                      y42_tidestore_SyncgroupSpec* cSpec,
                                      y42_tidestore_String* cVersion, y42_tidestore_YError* cErr);
void y42_tidestore_DbSetSyncgroupSpec(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                      y42_tidestore_SyncgroupSpec cSpec,
                                      y42_tidestore_String cVersion, y42_tidestore_YError* cErr);
void y42_tidestore_DbGetSyncgroupMembers(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                         y42_tidestore_SyncgroupMemberInfoMap* cMembers,
                                         y42_tidestore_YError* cErr);

/* ---- Collections and rows. Values cross as one complete binary object
 * encoding (version byte, type definitions, one value). ---- */
void y42_tidestore_CollectionCreate(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                    y42_tidestore_Permissions cPerms, y42_tidestore_YError* cErr);
void y42_tidestore_CollectionDestroy(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                     y42_tidestore_YError* cErr);
void y42_tidestore_CollectionExists(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                    y42_tidestore_Bool* cExists, y42_tidestore_YError* cErr);
void y42_tidestore_CollectionGetPermissions(y42_tidestore_String cName,
                                            y42_tidestore_String cBatchHandle,
                                            y42_tidestore_Permissions* cPerms,
                                            y42_tidestore_YError* cErr);
void y42_tidestore_CollectionSetPermissions(y42_tidestore_String cName,
                                            y42_tidestore_String cBatchHandle,
                                            y42_tidestore_Permissions cPerms,
                                            y42_tidestore_YError* cErr);
void y42_tidestore_CollectionDeleteRange(y42_tidestore_String cName,
                                         y42_tidestore_String cBatchHandle,
                                         y42_tidestore_Bytes cStart, y42_tidestore_Bytes cLimit,
                                         y42_tidestore_YError* cErr);

void y42_tidestore_RowExists(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                             y42_tidestore_Bool* cExists, y42_tidestore_YError* cErr);
void y42_tidestore_RowGet(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                          y42_tidestore_Bytes* cValue, y42_tidestore_YError* cErr);
void y42_tidestore_RowPut(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                          y42_tidestore_Bytes cValue, y42_tidestore_YError* cErr);
void y42_tidestore_RowDelete(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                             y42_tidestore_YError* cErr);

/* ---- Streams. Each checks its target at once (a failure fills cErr and
 * no callback is ever made), then returns and serves the stream on a thread
 * of its own: items one at a time, then exactly one final callback. A watch
 * ends only with an error (for example when the service closes); a scan
 * ends when its range [start, limit) is exhausted (empty limit: to the
 * end). cResumeMarker: empty for the current state then every later change,
 * "now" for changes from now on, or a marker a change or
 * y42_tidestore_DbGetResumeMarker gave. The watch returns once it has
 * fixed its starting point: every change committed after the call returns
 * is delivered (or, with an empty marker, is part of the state sent). */
void y42_tidestore_DbWatchPatterns(y42_tidestore_String cName, y42_tidestore_String cResumeMarker,
                                   y42_tidestore_CollectionRowPatterns cPatterns,
                                   y42_tidestore_DbWatchPatternsCallbacks cbs,
                                   y42_tidestore_YError* cErr);
void y42_tidestore_CollectionScan(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                  y42_tidestore_Bytes cStart, y42_tidestore_Bytes cLimit,
                                  y42_tidestore_CollectionScanCallbacks cbs,
                                  y42_tidestore_YError* cErr);
/* Runs a query (tideql text) on the database cName, inside the batch
 * cBatchHandle or, with an empty handle, on a snapshot of its own (a DELETE:
 * a transaction of its own, committed before any result is delivered).
 * cParams fill the query's "?" placeholders in order, each one complete
 * binary object encoding; an empty list for none. Results arrive through
 * cbs as described at y42_tidestore_DbExecCallbacks; a query that does not
 * parse, or fails while running, ends with its error in onDone. The rows
 * are delivered as they are read: a slow onRow holds up only this query. */
void y42_tidestore_DbExec(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                          y42_tidestore_String cQuery, y42_tidestore_BytesList cParams,
                          y42_tidestore_DbExecCallbacks cbs, y42_tidestore_YError* cErr);

/* ---- Utilities: no state, usable before start-up; cannot fail. A null
 * output pointer is ignored (the input is still freed). ---- */
void y42_tidestore_Encode(y42_tidestore_String cName, y42_tidestore_String* cEncoded);
void y42_tidestore_EncodeId(y42_tidestore_Id cId, y42_tidestore_String* cEncoded);
void y42_tidestore_NamingJoin(y42_tidestore_Strings cElements, y42_tidestore_String* cJoined);
/* Reads the library's principal: fills "" before start-up. */
void y42_tidestore_BlessingStoreDebugString(y42_tidestore_String* cDebugString);
void y42_tidestore_AppBlessingFromContext(y42_tidestore_String* cAppBlessing,
                                          y42_tidestore_YError* cErr);
void y42_tidestore_UserBlessingFromContext(y42_tidestore_String* cUserBlessing,
                                           y42_tidestore_YError* cErr);

/* ---- Login. Exchanges an OAuth token of the provider ("quillon", any
 * letter case) with the identity service, over https only, for blessings
 * of the library's principal, which become its default blessings. Blocks
 * the calling thread for the exchange (bounded in time). The token is never
 * logged or kept. Errors carry no identifier ("yx/y42/yerror.Unknown"). ---- */
void y42_tidestore_Login(y42_tidestore_String cOauthProvider, y42_tidestore_String cOauthToken,
                         y42_tidestore_YError* cErr);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* X_REF_SERVICES_TIDESTORE_BRIDGE_CAPI_TIDESTORE_C_H_ */
