// The string conversions between Java and the C records, against a fake
// virtual machine whose string functions behave as the JVM's do: the text
// in modified UTF-8, and GetStringUTFRegion writing a NUL after it. A
// write past the buffer happens in this process, where the sanitizer sees
// it (inside a real JVM nothing would).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/bridge/jni/jni.h"

namespace x::ref::services::tidestore::bridge::jni {
namespace {

// A Java string: its UTF-16 units.
struct FakeString {
  std::u16string units;
};

// The JVM's modified UTF-8 of units: U+0000 as C0 80, each unit (a
// surrogate too) as its own 1-, 2- or 3-byte form.
std::string modified(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) {
    if (u != 0 && u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Reads modified UTF-8 strictly, as NewStringUTF's input must be: a form
// it does not know (a raw 0x00, a 4-byte form, a cut sequence) fails.
bool units(const char* p, std::u16string* out) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
  for (size_t i = 0; b(i) != 0;) {
    if (b(i) < 0x80) {
      *out += static_cast<char16_t>(b(i));
      i += 1;
    } else if ((b(i) & 0xE0) == 0xC0 && cont(i + 1)) {
      *out += static_cast<char16_t>(((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F));
      i += 2;
    } else if ((b(i) & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      *out += static_cast<char16_t>(((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) |
                                    (b(i + 2) & 0x3F));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

struct Fake {
  static inline std::vector<FakeString*> made;  // by NewStringUTF
  static inline bool badInput = false;          // NewStringUTF given what it cannot read
  static inline bool noRoom = false;            // a region written past its buffer

  static FakeString* of(jstring s) { return reinterpret_cast<FakeString*>(s); }

  static jsize JNICALL GetStringLength(JNIEnv*, jstring s) {
    return static_cast<jsize>(of(s)->units.size());
  }
  static jsize JNICALL GetStringUTFLength(JNIEnv*, jstring s) {
    return static_cast<jsize>(modified(of(s)->units).size());
  }
  static void JNICALL GetStringUTFRegion(JNIEnv*, jstring s, jsize start, jsize len, char* buf) {
    std::string text = modified(of(s)->units.substr(start, len));
    if (malloc_usable_size(buf) < text.size() + 1) noRoom = true;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';  // as the JVM does
  }
  static jstring JNICALL NewStringUTF(JNIEnv*, const char* utf) {
    auto* s = new FakeString;
    if (!units(utf, &s->units)) badInput = true;
    made.push_back(s);
    return reinterpret_cast<jstring>(s);
  }
  static jthrowable JNICALL ExceptionOccurred(JNIEnv*) { return nullptr; }
};

class JniConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.GetStringLength = Fake::GetStringLength;
    table_.GetStringUTFLength = Fake::GetStringUTFLength;
    table_.GetStringUTFRegion = Fake::GetStringUTFRegion;
    table_.NewStringUTF = Fake::NewStringUTF;
    table_.ExceptionOccurred = Fake::ExceptionOccurred;
    env_.functions = &table_;
    Fake::badInput = false;
    Fake::noRoom = false;
  }
  void TearDown() override {
    for (FakeString* s : Fake::made) delete s;
    Fake::made.clear();
  }

  // The bytes the store gets for units.
  std::string toStore(const std::u16string& u) {
    FakeString s{u};
    y42_tidestore_String c = JStringToY42SString(&env_, reinterpret_cast<jstring>(&s));
    std::string out(c.p, static_cast<size_t>(c.n));
    std::free(c.p);
    return out;
  }

  // The units Java gets for the store's bytes.
  std::u16string toJava(const std::string& bytes) {
    std::string copy = bytes;  // the record is only read
    jstring s = Y42SStringToJString(&env_, {copy.data(), static_cast<int>(copy.size())});
    EXPECT_EQ(copy, bytes);
    return s == nullptr ? u"<null>" : Fake::of(s)->units;
  }

  JNINativeInterface_ table_{};
  JNIEnv env_{};
};

// Every length of text leaves room for the NUL the region copy writes after
// it (a 24-byte row name crashed a JVM in every run).
TEST_F(JniConvertTest, RegionCopyHasRoomForItsNul) {
  std::u16string text;
  for (int n = 0; n <= 64; n++) {
    EXPECT_EQ(toStore(text), std::string(text.begin(), text.end())) << n;
    EXPECT_FALSE(Fake::noRoom) << "no room for the NUL after " << n << " bytes";
    text += static_cast<char16_t>('a' + n % 26);
  }
  // A pair shrinks the text (six bytes to four), and its buffer with it.
  EXPECT_EQ(toStore(u"app,db/app,c/\U0001F30A-24-bytes").size(), 26u);
  EXPECT_FALSE(Fake::noRoom);
}

// Java's text reaches the store as standard UTF-8.
TEST_F(JniConvertTest, JavaToStore) {
  struct Case {
    const char* name;
    std::u16string java;
    std::string store;
  } cases[] = {
      {"empty", u"", ""},
      {"ascii", u"tide", "tide"},
      {"U+0000 as one byte", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"two and three bytes", u"caf\u00e9 \u6f6e", "caf\xC3\xA9 \xE6\xBD\xAE"},
      {"a pair as its 4-byte form", u"\U0001F30A", "\xF0\x9F\x8C\x8A"},
      {"the last code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"pairs in a row", u"\U0001F30A\U0001F600x", "\xF0\x9F\x8C\x8A\xF0\x9F\x98\x80x"},
      {"a lone high surrogate",
       u"a\xD83C"
       u"b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a high surrogate at the end", u"a\xD83C", "a\xEF\xBF\xBD"},
      {"a lone low surrogate",
       u"\xDF0A"
       u"b",
       "\xEF\xBF\xBD"
       "b"},
      {"low before high", u"\xDF0A\xD83C", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs, then a low", u"\xD83C\xD83C\xDF0A", "\xEF\xBF\xBD\xF0\x9F\x8C\x8A"},
  };
  for (const Case& c : cases) EXPECT_EQ(toStore(c.java), c.store) << c.name;
}

// The store's bytes reach Java as the characters their UTF-8 means, and
// what is not UTF-8 as U+FFFD, one for each maximal ill-formed part.
TEST_F(JniConvertTest, StoreToJava) {
  const std::u16string bad = u"\xFFFD";
  struct Case {
    const char* name;
    std::string store;
    std::u16string java;
  } cases[] = {
      {"empty", "", u""},
      {"0x00 as U+0000", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two and three bytes", "caf\xC3\xA9 \xE6\xBD\xAE", u"caf\u00e9 \u6f6e"},
      {"four bytes as a pair", "\xF0\x9F\x8C\x8A", u"\U0001F30A"},
      {"the last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"a continuation byte",
       "a\x80"
       "b",
       u"a" + bad + u"b"},
      {"a cut 2-byte form", "a\xC3", u"a" + bad},
      {"a cut 3-byte form",
       "\xE6\xBD"
       "b",
       bad + u"b"},
      {"a cut 4-byte form",
       "\xF0\x9F\x8C"
       "b",
       bad + u"b"},
      {"an overlong NUL", "\xC0\x80", bad + bad},
      {"an overlong 3-byte form", "\xE0\x80\xAF", bad + bad + bad},
      {"an encoded surrogate", "\xED\xA0\xBC", bad + bad + bad},
      {"past U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
      {"bytes never in UTF-8", "\xFE\xFF", bad + bad},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toJava(c.store), c.java) << c.name;
    EXPECT_FALSE(Fake::badInput) << c.name << ": NewStringUTF given what it cannot read";
  }
}

// Whatever Java holds, bar unpaired surrogates, comes back unchanged.
TEST_F(JniConvertTest, RoundTrips) {
  for (const std::u16string& s :
       {std::u16string(u"a\0\0b", 4), std::u16string(u"\U0001F30A \u00e9\u6f6e\U0010FFFF"),
        std::u16string(u"\u07FF\u0800\uFFFF\U00010000")}) {
    EXPECT_EQ(toJava(toStore(s)), s);
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::bridge::jni
