/* A host program of the store's C interface, the way an application that
 * embeds the library uses it: it starts the store, creates a database and a
 * collection, puts, gets, scans and deletes rows, queries them, commits and
 * aborts batches and watches a change arrive, checking every result and
 * printing one line per step ("ok ..." or "FAIL ...: why"). It includes the
 * public C header only and links the shared library.
 *
 *   tidestore_host            run the steps, then end
 *   tidestore_host --serve    run the steps, leave the row "greeting" in the
 *                             collection, print "SERVING <row name>" and
 *                             serve until standard input ends, so that
 *                             another process can read the row through the
 *                             ENDPOINT line that start-up printed
 *
 * The exit status is 0 only when every check passed. */
/* strdup and the POSIX calls, in strict C11. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"

/* ---- Reporting. ---- */

static int checks;
static int failures;

static void report(int ok, const char* fmt, va_list ap) {
  fputs(ok ? "ok   " : "FAIL ", stdout);
  vprintf(fmt, ap);
  fputc('\n', stdout);
  fflush(stdout);
}

/* Counts one check; prints the step when it passed or the step and why not. */
static int check(int ok, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ++checks;
  if (!ok) ++failures;
  report(ok, fmt, ap);
  va_end(ap);
  return ok;
}

static void* mustAlloc(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == NULL) {
    fputs("tidestore_host: out of memory\n", stderr);
    exit(2);
  }
  return p;
}

/* ---- Inputs. The library consumes every input buffer (it frees it), so
 * each call gets fresh malloc copies. ---- */

static y42_tidestore_String strN(const char* s, size_t n) {
  y42_tidestore_String out = {mustAlloc(n), (int)n};
  memcpy(out.p, s, n);
  return out;
}

static y42_tidestore_String str(const char* s) { return strN(s, strlen(s)); }

static y42_tidestore_Bytes bytesN(const void* p, size_t n) {
  y42_tidestore_Bytes out = {mustAlloc(n), (int)n};
  memcpy(out.p, p, n);
  return out;
}

static y42_tidestore_String noBatch(void) {
  y42_tidestore_String none = {NULL, 0};
  return none;
}

/* Permissions JSON text as an input record. */
static y42_tidestore_Permissions perms(const char* json) {
  y42_tidestore_Permissions p;
  p.json = bytesN(json, strlen(json));
  return p;
}

/* ---- Values: a string in the binary object encoding, one complete stream:
 * the version byte 0x81, the id of the string type (3, written as the
 * signed number 0x06), the length as an unsigned number, the bytes. An
 * unsigned number below 0x80 is one byte; a larger one is 0x100 minus its
 * byte count, then its bytes, most significant first. ---- */

static y42_tidestore_Bytes yomString(const char* s) {
  size_t n = strlen(s), at = 0;
  uint8_t* buf = mustAlloc(n + 11);
  buf[at++] = 0x81;
  buf[at++] = 0x06;
  if (n < 0x80) {
    buf[at++] = (uint8_t)n;
  } else {
    int count = 0;
    for (size_t v = n; v != 0; v >>= 8) ++count;
    buf[at++] = (uint8_t)(0x100 - count);
    for (int i = count - 1; i >= 0; --i) buf[at++] = (uint8_t)(n >> (8 * i));
  }
  memcpy(buf + at, s, n);
  y42_tidestore_Bytes out = {buf, (int)(at + n)};
  return out;
}

/* The string that b encodes, in a fresh NUL-terminated buffer; NULL when b
 * is not one encoded string. */
static char* yomStringValue(y42_tidestore_Bytes b) {
  if (b.p == NULL || b.n < 3 || b.p[0] != 0x81 || b.p[1] != 0x06) return NULL;
  size_t at = 2, n = 0;
  if (b.p[at] < 0x80) {
    n = b.p[at++];
  } else {
    int count = 0x100 - b.p[at++];
    if (count < 1 || count > 8 || at + (size_t)count > (size_t)b.n) return NULL;
    for (int i = 0; i < count; ++i) n = (n << 8) | b.p[at++];
  }
  if (n != (size_t)b.n - at) return NULL;
  char* out = mustAlloc(n + 1);
  memcpy(out, b.p + at, n);
  out[n] = '\0';
  return out;
}

/* ---- Errors. ---- */

/* True when the call left the error record untouched; otherwise reports the
 * error. Either way the record ends empty. */
static int noError(y42_tidestore_YError* e, const char* step) {
  if (e->id.p == NULL) return 1;
  check(0, "%s: %s (%s)", step, e->id.p, e->msg.p);
  y42_tidestore_FreeYError(e);
  return 0;
}

/* noError for a step that nothing else checks: it is reported either way. */
static int succeeded(y42_tidestore_YError* e, const char* step) {
  return noError(e, step) && check(1, "%s", step);
}

/* True when the call failed with the error identifier want. */
static int failedWith(y42_tidestore_YError* e, const char* want, const char* step) {
  int ok;
  if (e->id.p == NULL) {
    ok = check(0, "%s: no error, want %s", step, want);
  } else {
    ok = check(strcmp(e->id.p, want) == 0, "%s: %s", step, e->id.p);
  }
  y42_tidestore_FreeYError(e);
  return ok;
}

#define ID_EXIST "yx/y42/yerror.Exist"
#define ID_NO_EXIST "yx/y42/yerror.NoExist"
#define ID_UNKNOWN_BATCH "yx/y42/services/tidestore.UnknownBatch"
#define ID_READ_ONLY_BATCH "yx/y42/services/tidestore.ReadOnlyBatch"

/* ---- Names. ---- */

/* The encoded id {blessing, name}, NUL-terminated; the caller frees it. */
static y42_tidestore_String encodeId(const char* blessing, const char* name) {
  y42_tidestore_Id id = {str(blessing), str(name)};
  y42_tidestore_String out = {NULL, 0};
  y42_tidestore_EncodeId(id, &out);
  return out;
}

/* parent "/" element, where element is y42_tidestore_Encode(key) when
 * escape is set, else taken as it is. */
static y42_tidestore_String join(const y42_tidestore_String* parent, const char* element,
                                 int escape) {
  y42_tidestore_Strings parts = {mustAlloc(2 * sizeof(y42_tidestore_String)), 2};
  parts.p[0] = strN(parent->p, (size_t)parent->n);
  if (escape) {
    parts.p[1].p = NULL;
    y42_tidestore_Encode(str(element), &parts.p[1]);
  } else {
    parts.p[1] = str(element);
  }
  y42_tidestore_String out = {NULL, 0};
  y42_tidestore_NamingJoin(parts, &out);
  return out;
}

/* ---- The store the steps use. ---- */

static y42_tidestore_String appBlessing, userBlessing;
static y42_tidestore_String dbName, collName;
static char* ownPerms; /* the service's permissions, given to what we create */

static y42_tidestore_String db(void) { return strN(dbName.p, (size_t)dbName.n); }
static y42_tidestore_String coll(void) { return strN(collName.p, (size_t)collName.n); }
static y42_tidestore_String row(const char* key) { return join(&collName, key, 1); }

static void putRow(const char* key, const char* value, const y42_tidestore_String* batch) {
  y42_tidestore_YError err = {0};
  y42_tidestore_String b = batch ? strN(batch->p, (size_t)batch->n) : noBatch();
  y42_tidestore_RowPut(row(key), b, yomString(value), &err);
  char step[256];
  snprintf(step, sizeof step, "put %s = %s%s", key, value, batch ? " in the batch" : "");
  succeeded(&err, step);
}

/* The value of the row as a fresh string, or NULL with *errId set to the
 * failure's identifier (a fresh string too). */
static char* getRow(const char* key, const y42_tidestore_String* batch, char** errId) {
  y42_tidestore_YError err = {0};
  y42_tidestore_Bytes value = {NULL, 0};
  y42_tidestore_String b = batch ? strN(batch->p, (size_t)batch->n) : noBatch();
  y42_tidestore_RowGet(row(key), b, &value, &err);
  *errId = NULL;
  if (err.id.p != NULL) {
    *errId = strdup(err.id.p);
    y42_tidestore_FreeYError(&err);
    return NULL;
  }
  char* v = yomStringValue(value);
  y42_tidestore_FreeBytes(&value);
  if (v == NULL) *errId = strdup("(not one encoded string)");
  return v;
}

/* Checks that the row holds want, or is absent when want is NULL. */
static void expectRow(const char* key, const char* want, const y42_tidestore_String* batch) {
  char* errId = NULL;
  char* got = getRow(key, batch, &errId);
  const char* where = batch ? " in the batch" : "";
  if (want == NULL) {
    check(got == NULL && errId != NULL && strcmp(errId, ID_NO_EXIST) == 0, "get %s%s: absent (%s)",
          key, where, errId ? errId : got);
  } else {
    check(got != NULL && strcmp(got, want) == 0, "get %s%s = %s%s%s", key, where, got ? got : "",
          errId ? " error " : "", errId ? errId : "");
  }
  free(got);
  free(errId);
}

/* ---- Streams: callbacks run on a thread of the library; the host waits
 * for the final callback (or the change it wants) on a condition. ---- */

/* The end of a stream: the outcome its final callback brought, and the
 * lock and condition of everything its callbacks record. */
typedef struct {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int done;        /* the final callback came */
  char errId[128]; /* its error's identifier, empty for none */
  int handlesOk;   /* it got both handles of its record back */
} streamEnd;

#define STREAM_END_INIT \
  { .mu = PTHREAD_MUTEX_INITIALIZER, .cv = PTHREAD_COND_INITIALIZER }

/* The final callback's work: records the outcome, frees the record. */
static void endStream(streamEnd* s, int handlesOk, y42_tidestore_YError e) {
  pthread_mutex_lock(&s->mu);
  snprintf(s->errId, sizeof s->errId, "%s", e.id.p ? e.id.p : "");
  s->handlesOk = handlesOk;
  s->done = 1;
  pthread_cond_broadcast(&s->cv);
  pthread_mutex_unlock(&s->mu);
  y42_tidestore_FreeYError(&e);
}

static void waitForEnd(streamEnd* s) {
  pthread_mutex_lock(&s->mu);
  while (!s->done) pthread_cond_wait(&s->cv, &s->mu);
  pthread_mutex_unlock(&s->mu);
}

static void restart(streamEnd* s) {
  s->done = 0;
  s->errId[0] = '\0';
  s->handlesOk = 0;
}

typedef struct {
  streamEnd end;
  int rows;           /* items seen */
  char keys[8][32];   /* the first keys scanned */
  char values[8][32]; /* and their values */
} scanState;

static scanState scan = {.end = STREAM_END_INIT};

static void onKeyValue(y42_tidestore_Handle h, y42_tidestore_KeyValue kv) {
  (void)h;
  char* v = yomStringValue(kv.value);
  pthread_mutex_lock(&scan.end.mu);
  if (scan.rows < 8) {
    snprintf(scan.keys[scan.rows], sizeof scan.keys[0], "%s", kv.key.p);
    snprintf(scan.values[scan.rows], sizeof scan.values[0], "%s", v ? v : "?");
  }
  ++scan.rows;
  pthread_mutex_unlock(&scan.end.mu);
  free(v);
  y42_tidestore_FreeKeyValue(&kv);
}

static void onDone(y42_tidestore_Handle hKv, y42_tidestore_Handle hDone, y42_tidestore_YError e) {
  endStream(&scan.end, hKv == 11 && hDone == 12, e);
}

/* Scans the whole collection; the rows land in scan. */
static void scanAll(const char* step) {
  pthread_mutex_lock(&scan.end.mu);
  restart(&scan.end);
  scan.rows = 0;
  pthread_mutex_unlock(&scan.end.mu);
  y42_tidestore_CollectionScanCallbacks cbs = {11, 12, onKeyValue, onDone};
  y42_tidestore_Bytes all = {NULL, 0};
  y42_tidestore_YError err = {0};
  y42_tidestore_CollectionScan(coll(), noBatch(), all, all, cbs, &err);
  if (!noError(&err, step)) return;
  waitForEnd(&scan.end);
}

typedef struct {
  streamEnd end; /* a watch ends only with an error */
  int changes;
  char row[32];
  y42_tidestore_ChangeType type;
  char value[32];
  int continued;
  int hasMarker;
} watchState;

static watchState watch = {.end = STREAM_END_INIT};

static void onChange(y42_tidestore_Handle h, y42_tidestore_WatchChange c) {
  (void)h;
  char* v = c.changeType == 0 ? yomStringValue(c.value) : NULL;
  pthread_mutex_lock(&watch.end.mu);
  ++watch.changes;
  snprintf(watch.row, sizeof watch.row, "%s", c.row.p);
  watch.type = c.changeType;
  snprintf(watch.value, sizeof watch.value, "%s", v ? v : "");
  watch.continued = c.continued;
  watch.hasMarker = c.resumeMarker.n > 0;
  pthread_cond_broadcast(&watch.end.cv);
  pthread_mutex_unlock(&watch.end.mu);
  free(v);
  y42_tidestore_FreeWatchChange(&c);
}

static void onError(y42_tidestore_Handle hChange, y42_tidestore_Handle hError,
                    y42_tidestore_YError e) {
  endStream(&watch.end, hChange == 21 && hError == 22, e);
}

/* ---- The steps. ---- */

static void setUp(void) {
  y42_tidestore_YError err = {0};
  y42_tidestore_AppBlessingFromContext(&appBlessing, &err);
  y42_tidestore_UserBlessingFromContext(&userBlessing, &err);
  check(err.id.p == NULL && appBlessing.n > 0 && userBlessing.n > 0, "blessings: app %s, user %s",
        appBlessing.p, userBlessing.p);

  /* The service admits the library's own principal; the database and the
   * collection get the same permissions. */
  y42_tidestore_Permissions sp = {{NULL, 0}};
  y42_tidestore_String version = {NULL, 0};
  y42_tidestore_ServiceGetPermissions(&sp, &version, &err);
  if (noError(&err, "read the service's permissions")) {
    ownPerms = mustAlloc((size_t)sp.json.n + 1);
    memcpy(ownPerms, sp.json.p, (size_t)sp.json.n);
    ownPerms[sp.json.n] = '\0';
  } else {
    ownPerms = strdup("");
  }
  y42_tidestore_FreePermissions(&sp);
  y42_tidestore_FreeString(&version);

  /* The query names a collection by its name alone: one of the user
   * blessing. */
  dbName = encodeId(appBlessing.p, "demo");
  y42_tidestore_String collId = encodeId(userBlessing.p, "users");
  collName = join(&dbName, collId.p, 0);
  y42_tidestore_FreeString(&collId);
}

static void databaseAndCollection(void) {
  y42_tidestore_YError err = {0};
  y42_tidestore_Bool exists = 9;
  y42_tidestore_DbExists(db(), &exists, &err);
  if (noError(&err, "database exists?")) check(exists == 0, "database absent at first");

  y42_tidestore_DbCreate(db(), perms(ownPerms), &err);
  succeeded(&err, "create database demo");
  y42_tidestore_DbExists(db(), &exists, &err);
  if (noError(&err, "database exists?")) check(exists == 1, "database present after create");
  y42_tidestore_DbCreate(db(), perms(ownPerms), &err);
  failedWith(&err, ID_EXIST, "create database demo again fails");

  y42_tidestore_CollectionCreate(coll(), noBatch(), perms(ownPerms), &err);
  succeeded(&err, "create collection users");
  y42_tidestore_Ids ids = {NULL, 0};
  y42_tidestore_DbListCollections(db(), noBatch(), &ids, &err);
  if (noError(&err, "list collections")) {
    check(ids.n == 1 && strcmp(ids.p[0].name.p, "users") == 0 &&
              strcmp(ids.p[0].blessing.p, userBlessing.p) == 0,
          "collections: %d, the first %s", ids.n, ids.n > 0 ? ids.p[0].name.p : "none");
  }
  y42_tidestore_FreeIds(&ids);
}

static void rows(void) {
  putRow("alice", "a1", NULL);
  putRow("bob", "b1", NULL);
  putRow("carol", "c1", NULL);
  putRow("alice", "a2", NULL);
  expectRow("alice", "a2", NULL);
  expectRow("zed", NULL, NULL);

  y42_tidestore_YError err = {0};
  y42_tidestore_Bool exists = 9;
  y42_tidestore_RowExists(row("bob"), noBatch(), &exists, &err);
  if (noError(&err, "row bob exists?")) check(exists == 1, "row bob present");

  /* A value that is not one encoded value is refused, and nothing written. */
  y42_tidestore_RowPut(row("bad"), noBatch(), bytesN("\x81", 1), &err);
  check(err.id.p != NULL, "put a cut value fails: %s", err.id.p ? err.id.p : "no error");
  y42_tidestore_FreeYError(&err);
  expectRow("bad", NULL, NULL);

  scanAll("scan the collection");
  pthread_mutex_lock(&scan.end.mu);
  check(scan.rows == 3 && strcmp(scan.keys[0], "alice") == 0 && strcmp(scan.values[0], "a2") == 0 &&
            strcmp(scan.keys[1], "bob") == 0 && strcmp(scan.keys[2], "carol") == 0 &&
            scan.end.errId[0] == '\0' && scan.end.handlesOk,
        "scan: %d rows in key order (%s=%s %s %s), then done%s%s", scan.rows, scan.keys[0],
        scan.values[0], scan.keys[1], scan.keys[2], scan.end.errId[0] ? " with " : "",
        scan.end.errId);
  pthread_mutex_unlock(&scan.end.mu);

  y42_tidestore_RowDelete(row("bob"), noBatch(), &err);
  succeeded(&err, "delete bob");
  expectRow("bob", NULL, NULL);
  scanAll("scan again");
  pthread_mutex_lock(&scan.end.mu);
  check(scan.rows == 2 && strcmp(scan.keys[0], "alice") == 0 && strcmp(scan.keys[1], "carol") == 0,
        "scan: %d rows (alice carol)", scan.rows);
  pthread_mutex_unlock(&scan.end.mu);
}

typedef struct {
  streamEnd end;
  int headers;          /* header callbacks */
  int columns;          /* columns of the header */
  char names[2][16];    /* the first two column names */
  int rows;             /* row callbacks */
  char cells[4][2][32]; /* the first rows' first two columns */
} execState;

static execState exec = {.end = STREAM_END_INIT};

static void onExecHeader(y42_tidestore_Handle h, y42_tidestore_Strings header) {
  (void)h;
  pthread_mutex_lock(&exec.end.mu);
  ++exec.headers;
  exec.columns = header.n;
  for (int i = 0; i < header.n && i < 2; ++i) {
    snprintf(exec.names[i], sizeof exec.names[0], "%s", header.p[i].p);
  }
  pthread_mutex_unlock(&exec.end.mu);
  y42_tidestore_FreeStrings(&header);
}

static void onExecRow(y42_tidestore_Handle h, y42_tidestore_BytesList row) {
  (void)h;
  pthread_mutex_lock(&exec.end.mu);
  for (int i = 0; exec.rows < 4 && i < row.n && i < 2; ++i) {
    char* v = yomStringValue(row.p[i]);
    snprintf(exec.cells[exec.rows][i], sizeof exec.cells[0][0], "%s", v ? v : "?");
    free(v);
  }
  ++exec.rows;
  pthread_mutex_unlock(&exec.end.mu);
  y42_tidestore_FreeBytesList(&row);
}

static void onExecDone(y42_tidestore_Handle hResult, y42_tidestore_Handle hDone,
                       y42_tidestore_YError e) {
  endStream(&exec.end, hResult == 31 && hDone == 32, e);
}

/* Runs the query with one string parameter (none when param is NULL) and
 * waits for its end; the results land in exec. */
static int runQuery(const char* text, const char* param) {
  pthread_mutex_lock(&exec.end.mu);
  restart(&exec.end);
  exec.headers = exec.columns = exec.rows = 0;
  pthread_mutex_unlock(&exec.end.mu);
  y42_tidestore_BytesList params = {NULL, 0};
  if (param != NULL) {
    params.p = mustAlloc(sizeof(y42_tidestore_Bytes));
    params.p[0] = yomString(param);
    params.n = 1;
  }
  y42_tidestore_DbExecCallbacks cbs = {31, 32, onExecHeader, onExecRow, onExecDone};
  y42_tidestore_YError err = {0};
  y42_tidestore_DbExec(db(), noBatch(), str(text), params, cbs, &err);
  if (!noError(&err, text)) return 0;
  waitForEnd(&exec.end);
  return 1;
}

static void query(void) {
  /* The collection holds alice = a2 and carol = c1. */
  const char* q = "select k, v from users where k > ?";
  if (runQuery(q, "b")) {
    pthread_mutex_lock(&exec.end.mu);
    check(exec.headers == 1 && exec.columns == 2 && strcmp(exec.names[0], "k") == 0 &&
              strcmp(exec.names[1], "v") == 0 && exec.rows == 1 &&
              strcmp(exec.cells[0][0], "carol") == 0 && strcmp(exec.cells[0][1], "c1") == 0 &&
              exec.end.errId[0] == '\0' && exec.end.handlesOk,
          "query \"%s\" with ? = \"b\": columns %s %s, %d row (%s %s)%s%s", q, exec.names[0],
          exec.names[1], exec.rows, exec.cells[0][0], exec.cells[0][1],
          exec.end.errId[0] ? ", ended with " : "", exec.end.errId);
    pthread_mutex_unlock(&exec.end.mu);
  }
  if (runQuery("select k from nosuch", NULL)) {
    pthread_mutex_lock(&exec.end.mu);
    check(exec.end.errId[0] != '\0' && exec.rows == 0, "query of a missing collection fails: %s",
          exec.end.errId[0] ? exec.end.errId : "no error");
    pthread_mutex_unlock(&exec.end.mu);
  }
}

static void batches(void) {
  y42_tidestore_YError err = {0};
  y42_tidestore_BatchOptions rw = {noBatch(), false};
  y42_tidestore_String batch = {NULL, 0};
  y42_tidestore_DbBeginBatch(db(), rw, &batch, &err);
  if (succeeded(&err, "begin a batch")) {
    putRow("dave", "d1", &batch);
    y42_tidestore_RowDelete(row("carol"), strN(batch.p, (size_t)batch.n), &err);
    succeeded(&err, "delete carol in the batch");
    expectRow("dave", "d1", &batch);
    expectRow("dave", NULL, NULL); /* not seen outside before the commit */
    expectRow("carol", "c1", NULL);
    y42_tidestore_DbCommit(db(), strN(batch.p, (size_t)batch.n), &err);
    succeeded(&err, "commit the batch");
    expectRow("dave", "d1", NULL);
    expectRow("carol", NULL, NULL);
    y42_tidestore_DbCommit(db(), strN(batch.p, (size_t)batch.n), &err);
    failedWith(&err, ID_UNKNOWN_BATCH, "commit it again fails");
  }
  y42_tidestore_FreeString(&batch);

  y42_tidestore_BatchOptions rw2 = {noBatch(), false};
  y42_tidestore_DbBeginBatch(db(), rw2, &batch, &err);
  if (succeeded(&err, "begin another batch")) {
    putRow("erin", "e1", &batch);
    y42_tidestore_DbAbort(db(), strN(batch.p, (size_t)batch.n), &err);
    succeeded(&err, "abort it");
    expectRow("erin", NULL, NULL);
  }
  y42_tidestore_FreeString(&batch);

  y42_tidestore_BatchOptions ro = {str("a snapshot"), true};
  y42_tidestore_DbBeginBatch(db(), ro, &batch, &err);
  if (succeeded(&err, "begin a read-only batch")) {
    y42_tidestore_DbCommit(db(), strN(batch.p, (size_t)batch.n), &err);
    failedWith(&err, ID_READ_ONLY_BATCH, "commit of a read-only batch fails");
    y42_tidestore_DbAbort(db(), strN(batch.p, (size_t)batch.n), &err);
    succeeded(&err, "abort the read-only batch");
  }
  y42_tidestore_FreeString(&batch);
}

static void watchAChange(void) {
  y42_tidestore_YError err = {0};
  /* From the present position, as a marker. */
  y42_tidestore_Bytes marker = {NULL, 0};
  y42_tidestore_DbGetResumeMarker(db(), noBatch(), &marker, &err);
  if (!noError(&err, "read the resume marker")) return;
  y42_tidestore_CollectionRowPatterns pats = {mustAlloc(sizeof(y42_tidestore_CollectionRowPattern)),
                                              1};
  pats.p[0].collectionBlessing = strN(userBlessing.p, (size_t)userBlessing.n);
  pats.p[0].collectionName = str("users");
  pats.p[0].rowKey = str("%");
  y42_tidestore_DbWatchPatternsCallbacks cbs = {21, 22, onChange, onError};
  y42_tidestore_String from = {(char*)marker.p, marker.n}; /* consumed by the call */
  y42_tidestore_DbWatchPatterns(db(), from, pats, cbs, &err);
  if (!succeeded(&err, "watch the collection")) return;

  putRow("frank", "f1", NULL);
  pthread_mutex_lock(&watch.end.mu);
  while (watch.changes == 0 && !watch.end.done) pthread_cond_wait(&watch.end.cv, &watch.end.mu);
  check(watch.changes == 1 && strcmp(watch.row, "frank") == 0 && watch.type == 0 &&
            strcmp(watch.value, "f1") == 0 && !watch.continued && watch.hasMarker,
        "watch: %s %s = %s arrived%s", watch.type == 0 ? "put" : "delete", watch.row, watch.value,
        watch.end.done ? " (the watch ended)" : "");
  pthread_mutex_unlock(&watch.end.mu);

  y42_tidestore_RowDelete(row("frank"), noBatch(), &err);
  succeeded(&err, "delete frank");
  pthread_mutex_lock(&watch.end.mu);
  while (watch.changes < 2 && !watch.end.done) pthread_cond_wait(&watch.end.cv, &watch.end.mu);
  check(watch.changes == 2 && strcmp(watch.row, "frank") == 0 && watch.type == 1 &&
            watch.value[0] == '\0',
        "watch: %s %s arrived", watch.type == 1 ? "delete" : "put", watch.row);
  pthread_mutex_unlock(&watch.end.mu);
}

/* The row another process reads; its object name below the server. */
static void serve(void) {
  putRow("greeting", "hello from the C host", NULL);
  y42_tidestore_String name = row("greeting");
  printf("SERVING %s\n", name.p);
  y42_tidestore_FreeString(&name);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
}

static void tearDown(void) {
  y42_tidestore_FreeString(&appBlessing);
  y42_tidestore_FreeString(&userBlessing);
  y42_tidestore_FreeString(&dbName);
  y42_tidestore_FreeString(&collName);
  free(ownPerms);
}

int main(int argc, char** argv) {
  int serving = argc == 2 && strcmp(argv[1], "--serve") == 0;
  if (argc > 2 || (argc == 2 && !serving)) {
    fprintf(stderr, "usage: %s [--serve]\n", argv[0]);
    return 2;
  }
  /* Lines reach a pipe as they are printed. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  y42_tidestore_Init();
  check(1, "store started");
  setUp();
  databaseAndCollection();
  rows();
  query();
  batches();
  watchAChange();
  if (failures == 0 && serving) serve();
  tearDown();
  if (failures == 0) {
    printf("all %d checks passed\n", checks);
    return 0;
  }
  printf("%d of %d checks failed\n", failures, checks);
  return 1;
}
