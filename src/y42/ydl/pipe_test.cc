/*
 * Exercises the conversion pipe in two ways. Some tests build a source Value, run Convert into a
 * zero Value of the target type, and compare the target's text or the error's text with a fixed
 * string. Others hand ConvertPipe a writer and a reader lambda, so that a test chooses the exact
 * order of Encoder and Decoder calls, including orders that must fail. Since the writer is
 * recorded before the reader runs, an error in the writer's order of calls shows up only when the
 * reader reaches that point. Expected error texts are compared in full, so rewording a message
 * means changing it here too.
 */
#include "y42/ydl/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/go.h"
#include "y42/ydl/convert.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"

namespace y42::ydl {
namespace {

// The error test expects the name and both fields in the message, so changing this type changes
// that text. ConcurrentConversions relies on both fields being int32, which fits exactly in its
// int64 and float64 targets.
const Type* PointType() {
  return NamedType("P", StructType({{"X", Int32Type()}, {"Y", Int32Type()}}));
}

// A string literal passed here becomes a string_view that ends at its first zero byte, so a case
// that needs an embedded zero must pass an explicit length.
Value ByteValue(std::string_view b) {
  Value v = ZeroValue(ByteListType());
  v.AssignBytes(b);
  return v;
}

// The length is set first so that Index has entries to assign into. Entries arrive as uint64_t but
// are meant to fit 16 bits; the largest used here is 300.
Value Uint16s(std::vector<uint64_t> xs) {
  Value v = ZeroValue(ListType(Uint16Type()));
  v.AssignLen(static_cast<int64_t>(xs.size()));
  for (size_t i = 0; i < xs.size(); ++i) v.Index(static_cast<int64_t>(i)).AssignUint(xs[i]);
  return v;
}

// The narrowing failures turn on single values: byte 0xff is 255, above int8's 127, and 300 is
// above a byte's 255. Length failures differ by path. Bytes sent whole report the whole length, 3
// against 4, while numbers are counted entry by entry: three into four slots run out at index 3
// with done:true, and three into two still have an entry at index 2 with done:false.
TEST(PipeTest, BytesAndNumberLists) {
  const Type* any_list = ListType(AnyType());
  struct {
    const char* name;
    Value src;
    const Type* target;
    std::string want;  // the target's text form, or the error's text
  } cases[] = {
      {"empty bytes", ByteValue(""), ByteListType(), "[]byte(\"\")"},
      {"bytes into bytes", ByteValue("ab"), ByteListType(), "[]byte(\"ab\")"},
      {"bytes into an array of the same length", ByteValue("abc"), ArrayType(3, ByteType()),
       "[3]byte(\"abc\")"},
      {"three bytes into a 4-byte array", ByteValue("abc"), ArrayType(4, ByteType()),
       "ydl: got 3 bytes, want fixed len 4, []byte"},
      {"bytes as one entry per byte", ByteValue("\x01\x02\x03"), ListType(Uint16Type()),
       "[]uint16{1, 2, 3}"},
      {"bytes into an array of numbers", ByteValue("\x01\x02"), ArrayType(2, Int8Type()),
       "[2]int8{1, 2}"},
      {"bytes into a list of any", ByteValue("\x07"), any_list, "[]any{byte(7)}"},
      {"bytes into a too narrow number", ByteValue("\xff"), ListType(Int8Type()),
       "ydl: conversion from byte into int8 loses precision: 255"},
      {"numbers into bytes", Uint16s({1, 2}), ByteListType(), "[]byte(\"\\x01\\x02\")"},
      {"a number too large for a byte", Uint16s({1, 300}), ByteListType(),
       "ydl: conversion from uint16 into uint8 loses precision: 300"},
      {"numbers into a byte array", Uint16s({1, 2, 3, 4}), ArrayType(4, ByteType()),
       "[4]byte(\"\\x01\\x02\\x03\\x04\")"},
      {"too few numbers for a byte array", Uint16s({1, 2, 3}), ArrayType(4, ByteType()),
       "array len mismatch, done:true index:3 len:4"},
      {"too many numbers for a byte array", Uint16s({1, 2, 3}), ArrayType(2, ByteType()),
       "array len mismatch, done:false index:2 len:2"},
  };
  for (auto& c : cases) {
    Value dst = ZeroValue(c.target);
    base::Error err = Convert(&dst, c.src);
    // One comparison covers both outcomes: a case that should fail but converts yields the
    // target's text, which does not match the expected error, and the reverse holds too.
    EXPECT_EQ(err ? err.ToString() : dst.String(), c.want) << c.name;
  }
}

// Keep is declared last, so a skip that stops too early or runs too far would disturb the one
// field that is read.
TEST(PipeTest, SkipsWhatTheTargetLacks) {
  // Fields the target does not have are skipped whole: bytes, lists of
  // records, maps of lists, nested records and values held in an any.
  const Type* src_t = StructType({{"Bytes", ByteListType()},
                                  {"Points", ListType(PointType())},
                                  {"Map", MapType(StringType(), ListType(StringType()))},
                                  {"Any", AnyType()},
                                  {"Keep", Int32Type()}});
  Value src = ZeroValue(src_t);
  // Each field gets a value because a field left at zero may not be written at all, as
  // DecoderFaceAnswers expects of its N, and then there would be nothing to skip.
  src.StructField(0).AssignBytes("skipped");
  src.StructField(1).AssignLen(2);
  Value strs = ZeroValue(ListType(StringType()));
  strs.AssignLen(3);
  src.StructField(2).AssignMapIndex(StringValue(nullptr, "k"), strs);
  src.StructField(3).Assign(ByteValue("held"));
  src.StructField(4).AssignInt(9);
  Value dst = ZeroValue(StructType({{"Keep", Int64Type()}}));
  base::Error err = Convert(&dst, src);
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(dst.StructField(0).Int(), 9);
}

TEST(PipeTest, MapElementsDeclaredAnyAreChecked) {
  // Keys and elements alternate; the element is checked against its target.
  Value src = ZeroValue(MapType(StringType(), AnyType()));
  Value yes = ZeroValue(BoolType());
  yes.AssignBool(true);
  src.AssignMapIndex(StringValue(nullptr, "k"), yes);
  // The source's declared element type is any, so the mismatch with string can be found only when
  // the held bool is met.
  Value dst = ZeroValue(MapType(StringType(), StringType()));
  EXPECT_EQ(Convert(&dst, src).ToString(), "ydl: pipe incompatible decode from bool into string");
  // The same source converts when the target element is bool, which shows that the held type, not
  // the any around it, caused the failure above.
  Value ok = ZeroValue(MapType(StringType(), BoolType()));
  ASSERT_TRUE(Convert(&ok, src).ok());
  EXPECT_EQ(ok.String(), "map[string]bool{\"k\": true}");
}

TEST(PipeTest, WriterErrorIsTheResult) {
  Value dst = ZeroValue(PointType());
  // The writer fails without opening a value, so the reader's first call has nothing to start and
  // the writer's error must come out instead of a pipe state error.
  base::Error err = ConvertPipe([](Encoder& enc) { return enc.NilValue(PointType()); },
                                [&](Decoder& dec) { return dst.YDLRead(dec); });
  EXPECT_EQ(err.ToString(),
            "concrete types disallowed for NilValue (type was P struct{X int32;Y int32})");

  // A writer that fails after a few values: the reader's waiting call
  // returns the writer's error.
  base::Error broke = base::NewError("writer broke");
  Value list = ZeroValue(ListType(Int32Type()));
  err = ConvertPipe(
      [&](Encoder& enc) -> base::Error {
        if (auto e = enc.StartValue(ListType(Int32Type()))) return e;
        if (auto e = enc.NextEntryValueInt(Int32Type(), 1)) return e;
        // The list is left open, with neither NextEntry(true) nor FinishValue, so the reader gets
        // entry 1 and then meets this error when it asks for more.
        return broke;
      },
      [&](Decoder& dec) { return list.YDLRead(dec); });
  EXPECT_EQ(err, broke);
}

// Writes a list of n int32s and notes when the writer has returned.
struct CountingWriter {
  int n;
  // A pointer, because std::function keeps a copy of the writer: the flag must be the test's own,
  // and must outlive the call. An atomic member would also make the writer uncopyable.
  std::atomic<bool>* ended;
  base::Error operator()(Encoder& enc) const {
    // The inner lambda takes the early returns, so the store below runs whether the writes succeed
    // or fail.
    base::Error err = [&]() -> base::Error {
      if (auto e = enc.StartValue(ListType(Int32Type()))) return e;
      if (auto e = enc.SetLenHint(n)) return e;
      for (int i = 0; i < n; ++i) {
        if (auto e = enc.NextEntryValueInt(Int32Type(), i)) return e;
      }
      if (auto e = enc.NextEntry(true)) return e;
      return enc.FinishValue();
    }();
    ended->store(true);
    return err;
  }
};

TEST(PipeTest, ReaderErrorEndsTheWriterBeforeConvertReturns) {
  const int64_t tasks_before = base::LiveTasks();
  base::Error stop = base::NewError("reader stops");

  // The reader fails in the middle: its error is the outcome, whatever the
  // writer would still have written.
  std::atomic<bool> ended{false};
  base::Error err = ConvertPipe(CountingWriter{1000, &ended}, [&](Decoder& dec) -> base::Error {
    if (auto e = dec.StartValue(ListType(Int64Type()))) return e;
    for (int i = 0; i < 3; ++i) {
      base::Result<EntryValue<int64_t>> v = dec.NextEntryValueInt(64);
      if (!v.ok()) return v.error();
      EXPECT_EQ(v->value, i);
    }
    // The reader gives up with its list still open, after 3 of 1000 entries. The writer has by
    // then been recorded to its end without error, so this is the only error there is to return.
    return stop;
  });
  EXPECT_EQ(err, stop);
  EXPECT_TRUE(ended.load()) << "the writer outlived Convert";

  // The reader fails before its first pipe call, while the writer holds the
  // turn.
  ended = false;
  err = ConvertPipe(CountingWriter{1000, &ended}, [&](Decoder&) { return stop; });
  EXPECT_EQ(err, stop);
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(base::LiveTasks(), tasks_before);
}

// Both sides run on the caller's thread: a conversion starts no task, and
// bytes the writer passes by reference may die as soon as its call returns.
TEST(PipeTest, RunsOnTheCallersThread) {
  const int64_t tasks_before = base::LiveTasks();
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id writer_thread, reader_thread;
  // Starts at a value no count of tasks can have, so the last check fails if the reader never ran.
  // The default thread ids work the same way, since they name no thread.
  int64_t tasks_while_reading = -1;
  std::string got;
  base::Error err = ConvertPipe(
      [&](Encoder& enc) {
        writer_thread = std::this_thread::get_id();
        std::string scratch = "abc";
        base::Error e = enc.WriteValueBytes(ByteListType(), scratch);
        // Overwritten after the write call but before the reader runs. A recording that kept only
        // a reference would give the reader "xyz".
        scratch.assign("xyz");
        return e;
      },
      [&](Decoder& dec) {
        reader_thread = std::this_thread::get_id();
        tasks_while_reading = base::LiveTasks();
        return dec.ReadValueBytes(-1, &got);
      });
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(writer_thread, caller);
  EXPECT_EQ(reader_thread, caller);
  EXPECT_EQ(tasks_while_reading, tasks_before);
}

TEST(PipeTest, OutOfOrderCalls) {
  auto read_int = [](Decoder& dec) { return dec.ReadValueInt(32).error(); };
  auto write_int = [](Encoder& enc) { return enc.WriteValueInt(Int32Type(), 5); };
  // The members are std::function because every lambda has its own type. Some capture read_int and
  // write_int by reference, so those must stay alive until the loop below is done.
  struct {
    const char* name;
    std::function<base::Error(Encoder&)> write;
    std::function<base::Error(Decoder&)> read;
    std::string want;
  } cases[] = {
      {"writer writes nothing", [](Encoder&) { return base::Error(); }, read_int,
       "ydl: empty pipe stack"},
      {"writer finishes first", [](Encoder& enc) { return enc.FinishValue(); }, read_int,
       "ydl: empty pipe stack"},
      {"length hint with no value open", [](Encoder& enc) { return enc.SetLenHint(1); }, read_int,
       "ydl: empty pipe stack"},
      {"writer writes two values, reader reads one",
       [&](Encoder& enc) -> base::Error {
         if (auto e = write_int(enc)) return e;
         return write_int(enc);
       },
       read_int, "ydl: invalid pipe state"},
      {"reader reads two values, writer writes one", write_int,
       [&](Decoder& dec) -> base::Error {
         if (auto e = read_int(dec)) return e;
         return read_int(dec);
       },
       "ydl: invalid pipe state"},
      {"reader finishes a list without reading its entry",
       [](Encoder& enc) -> base::Error {
         if (auto e = enc.StartValue(ListType(Int32Type()))) return e;
         if (auto e = enc.NextEntryValueInt(Int32Type(), 1)) return e;
         if (auto e = enc.NextEntry(true)) return e;
         return enc.FinishValue();
       },
       [](Decoder& dec) -> base::Error {
         if (auto e = dec.StartValue(ListType(Int32Type()))) return e;
         // The writer's next turn is the start of its entry, so a finish here is out of step with
         // it.
         return dec.FinishValue();
       },
       "ydl: pipe got state StartDec, want FinishDec"},
      {"two starts on one byte",
       [](Encoder& enc) { return enc.WriteValueBytes(ByteListType(), "ab"); },
       [](Decoder& dec) -> base::Error {
         if (auto e = dec.StartValue(ListType(Int32Type()))) return e;
         if (auto e = dec.NextEntry().error()) return e;
         if (auto e = dec.StartValue(Int32Type())) return e;
         // The first StartValue opened the entry for byte 'a'. A byte holds no inner value, so a
         // second start without a FinishValue between them is refused.
         return dec.StartValue(Int32Type());
       },
       "ydl: can't StartValue on byte"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ConvertPipe(c.write, c.read).ToString(), c.want) << c.name;
  }

  // A reader that finishes before it starts fails whichever side gets there
  // first: before the writer's first hand-over it finds the writer's turn,
  // after it the writer finds its value never started.
  const std::string err =
      ConvertPipe(write_int, [](Decoder& dec) { return dec.FinishValue(); }).ToString();
  // Accepting either text means the test pins down that the call fails, not which side reports it.
  EXPECT_TRUE(err == "ydl: invalid pipe state" ||
              err == "ydl: pipe got state StartDec, want FinishEnc")
      << err;
}

TEST(PipeTest, DecoderFaceAnswers) {
  // What the reader sees while a struct {A []any} is read.
  const Type* t = StructType({{"N", Int32Type()}, {"A", ListType(AnyType())}});
  Value src = ZeroValue(t);
  // Entry 0 is left as a nil any and entry 1 holds a string, so the loop below sees both kinds.
  src.StructField(1).AssignLen(2);
  src.StructField(1).AssignIndex(1, StringValue(nullptr, "s"));
  std::vector<std::string> seen;
  auto note = [&](Decoder& dec, const char* at) {
    seen.push_back(std::string(at) + ": " + (dec.Type() ? dec.Type()->String() : "none") +
                   " index=" + std::to_string(dec.Index()) +
                   " hint=" + std::to_string(dec.LenHint()) + " any=" + (dec.IsAny() ? "1" : "0") +
                   " nil=" + (dec.IsNil() ? "1" : "0"));
  };
  base::Error err = ConvertPipe([&](Encoder& enc) { return src.YDLWrite(enc); },
                                [&](Decoder& dec) -> base::Error {
                                  if (auto e = dec.StartValue(t)) return e;
                                  note(dec, "struct");
                                  base::Result<std::string> name = dec.NextField();
                                  if (!name.ok()) return name.error();
                                  EXPECT_EQ(*name, "A");
                                  note(dec, "field");
                                  if (auto e = dec.StartValue(ListType(AnyType()))) return e;
                                  note(dec, "list");
                                  for (int i = 0; i < 2; ++i) {
                                    if (auto e = dec.NextEntry().error()) return e;
                                    if (auto e = dec.StartValue(AnyType())) return e;
                                    note(dec, "elem");
                                    // A nil any has nothing to decode, so it goes straight from
                                    // StartValue to FinishValue.
                                    if (!dec.IsNil()) {
                                      base::Result<std::string> s = dec.DecodeString();
                                      if (!s.ok()) return s.error();
                                      EXPECT_EQ(*s, "s");
                                    }
                                    if (auto e = dec.FinishValue()) return e;
                                  }
                                  // Both entries are read by now, so this call must report the end
                                  // of the list before FinishValue closes it.
                                  base::Result<bool> done = dec.NextEntry();
                                  if (!done.ok()) return done.error();
                                  EXPECT_TRUE(*done);
                                  if (auto e = dec.FinishValue()) return e;
                                  name = dec.NextField();
                                  if (!name.ok()) return name.error();
                                  EXPECT_EQ(*name, "");
                                  return dec.FinishValue();
                                });
  ASSERT_TRUE(err.ok()) << err.ToString();
  // The length hint is 2 only right after the list is started. A nil element keeps the type any,
  // while a held one shows its own type, string, and still answers yes to IsAny.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "struct: struct{N int32;A []any} index=-1 hint=-1 any=0 nil=0",
                      "field: struct{N int32;A []any} index=1 hint=-1 any=0 nil=0",
                      "list: []any index=-1 hint=2 any=0 nil=0",
                      "elem: any index=-1 hint=-1 any=1 nil=1",
                      "elem: string index=-1 hint=-1 any=1 nil=0",
                  }));
}

// Four threads make 50 conversions each between the same pair of types, so they meet in the
// compatibility cache, the one thing conversions share.
TEST(PipeTest, ConcurrentConversions) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; failures
    // is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Value src = ZeroValue(PointType());
        src.AssignField(0, IntValue(Int32Type(), t));
        src.AssignField(1, IntValue(Int32Type(), i));
        Value dst = ZeroValue(StructType({{"X", Int64Type()}, {"Y", Float64Type()}}));
        // The order matters: the fields are looked at only once Convert has succeeded.
        if (!Convert(&dst, src).ok() || dst.StructField(0).Int() != t ||
            dst.StructField(1).Float() != i) {
          failures.fetch_add(1);
        }
      }
    });
  }
  // Joining comes before the count is read, and a std::thread destroyed while still joinable would
  // end the process.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace y42::ydl
