// The natives of collections, rows, batches and scans, and the scan's
// callbacks into Java from the stream's thread.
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
  y42_tidestore_Bytes out{};
  if (b == nullptr) return out;
  jsize n = env->GetArrayLength(b);
  out.p = static_cast<uint8_t*>(lib::CAlloc(static_cast<size_t>(n)));
  out.n = n;
  env->GetByteArrayRegion(b, 0, n, reinterpret_cast<jbyte*>(out.p));
  return out;
}

jbyteArray Y42BytesToJBytes(JNIEnv* env, const y42_tidestore_Bytes& b) {
  jbyteArray out = env->NewByteArray(b.n);
  if (out == nullptr) return nullptr;
  if (b.n > 0) env->SetByteArrayRegion(out, 0, b.n, reinterpret_cast<const jbyte*>(b.p));
  return out;
}

// The scans whose Java callbacks are still due, by handle. The final
// callback takes its entry out.
std::mutex scansMu;
std::map<y42_tidestore_Handle, jobject> scans;  // guarded by scansMu; global refs
y42_tidestore_Handle nextScan = 0;              // guarded by scansMu

// Detaches a stream thread that this layer attached, when the thread ends.
struct Detacher {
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
  if (GetEnv(jvm, &env, kJNIVersion) == JNI_OK) return env;
  JavaVMAttachArgs args{kJNIVersion, const_cast<char*>("tidestore-stream"), nullptr};
  if (jvm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    return nullptr;
  }
  thread_local Detacher detacher;
  detacher.jvm = jvm;
  return env;
}

// A callback that threw: the exception is reported and cleared, so that
// the stream goes on and the next call into Java is legal.
void clearHostException(JNIEnv* env) {
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
}

void onKeyValue(y42_tidestore_Handle h, y42_tidestore_KeyValue kv) {
  JNIEnv* env = threadEnv();
  jobject cb = nullptr;
  {
    std::lock_guard<std::mutex> l(scansMu);
    auto it = scans.find(h);
    if (it != scans.end()) cb = it->second;
  }
  if (env != nullptr && cb != nullptr && env->PushLocalFrame(8) == 0) {
    jstring key = Y42SStringToJString(env, kv.key);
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
  y42_tidestore_FreeKeyValue(&kv);
}

void onDone(y42_tidestore_Handle h, y42_tidestore_Handle, y42_tidestore_YError err) {
  JNIEnv* env = threadEnv();
  jobject cb = nullptr;
  {
    std::lock_guard<std::mutex> l(scansMu);
    auto it = scans.find(h);
    if (it != scans.end()) {
      cb = it->second;
      scans.erase(it);
    }
  }
  if (env != nullptr && cb != nullptr) {
    if (env->PushLocalFrame(8) == 0) {
      jobject jerr = err.id.p == nullptr ? nullptr : NewYError(env, err);
      clearHostException(env);
      jvalue arg;
      arg.l = jerr;
      env->CallVoidMethodA(cb, ScanOnDone(), &arg);
      clearHostException(env);
      env->PopLocalFrame(nullptr);
    }
    env->DeleteGlobalRef(cb);
  }
  y42_tidestore_FreeYError(&err);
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
  return jni::Guarded(env, [&]() -> jbyteArray {
    y42_tidestore_Bytes value{};
    y42_tidestore_YError err{};
    y42_tidestore_RowGet(jni::JStringToY42SString(env, name), jni::JStringToY42SString(env, batch),
                         &value, &err);
    if (jni::Raise(env, &err)) return nullptr;
    jbyteArray out = jni::Y42BytesToJBytes(env, value);
    y42_tidestore_FreeBytes(&value);
    return out;
  });
}

JNIEXPORT void JNICALL Java_yj_tidestore_internal_Row_Delete(JNIEnv* env, jclass, jstring name,
                                                             jstring batch) {
  jni::Guarded(env, [&] {
    y42_tidestore_YError err{};
    y42_tidestore_RowDelete(jni::JStringToY42SString(env, name),
                            jni::JStringToY42SString(env, batch), &err);
    jni::Raise(env, &err);
  });
}

JNIEXPORT jstring JNICALL Java_yj_tidestore_internal_Database_BeginBatch(JNIEnv* env, jclass,
                                                                         jstring name,
                                                                         jboolean readOnly) {
  return jni::Guarded(env, [&]() -> jstring {
    y42_tidestore_String handle{};
    y42_tidestore_YError err{};
    y42_tidestore_BatchOptions opts{};
    opts.readOnly = readOnly == JNI_TRUE;
    y42_tidestore_DbBeginBatch(jni::JStringToY42SString(env, name), opts, &handle, &err);
    if (jni::Raise(env, &err)) return nullptr;
    jstring out = jni::Y42SStringToJString(env, handle);
    y42_tidestore_FreeString(&handle);
    return out;
  });
}

JNIEXPORT void JNICALL Java_yj_tidestore_internal_Database_Commit(JNIEnv* env, jclass, jstring name,
                                                                  jstring batch) {
  jni::Guarded(env, [&] {
    y42_tidestore_YError err{};
    y42_tidestore_DbCommit(jni::JStringToY42SString(env, name),
                           jni::JStringToY42SString(env, batch), &err);
    jni::Raise(env, &err);
  });
}

JNIEXPORT void JNICALL Java_yj_tidestore_internal_Database_Abort(JNIEnv* env, jclass, jstring name,
                                                                 jstring batch) {
  jni::Guarded(env, [&] {
    y42_tidestore_YError err{};
    y42_tidestore_DbAbort(jni::JStringToY42SString(env, name), jni::JStringToY42SString(env, batch),
                          &err);
    jni::Raise(env, &err);
  });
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
    jobject cb = callbacks == nullptr ? nullptr : env->NewGlobalRef(callbacks);
    y42_tidestore_Handle h;
    {
      std::lock_guard<std::mutex> l(jni::scansMu);
      h = jni::nextScan++;
      if (cb != nullptr) jni::scans[h] = cb;
    }
    y42_tidestore_CollectionScanCallbacks cbs{h, h, jni::onKeyValue, jni::onDone};
    y42_tidestore_YError err{};
    if (cb == nullptr) {
      // No one to call back: the inputs are still the library's to free.
      free(cName.p);
      free(cBatch.p);
      free(cStart.p);
      free(cLimit.p);
      y42_tidestore_YError nul{};
      lib::FillError(y42::yerror::New(y42::yerror::ErrBadArg, nullptr,
                                      "Collection.Scan: callbacks must be given"),
                     &nul);
      jni::Raise(env, &nul);
      return;
    }
    y42_tidestore_CollectionScan(cName, cBatch, cStart, cLimit, cbs, &err);
    if (err.id.p != nullptr) {
      // Refused at once: no callback will come.
      std::lock_guard<std::mutex> l(jni::scansMu);
      jni::scans.erase(h);
      env->DeleteGlobalRef(cb);
    }
    jni::Raise(env, &err);
  });
}

}  // extern "C"
