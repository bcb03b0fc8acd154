// Text and error records between Java and the C records, and the class
// lookups they need. Only JNI and the C library are used here, so that the
// test natives' library can build this file too: the shared library
// exports nothing of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "x/ref/services/tidestore/bridge/jni/jni.h"
#include "x/ref/services/tidestore/bridge/jni/jni_forward.h"

namespace x::ref::services::tidestore::bridge::jni {

namespace {

// A malloc buffer of n bytes (one at least); running out of memory stops
// the process, as every allocation of the exported interface does.
char* cAlloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) {
    std::fputs("tidestore jni: out of memory\n", stderr);
    std::abort();
  }
  return static_cast<char*>(p);
}

unsigned char at(const char* p, int i) { return static_cast<unsigned char>(p[i]); }
bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The 3-byte form of a surrogate at p[i] (ED A0..BF xx): its code unit,
// or 0 when there is none.
unsigned surrogateAt(const char* p, int i, int n) {
  if (i + 2 >= n || at(p, i) != 0xED || (at(p, i + 1) & 0xE0) != 0xA0 || !isCont(at(p, i + 2))) {
    return 0;
  }
  return 0xD000u | ((at(p, i + 1) & 0x3Fu) << 6) | (at(p, i + 2) & 0x3Fu);
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at p[i], or 0 with *bad the
// length of its maximal ill-formed part (one byte at least).
int sequenceAt(const char* p, int i, int n, int* bad) {
  unsigned char b = at(p, i);
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  int k = 1;
  for (; k < len && i + k < n; k++) {
    unsigned char c = at(p, i + k);
    if (k == 1 ? (c < lo || c > hi) : !isCont(c)) break;
  }
  if (k == len) return len;
  *bad = k;
  return 0;
}

void appendUnit(std::string* out, unsigned u) {
  out->push_back(static_cast<char>(0xE0 | (u >> 12)));
  out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
  out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
}

}  // namespace

bool Pending(JNIEnv* env) {
  jthrowable t = ExceptionOccurred(env);
  if (t == nullptr) return false;
  DeleteLocalRef(env, t);
  return true;
}

jclass JFindClass(JNIEnv* env, const char* name) {
  jclass c = FindClass(env, name);
  return Pending(env) ? nullptr : c;
}
jmethodID JGetMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  jmethodID m = GetMethodID(env, cls, name, sig);
  return Pending(env) ? nullptr : m;
}
jfieldID JGetFieldID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  jfieldID f = GetFieldID(env, cls, name, sig);
  return Pending(env) ? nullptr : f;
}

bool initClass(JNIEnv* env, const char* name, CachedClass* out) {
  jclass local = JFindClass(env, name);
  if (local == nullptr) return false;
  auto global = static_cast<jclass>(NewGlobalRef(env, local));
  DeleteLocalRef(env, local);
  if (global == nullptr) return false;
  jmethodID init = JGetMethodID(env, global, "<init>", "()V");
  if (init == nullptr) return false;
  out->cls = global;
  out->init = init;
  return true;
}

bool CacheYErrorClass(JNIEnv* env, YErrorClass* out) {
  YErrorClass c;
  constexpr const char* kString = "Ljava/lang/String;";
  if (!initClass(env, "yj/tidestore/internal/YError", &c.c) ||
      (c.id = JGetFieldID(env, c.c.cls, "id", kString)) == nullptr ||
      (c.actionCode = JGetFieldID(env, c.c.cls, "actionCode", "J")) == nullptr ||
      (c.message = JGetFieldID(env, c.c.cls, "message", kString)) == nullptr ||
      (c.stack = JGetFieldID(env, c.c.cls, "stack", kString)) == nullptr) {
    return false;
  }
  *out = c;
  return true;
}

jobject NewYError(JNIEnv* env, const YErrorClass& cls, const y42_tidestore_YError& err) {
  jobject obj = NewObjectA(env, cls.c.cls, cls.c.init, nullptr);
  if (obj == nullptr || Pending(env)) return nullptr;
  jstring id = Y42SStringToJString(env, err.id);
  if (id == nullptr) return nullptr;
  SetObjectField(env, obj, cls.id, id);
  SetLongField(env, obj, cls.actionCode, static_cast<jlong>(err.actionCode));
  jstring msg = Y42SStringToJString(env, err.msg);
  if (msg == nullptr) return nullptr;
  SetObjectField(env, obj, cls.message, msg);
  jstring stack = Y42SStringToJString(env, err.stack);
  if (stack == nullptr) return nullptr;
  SetObjectField(env, obj, cls.stack, stack);
  DeleteLocalRef(env, id);
  DeleteLocalRef(env, msg);
  DeleteLocalRef(env, stack);
  return obj;
}

int ModifiedToUTF8(char* buf, int n) {
  int w = 0;
  for (int r = 0; r < n;) {
    if (r + 1 < n && at(buf, r) == 0xC0 && at(buf, r + 1) == 0x80) {
      buf[w++] = '\0';
      r += 2;
      continue;
    }
    unsigned high = surrogateAt(buf, r, n);
    if (high == 0) {
      buf[w++] = buf[r++];
      continue;
    }
    unsigned low = surrogateAt(buf, r + 3, n);
    if (high < 0xDC00 && low >= 0xDC00) {
      unsigned cp = 0x10000u + ((high - 0xD800u) << 10) + (low - 0xDC00u);
      buf[w++] = static_cast<char>(0xF0 | (cp >> 18));
      buf[w++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[w++] = static_cast<char>(0x80 | (cp & 0x3F));
      r += 6;
    } else {
      std::memcpy(buf + w, kReplacement, 3);
      w += 3;
      r += 3;
    }
  }
  return w;
}

std::string UTF8ToModified(const char* p, int n) {
  std::string out;
  out.reserve(static_cast<size_t>(n > 0 ? n : 0) + 1);
  for (int i = 0; i < n;) {
    int bad = 0;
    int len = sequenceAt(p, i, n, &bad);
    if (len == 0) {
      out += kReplacement;
      i += bad;
    } else if (p[i] == '\0') {
      out += "\xC0\x80";
      i++;
    } else if (len == 4) {
      unsigned cp = ((at(p, i) & 0x07u) << 18) | ((at(p, i + 1) & 0x3Fu) << 12) |
                    ((at(p, i + 2) & 0x3Fu) << 6) | (at(p, i + 3) & 0x3Fu);
      appendUnit(&out, 0xD800u + ((cp - 0x10000u) >> 10));
      appendUnit(&out, 0xDC00u + ((cp - 0x10000u) & 0x3FFu));
      i += 4;
    } else {
      out.append(p + i, static_cast<size_t>(len));
      i += len;
    }
  }
  return out;
}

y42_tidestore_String JStringToY42SString(JNIEnv* env, jstring s) {
  y42_tidestore_String out{};
  if (s == nullptr) return out;
  jsize n = GetStringUTFLength(env, s);
  // GetStringUTFRegion writes a NUL after the text: room for it too.
  char* buf = cAlloc(static_cast<size_t>(n) + 1);
  GetStringUTFRegion(env, s, 0, GetStringLength(env, s), buf);
  int m = ModifiedToUTF8(buf, n);
  if (m < n) {
    if (void* shrunk = std::realloc(buf, static_cast<size_t>(m > 0 ? m : 1))) {
      buf = static_cast<char*>(shrunk);
    }
  }
  out.p = buf;
  out.n = m;
  return out;
}

jstring Y42SStringToJString(JNIEnv* env, const y42_tidestore_String& s) {
  std::string utf = UTF8ToModified(s.p, s.p == nullptr ? 0 : s.n);
  jstring out = NewStringUTF(env, utf.c_str());
  // Out of memory leaves an OutOfMemoryError pending, which Java raises
  // when the native returns: the caller stops at once.
  return Pending(env) ? nullptr : out;
}

}  // namespace x::ref::services::tidestore::bridge::jni
