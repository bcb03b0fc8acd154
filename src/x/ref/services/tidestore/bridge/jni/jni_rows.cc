// The natives of collections, rows, batches, scans, queries and watches, and the
// streams' callbacks into Java from their threads.
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "x/ref/services/tidestore/bridge/jni/jni.h"
#include "x/ref/services/tidestore/bridge/jni/jni_forward.h"
#include "x/ref/services/tidestore/bridge/jni/jni_internal.h"
#include "x/ref/services/tidestore/tidestorelib/convert.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::bridge::jni {

namespace lib = ::x::ref::services::tidestore::tidestorelib;

namespace {

// A Java byte array as a malloc'd C record (null: empty).
y42_tidestore_Bytes JBytesToY42Bytes(JNIEnv* env, jbyteArray b) {
  // A null array returns this zeroed record, p null and n 0, so a caller can pass p to free
  // without a check.
  y42_tidestore_Bytes out{};
  if (b == nullptr) return out;
  jsize n = env->GetArrayLength(b);
  out.p = static_cast<uint8_t*>(lib::CAlloc(static_cast<size_t>(n)));
  out.n = n;
  // The bytes are copied into the record's own memory, so nothing has to be released back to the
  // virtual machine and the Java array may change or be collected afterwards.
  env->GetByteArrayRegion(b, 0, n, reinterpret_cast<jbyte*>(out.p));
  return out;
}

// Copies b into a new Java array and leaves b for the caller to free. An empty record gives a
// zero-length array, so a null result means the array could not be made and an exception is
// pending; callers take null as the sign to stop.
jbyteArray Y42BytesToJBytes(JNIEnv* env, const y42_tidestore_Bytes& b) {
  jbyteArray out = env->NewByteArray(b.n);
  if (out == nullptr) return nullptr;
  if (b.n > 0) env->SetByteArrayRegion(out, 0, b.n, reinterpret_cast<const jbyte*>(b.p));
  return out;
}

// The streams whose Java callbacks are still due, by handle. The final
// callback takes its entry out.
std::mutex streamsMu;
// The references must be global because callbacks arrive on other threads and after the starting
// native has returned, when a local reference is no longer valid. Taking an entry out passes the
// duty to delete its reference to the taker.
std::map<y42_tidestore_Handle, jobject> streams;  // guarded by streamsMu; global refs
// Handles count up from 0, so 0 is a valid handle; a stream that is gone shows as a null object
// from findStream, not as a special number.
y42_tidestore_Handle nextStream = 0;              // guarded by streamsMu

// A new handle for the Java callbacks object cb (a global reference).
y42_tidestore_Handle addStream(jobject cb) {
  std::lock_guard<std::mutex> l(streamsMu);
  // The number is read and raised under the lock, so two streams started at once get different
  // handles, for example 0 and 1.
  y42_tidestore_Handle h = nextStream++;
  streams[h] = cb;
  return h;
}

// The callbacks of h; with take, h's entry is removed (the final callback).
jobject findStream(y42_tidestore_Handle h, bool take) {
  // The lock covers the lookup alone. The Java call is made after it is released, so a callback
  // may itself start a stream, which locks streamsMu again in addStream.
  std::lock_guard<std::mutex> l(streamsMu);
  auto it = streams.find(h);
  if (it == streams.end()) return nullptr;
  jobject cb = it->second;
  // Removing the entry under the same lock as the lookup lets just one caller take it; a later
  // lookup of h gets null.
  if (take) streams.erase(it);
  return cb;
}

// Detaches a stream thread that this layer attached, when the thread ends.
struct Detacher {
  // Stays null until threadEnv has attached the thread, so the destructor detaches only where this
  // layer did the attaching.
  JavaVM* jvm = nullptr;
  ~Detacher() {
    if (jvm != nullptr) jvm->DetachCurrentThread();
  }
};

// The calling thread's environment, attaching the thread (as a daemon, so
// that it never holds the virtual machine open) when it is not attached.
JNIEnv* threadEnv() {
  JavaVM* jvm = VM();
  if (jvm == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  // A thread already attached, be it a Java thread or one attached here on an earlier callback,
  // returns at this point with its attachment unchanged.
  if (GetEnv(jvm, &env, kJNIVersion) == JNI_OK) return env;
  JavaVMAttachArgs args{kJNIVersion, const_cast<char*>("tidestore-stream"), nullptr};
  if (jvm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    return nullptr;
  }
  // Constructed when the thread first gets here and destroyed when it exits, so one attachment
  // serves all its later callbacks. Detaching after each callback instead would mean a new attach
  // for each row.
  thread_local Detacher detacher;
  detacher.jvm = jvm;
  return env;
}

// A callback that threw: the exception is reported and cleared, so that
// the stream goes on and the next call into Java is legal.
void clearHostException(JNIEnv* env) {
  // Stream threads have no Java caller that could catch the exception, and most JNI functions must
  // not be called while one is pending.
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
}

// Runs on a stream's thread for one scanned pair: finds the Java object by handle, converts key
// and value, and calls its onKeyValue. The entry stays in the map, as more pairs or the final
// onDone will follow.
void onKeyValue(y42_tidestore_Handle h, y42_tidestore_KeyValue kv) {
  JNIEnv* env = threadEnv();
  jobject cb = findStream(h, false);
  // The frame is pushed last, so it exists exactly when the block that pops it runs. Without it,
  // local references would pile up on an attached thread, which does not return to Java between
  // callbacks.
  if (env != nullptr && cb != nullptr && env->PushLocalFrame(8) == 0) {
    jstring key = Y42SStringToJString(env, kv.key);
    // A null key means its conversion failed, possibly with an exception pending, so the value is
    // not tried. Checking value alone below therefore covers both.
    jbyteArray value = key == nullptr ? nullptr : Y42BytesToJBytes(env, kv.value);
    if (value != nullptr) {
      jvalue args[2];
      args[0].l = key;
      args[1].l = value;
      env->CallVoidMethodA(cb, ScanOnKeyValue(), args);
    }
    clearHostException(env);
    env->PopLocalFrame(nullptr);
  }
  // The callback owns kv. Freeing it outside the block covers the paths where no environment,
  // entry or frame was available.
  y42_tidestore_FreeKeyValue(&kv);
}

// The native of a call on one named object in a batch, without result.
void NameBatchCall(JNIEnv* env,
                   void (*fn)(y42_tidestore_String, y42_tidestore_String, y42_tidestore_YError*),
                   jstring name, jstring batch) {
  Guarded(env, [&] {
    y42_tidestore_YError err{};
    // The converted strings pass to fn and are not freed here; the C interface frees its inputs,
    // also when the call fails.
    fn(JStringToY42SString(env, name), JStringToY42SString(env, batch), &err);
    Raise(env, &err);
  });
}

// BadArg for a stream started without callbacks.
void RaiseNoCallbacks(JNIEnv* env, const char* function) {
  y42_tidestore_YError rec{};
  lib::FillError(y42::yerror::New(y42::yerror::ErrBadArg, nullptr,
                                  std::string(function) + ": callbacks must be given"),
                 &rec);
  // Raise also frees the record, so no cleanup follows.
  Raise(env, &rec);
}

// A stream refused at once makes no callback: its entry goes.
void DropIfRefused(JNIEnv* env, y42_tidestore_Handle h, const y42_tidestore_YError& err) {
  // A null id means no error: the stream has started, and its entry must stay until finish takes
  // it. This test reads err, so the function has to run before Raise, which frees the record.
  if (err.id.p == nullptr) return;
  jobject cb = findStream(h, true);
  if (cb != nullptr) env->DeleteGlobalRef(cb);
}

// The final callback of a stream: method(YError or null), then h is gone.
void finish(y42_tidestore_Handle h, jmethodID method, y42_tidestore_YError* err) {
  JNIEnv* env = threadEnv();
  // Taking the entry before the Java call means that h is already unknown while the final callback
  // runs.
  jobject cb = findStream(h, true);
  if (env != nullptr && cb != nullptr) {
    if (env->PushLocalFrame(8) == 0) {
      // A null argument tells Java that the stream ended without error.
      jobject jerr = err->id.p == nullptr ? nullptr : NewYError(env, *err);
      // NewYError may leave an exception pending, and the method call below is not allowed with
      // one.
      clearHostException(env);
      jvalue arg;
      arg.l = jerr;
      env->CallVoidMethodA(cb, method, &arg);
      clearHostException(env);
      env->PopLocalFrame(nullptr);
    }
    // Deleted only after the call, because cb is the object the method is called on.
    env->DeleteGlobalRef(cb);
  }
  y42_tidestore_FreeYError(err);
}

// Ends a scan. The second handle is ignored because Collection.Scan fills both handle slots with
// the same number.
void onDone(y42_tidestore_Handle h, y42_tidestore_Handle, y42_tidestore_YError err) {
  finish(h, ScanOnDone(), &err);
}

// Delivers one watch change. The fields are converted into the argument array of the WatchChange
// constructor, in its parameter order, and the new object goes to onChange; the entry stays for
// further changes.
void onChange(y42_tidestore_Handle h, y42_tidestore_WatchChange c) {
  JNIEnv* env = threadEnv();
  jobject cb = findStream(h, false);
  if (env != nullptr && cb != nullptr && env->PushLocalFrame(16) == 0) {
    jvalue args[8];
    args[0].l = Y42SStringToJString(env, c.collection.blessing);
    // Each conversion runs only if the one before it succeeded, so no JNI call follows a failed
    // one. The chain goes through 0, 1, 2, 4 and 5; slots 3, 6 and 7 are plain values that cannot
    // fail.
    args[1].l = args[0].l == nullptr ? nullptr : Y42SStringToJString(env, c.collection.name);
    args[2].l = args[1].l == nullptr ? nullptr : Y42SStringToJString(env, c.row);
    args[3].i = static_cast<jint>(c.changeType);
    args[4].l = args[2].l == nullptr ? nullptr : Y42BytesToJBytes(env, c.value);
    // The marker arrives in a string record but is bytes, not text, so it is viewed as a byte
    // record and copied unchanged instead of going through the string conversion.
    args[5].l = args[4].l == nullptr
                    ? nullptr
                    : Y42BytesToJBytes(
                          env, y42_tidestore_Bytes{reinterpret_cast<uint8_t*>(c.resumeMarker.p),
                                                   c.resumeMarker.n});
    args[6].z = c.fromSync ? JNI_TRUE : JNI_FALSE;
    args[7].z = c.continued ? JNI_TRUE : JNI_FALSE;
    // Slot 5 ends the chain, so a value here proves that the other object arguments were made too.
    if (args[5].l != nullptr) {
      jobject change = env->NewObjectA(WatchChangeClass(), WatchChangeInit(), args);
      if (change != nullptr) {
        jvalue arg;
        arg.l = change;
        env->CallVoidMethodA(cb, WatchOnChange(), &arg);
      }
    }
    clearHostException(env);
    env->PopLocalFrame(nullptr);
  }
  y42_tidestore_FreeWatchChange(&c);
}

// Ends a watch: the entry is removed and the Java object gets the error, or null when the record
// holds none.
void onError(y42_tidestore_Handle h, y42_tidestore_Handle, y42_tidestore_YError err) {
  finish(h, WatchOnError(), &err);
}

// Delivers the column names of a query as one String array. The entry stays, since rows and the
// final onExecDone still need it.
void onExecHeader(y42_tidestore_Handle h, y42_tidestore_Strings header) {
  JNIEnv* env = threadEnv();
  jobject cb = findStream(h, false);
  if (env != nullptr && cb != nullptr && env->PushLocalFrame(8) == 0) {
    jobjectArray names = env->NewObjectArray(header.n, StringClass(), nullptr);
    for (int i = 0; names != nullptr && i < header.n; ++i) {
      jstring name = Y42SStringToJString(env, header.p[i]);
      env->SetObjectArrayElement(names, i, name);
      // The array now holds the string, so the local reference can go. The frame asks for room for
      // 8 references, while a header may have more columns than that.
      env->DeleteLocalRef(name);
    }
    if (names != nullptr) {
      jvalue arg;
      arg.l = names;
      env->CallVoidMethodA(cb, ExecOnHeader(), &arg);
    }
    clearHostException(env);
    env->PopLocalFrame(nullptr);
  }
  y42_tidestore_FreeStrings(&header);
}

// Delivers one result row as an array of byte arrays, one for each column. An empty cell arrives
// as a zero-length array, not as null.
void onExecRow(y42_tidestore_Handle h, y42_tidestore_BytesList row) {
  JNIEnv* env = threadEnv();
  jobject cb = findStream(h, false);
  if (env != nullptr && cb != nullptr && env->PushLocalFrame(8) == 0) {
    jobjectArray values = env->NewObjectArray(row.n, ByteArrayClass(), nullptr);
    bool ok = values != nullptr;
    for (int i = 0; ok && i < row.n; ++i) {
      jbyteArray v = Y42BytesToJBytes(env, row.p[i]);
      // The first cell that cannot be made ends the loop with its exception pending, and ok then
      // keeps a partly filled row from reaching Java.
      ok = v != nullptr;
      if (ok) {
        env->SetObjectArrayElement(values, i, v);
        // Dropped in each round so that a row of many columns does not outgrow the frame of 8.
        env->DeleteLocalRef(v);
      }
    }
    if (ok) {
      jvalue arg;
      arg.l = values;
      env->CallVoidMethodA(cb, ExecOnRow(), &arg);
    }
    clearHostException(env);
    env->PopLocalFrame(nullptr);
  }
  y42_tidestore_FreeBytesList(&row);
}

// Ends a query: removes the entry and calls the Java onDone with the error or null.
void onExecDone(y42_tidestore_Handle h, y42_tidestore_Handle, y42_tidestore_YError err) {
  finish(h, ExecOnDone(), &err);
}

// A Java array of byte arrays as a malloc'd C record (null: empty; a null
// element: an empty byte list). Leaves a Java exception pending, with
// nothing allocated, when the array cannot be read.
y42_tidestore_BytesList JBytesListToY42(JNIEnv* env, jobjectArray a) {
  y42_tidestore_BytesList out{};
  if (a == nullptr) return out;
  jsize n = env->GetArrayLength(a);
  out.p = static_cast<y42_tidestore_Bytes*>(
      lib::CAlloc(sizeof(y42_tidestore_Bytes) * static_cast<size_t>(n)));
  for (jsize i = 0; i < n; ++i) {
    auto b = static_cast<jbyteArray>(env->GetObjectArrayElement(a, i));
    if (Pending(env)) {
      y42_tidestore_FreeBytesList(&out);
      return out;
    }
    out.p[i] = JBytesToY42Bytes(env, b);
    // The count grows only after an element is filled, so the cleanup above frees just what
    // exists: if reading index 2 of 5 fails, n is 2 and elements 0 and 1 are freed.
    out.n = i + 1;
    // The native's local references last until it returns, so a long array would otherwise keep
    // one for each element.
    if (b != nullptr) env->DeleteLocalRef(b);
  }
  return out;
}

}  // namespace

}  // namespace x::ref::services::tidestore::bridge::jni

namespace jni = ::x::ref::services::tidestore::bridge::jni;
namespace lib = ::x::ref::services::tidestore::tidestorelib;

extern "C" {

JNIEXPORT void JNICALL Java_yj_tidestore_internal_Collection_Create(JNIEnv* env, jclass,
                                                                    jstring name, jstring batch,
                                                                    jobject perms) {
  jni::Guarded(env, [&] {
    bool failed = false;
    y42_tidestore_Permissions cPerms = jni::PermsOf(env, perms, &failed);
    // The toString exception is already pending and becomes the native's result. Returning before
    // the strings are converted leaves nothing to free.
    if (failed) return;
    y42_tidestore_YError err{};
    y42_tidestore_CollectionCreate(jni::JStringToY42SString(env, name),
                                   jni::JStringToY42SString(env, batch), cPerms, &err);
    jni::Raise(env, &err);
  });
}

JNIEXPORT void JNICALL Java_yj_tidestore_internal_Row_Put(JNIEnv* env, jclass, jstring name,
                                                          jstring batch, jbyteArray value) {
  jni::Guarded(env, [&] {
    y42_tidestore_YError err{};
    y42_tidestore_RowPut(jni::JStringToY42SString(env, name), jni::JStringToY42SString(env, batch),
                         jni::JBytesToY42Bytes(env, value), &err);
    jni::Raise(env, &err);
  });
}

JNIEXPORT jbyteArray JNICALL Java_yj_tidestore_internal_Row_Get(JNIEnv* env, jclass, jstring name,
                                                                jstring batch) {
  // The return type is spelled out because the lambda returns both nullptr and a jbyteArray, which
  // would not deduce to one type. Guarded also uses it to build the null it returns after a C++
  // exception.
  return jni::Guarded(env, [&]() -> jbyteArray {
    y42_tidestore_Bytes value{};
    y42_tidestore_YError err{};
    y42_tidestore_RowGet(jni::JStringToY42SString(env, name), jni::JStringToY42SString(env, batch),
                         &value, &err);
    if (jni::Raise(env, &err)) return nullptr;
    jbyteArray out = jni::Y42BytesToJBytes(env, value);
    // The Java array is a copy, so the record is freed whether or not the array could be made.
    y42_tidestore_FreeBytes(&value);
    return out;
  });
}

JNIEXPORT void JNICALL Java_yj_tidestore_internal_Row_Delete(JNIEnv* env, jclass, jstring name,
                                                             jstring batch) {
  jni::NameBatchCall(env, y42_tidestore_RowDelete, name, batch);
}

JNIEXPORT jstring JNICALL Java_yj_tidestore_internal_Database_BeginBatch(JNIEnv* env, jclass,
                                                                         jstring name,
                                                                         jboolean readOnly) {
  return jni::Guarded(env, [&]() -> jstring {
    y42_tidestore_String handle{};
    y42_tidestore_YError err{};
    y42_tidestore_BatchOptions opts{};
    // The other options keep the zero values given above.
    opts.readOnly = readOnly == JNI_TRUE;
    y42_tidestore_DbBeginBatch(jni::JStringToY42SString(env, name), opts, &handle, &err);
    if (jni::Raise(env, &err)) return nullptr;
    jstring out = jni::Y42SStringToJString(env, handle);
    // The batch handle goes to Java as a string, and later calls pass it back as their batch
    // argument; the C copy is no longer needed.
    y42_tidestore_FreeString(&handle);
    return out;
  });
}

JNIEXPORT void JNICALL Java_yj_tidestore_internal_Database_Commit(JNIEnv* env, jclass, jstring name,
                                                                  jstring batch) {
  jni::NameBatchCall(env, y42_tidestore_DbCommit, name, batch);
}

JNIEXPORT void JNICALL Java_yj_tidestore_internal_Database_Abort(JNIEnv* env, jclass, jstring name,
                                                                 jstring batch) {
  jni::NameBatchCall(env, y42_tidestore_DbAbort, name, batch);
}

JNIEXPORT void JNICALL Java_yj_tidestore_internal_Collection_Scan(JNIEnv* env, jclass, jstring name,
                                                                  jstring batch, jbyteArray start,
                                                                  jbyteArray limit,
                                                                  jobject callbacks) {
  jni::Guarded(env, [&] {
    y42_tidestore_String cName = jni::JStringToY42SString(env, name);
    y42_tidestore_String cBatch = jni::JStringToY42SString(env, batch);
    y42_tidestore_Bytes cStart = jni::JBytesToY42Bytes(env, start);
    y42_tidestore_Bytes cLimit = jni::JBytesToY42Bytes(env, limit);
    // The check comes before addStream, so a scan without callbacks leaves no entry behind.
    if (callbacks == nullptr) {
      // No one to call back: the inputs are still the library's to free.
      free(cName.p);
      free(cBatch.p);
      free(cStart.p);
      free(cLimit.p);
      jni::RaiseNoCallbacks(env, "Collection.Scan");
      return;
    }
    // The entry must exist before the scan starts, because a stream thread may call back before
    // CollectionScan has returned.
    y42_tidestore_Handle h = jni::addStream(env->NewGlobalRef(callbacks));
    // One Java object receives both the pairs and the end, so both handle slots carry h.
    y42_tidestore_CollectionScanCallbacks cbs{h, h, jni::onKeyValue, jni::onDone};
    y42_tidestore_YError err{};
    y42_tidestore_CollectionScan(cName, cBatch, cStart, cLimit, cbs, &err);
    jni::DropIfRefused(env, h, err);
    jni::Raise(env, &err);
  });
}

JNIEXPORT void JNICALL Java_yj_tidestore_internal_Database_Exec(JNIEnv* env, jclass, jstring name,
                                                                jstring batch, jstring query,
                                                                jobjectArray params,
                                                                jobject callbacks) {
  jni::Guarded(env, [&] {
    y42_tidestore_String cName = jni::JStringToY42SString(env, name);
    y42_tidestore_String cBatch = jni::JStringToY42SString(env, batch);
    y42_tidestore_String cQuery = jni::JStringToY42SString(env, query);
    y42_tidestore_BytesList cParams = jni::JBytesListToY42(env, params);
    // A pending exception here can come from reading params. It stops the query before a stream is
    // registered.
    if (callbacks == nullptr || jni::Pending(env)) {
      // No one to call back: the inputs are still the library's to free.
      free(cName.p);
      free(cBatch.p);
      free(cQuery.p);
      y42_tidestore_FreeBytesList(&cParams);
      // An exception that is already pending is kept, and the missing callbacks are reported only
      // when there is none.
      if (!jni::Pending(env)) jni::RaiseNoCallbacks(env, "Database.Exec");
      return;
    }
    y42_tidestore_Handle h = jni::addStream(env->NewGlobalRef(callbacks));
    y42_tidestore_DbExecCallbacks cbs{h, h, jni::onExecHeader, jni::onExecRow, jni::onExecDone};
    y42_tidestore_YError err{};
    y42_tidestore_DbExec(cName, cBatch, cQuery, cParams, cbs, &err);
    // Must come before Raise, which frees err and with it the id tested here.
    jni::DropIfRefused(env, h, err);
    jni::Raise(env, &err);
  });
}

JNIEXPORT jbyteArray JNICALL Java_yj_tidestore_internal_Database_GetResumeMarker(JNIEnv* env,
                                                                                 jclass,
                                                                                 jstring name,
                                                                                 jstring batch) {
  return jni::Guarded(env, [&]() -> jbyteArray {
    y42_tidestore_Bytes marker{};
    y42_tidestore_YError err{};
    y42_tidestore_DbGetResumeMarker(jni::JStringToY42SString(env, name),
                                    jni::JStringToY42SString(env, batch), &marker, &err);
    if (jni::Raise(env, &err)) return nullptr;
    jbyteArray out = jni::Y42BytesToJBytes(env, marker);
    y42_tidestore_FreeBytes(&marker);
    return out;
  });
}

JNIEXPORT void JNICALL Java_yj_tidestore_internal_Database_WatchPatterns(JNIEnv* env, jclass,
                                                                         jstring name,
                                                                         jbyteArray resumeMarker,
                                                                         jobjectArray patterns,
                                                                         jobject callbacks) {
  jni::Guarded(env, [&] {
    y42_tidestore_String cName = jni::JStringToY42SString(env, name);
    // Markers are bytes (not text): they cross as byte arrays.
    y42_tidestore_Bytes markerBytes = jni::JBytesToY42Bytes(env, resumeMarker);
    // Shares the memory of markerBytes instead of copying it, so freeing cMarker.p below releases
    // both.
    y42_tidestore_String cMarker{reinterpret_cast<char*>(markerBytes.p), markerBytes.n};
    // Each pattern is {collection blessing, collection name, row key}.
    y42_tidestore_CollectionRowPatterns cPatterns{};
    // A null array counts as no patterns and is not treated as a bad one.
    jsize n = patterns == nullptr ? 0 : env->GetArrayLength(patterns);
    cPatterns.p = static_cast<y42_tidestore_CollectionRowPattern*>(
        lib::CAlloc(sizeof(y42_tidestore_CollectionRowPattern) * static_cast<size_t>(n)));
    cPatterns.n = 0;
    bool bad = false;
    for (jsize i = 0; i < n && !bad; i++) {
      auto p = static_cast<jobjectArray>(env->GetObjectArrayElement(patterns, i));
      // A null pattern or one without exactly three elements stops the loop; bad is then reported
      // once the inputs are freed.
      if (p == nullptr || env->GetArrayLength(p) != 3) {
        bad = true;
        break;
      }
      jstring parts[3];
      for (jsize j = 0; j < 3; j++)
        parts[j] = static_cast<jstring>(env->GetObjectArrayElement(p, j));
      cPatterns.p[i] = {jni::JStringToY42SString(env, parts[0]),
                        jni::JStringToY42SString(env, parts[1]),
                        jni::JStringToY42SString(env, parts[2])};
      // Counts finished patterns only. If the pattern at index 1 has two strings, n is 1 and the
      // cleanup frees the three strings of pattern 0 and then the array.
      cPatterns.n++;
      for (jstring part : parts) {
        // Up to four local references arise in each round, three parts and the pattern, so they
        // are dropped before the next.
        if (part != nullptr) env->DeleteLocalRef(part);
      }
      env->DeleteLocalRef(p);
    }
    if (bad || callbacks == nullptr || jni::Pending(env)) {
      free(cName.p);
      free(cMarker.p);
      for (int i = 0; i < cPatterns.n; i++) {
        free(cPatterns.p[i].collectionBlessing.p);
        free(cPatterns.p[i].collectionName.p);
        free(cPatterns.p[i].rowKey.p);
      }
      free(cPatterns.p);
      // One error is raised, in this order: an exception already pending, then a malformed
      // pattern, then missing callbacks.
      if (jni::Pending(env)) return;
      if (bad) {
        y42_tidestore_YError rec{};
        lib::FillError(y42::yerror::New(y42::yerror::ErrBadArg, nullptr,
                                        "Database.WatchPatterns: a pattern is three strings"),
                       &rec);
        jni::Raise(env, &rec);
        return;
      }
      jni::RaiseNoCallbacks(env, "Database.WatchPatterns");
      return;
    }
    // From here on the inputs belong to DbWatchPatterns, and the entry to the stream until onError
    // or a refusal takes it out.
    y42_tidestore_Handle h = jni::addStream(env->NewGlobalRef(callbacks));
    y42_tidestore_DbWatchPatternsCallbacks cbs{h, h, jni::onChange, jni::onError};
    y42_tidestore_YError err{};
    y42_tidestore_DbWatchPatterns(cName, cMarker, cPatterns, cbs, &err);
    jni::DropIfRefused(env, h, err);
    jni::Raise(env, &err);
  });
}

}  // extern "C"
