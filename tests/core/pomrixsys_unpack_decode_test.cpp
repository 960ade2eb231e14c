// The decoders of the unpacked copy on shapes no frame has but a hostile
// input may: deflate data that libdeflate takes and gunzip refuses, bzip2
// inputs of many small streams among large ones, inputs of nothing but
// markers for the block plan; and the sink, buffer and descriptors they
// work with.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pomrixsys.h"
#include "pomrixsys_unpack_decode.h"
#include "pomrixsys_unpack_deflate.h"
#include "pomrixsys_unpack_memory.h"
#include "test_support.h"

using pomrix_test::Listing;
using pomrix_test::Pattern;
using pomrix_test::ReadFile;
using pomrix_test::RunProgram;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::ExpectDecodedAsBunzip2Does;
using pomrix_test::WriteFile;

namespace {

// ---------------------------------------------------------------------------
// Deflate data written by hand
// ---------------------------------------------------------------------------

// Bits as a deflate stream packs them: values first bit lowest, Huffman
// codewords first bit highest.
class BitWriter {
 public:
  void Value(unsigned value, int bits) {
    for (int i = 0; i < bits; ++i) bits_.push_back((value >> i) & 1);
  }
  void Codeword(unsigned code, int bits) {
    for (int i = bits - 1; i >= 0; --i) bits_.push_back((code >> i) & 1);
  }
  std::string Bytes() const {
    std::string s((bits_.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) s[i / 8] = static_cast<char>(s[i / 8] | (1 << (i % 8)));
    return s;
  }

 private:
  std::vector<int> bits_;
};

// The canonical codewords of a set of code lengths: (codeword, length) by
// symbol, length 0 for a symbol without one.
std::vector<std::pair<unsigned, int>> Canonical(const std::vector<int>& lengths) {
  int count[16] = {};
  for (int l : lengths) ++count[l];
  count[0] = 0;
  unsigned next[16] = {};
  unsigned code = 0;
  for (int l = 1; l < 16; ++l) next[l] = code = (code + count[l - 1]) << 1;
  std::vector<std::pair<unsigned, int>> codes(lengths.size(), {0, 0});
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] > 0) codes[s] = {next[lengths[s]]++, lengths[s]};
  return codes;
}

// Lengths making a complete code of the symbols given (one symbol: one
// bit), the others 0.
std::vector<int> CompleteOver(size_t count, const std::vector<int>& symbols) {
  std::vector<int> lengths(count, 0);
  if (symbols.size() == 1) {
    lengths[static_cast<size_t>(symbols[0])] = 1;
    return lengths;
  }
  int bits = 0;
  while ((size_t(1) << bits) < symbols.size()) ++bits;
  // Some one bit shorter, so that the code is complete.
  const size_t shorter = (size_t(1) << bits) - symbols.size();
  for (size_t i = 0; i < symbols.size(); ++i)
    lengths[static_cast<size_t>(symbols[i])] = i < shorter ? bits - 1 : bits;
  return lengths;
}

// What a block holds, symbol by symbol: a literal, a match (a length
// symbol with its extra bits, a distance symbol with its own), the end,
// or raw bits (a codeword no symbol has, say).
struct Sym {
  enum Kind { kLiteral, kMatch, kEnd, kRaw } kind;
  unsigned a = 0, b = 0, c = 0, d = 0;  // literal; length symbol, extra, distance symbol, extra
};
Sym Lit(unsigned byte) { return {Sym::kLiteral, byte}; }
Sym Match(unsigned length_symbol, unsigned distance_symbol) {
  return {Sym::kMatch, length_symbol, 0, distance_symbol, 0};
}
Sym End() { return {Sym::kEnd}; }
Sym Raw(unsigned code, int bits) { return {Sym::kRaw, code, static_cast<unsigned>(bits)}; }

const int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const int kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                            7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

void Emit(BitWriter& w, const std::vector<std::pair<unsigned, int>>& litlen,
          const std::vector<std::pair<unsigned, int>>& dist, const std::vector<Sym>& syms) {
  for (const Sym& s : syms) {
    switch (s.kind) {
      case Sym::kLiteral:
        w.Codeword(litlen[s.a].first, litlen[s.a].second);
        break;
      case Sym::kEnd:
        w.Codeword(litlen[256].first, litlen[256].second);
        break;
      case Sym::kRaw:
        w.Codeword(s.a, static_cast<int>(s.b));
        break;
      case Sym::kMatch:
        w.Codeword(litlen[s.a].first, litlen[s.a].second);
        if (s.a >= 257 && s.a < 286) w.Value(s.b, kLengthExtra[s.a - 257]);
        if (s.c < dist.size() && dist[s.c].second > 0) w.Codeword(dist[s.c].first, dist[s.c].second);
        w.Value(s.d, kDistExtra[s.c]);
        break;
    }
  }
}

std::vector<int> FixedLitLen() {
  std::vector<int> l(288);
  for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return l;
}

// A fixed-code block of the symbols.
std::string Fixed(const std::vector<Sym>& syms) {
  BitWriter w;
  w.Value(1, 1);
  w.Value(1, 2);
  Emit(w, Canonical(FixedLitLen()), Canonical(std::vector<int>(32, 5)), syms);
  return w.Bytes();
}

const int kPrecodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic block: the counts declared (the lengths' own by default), the
// code lengths as the precode symbols give them ((symbol, extra) pairs;
// each length once by default), the precode (complete by default).
struct Dynamic {
  std::vector<int> litlen, dist;
  int declared_litlen = -1, declared_dist = -1;
  std::vector<std::pair<int, unsigned>> lengths_as_given;
  std::vector<int> precode;
};

Dynamic Codes(std::vector<int> litlen, std::vector<int> dist) {
  Dynamic d;
  d.litlen = std::move(litlen);
  d.dist = std::move(dist);
  return d;
}

std::string DynamicBlock(const Dynamic& d, const std::vector<Sym>& syms) {
  BitWriter w;
  w.Value(1, 1);
  w.Value(2, 2);
  const int nl = d.declared_litlen >= 0 ? d.declared_litlen : static_cast<int>(d.litlen.size());
  const int nd = d.declared_dist >= 0 ? d.declared_dist : static_cast<int>(d.dist.size());
  w.Value(static_cast<unsigned>(nl - 257), 5);
  w.Value(static_cast<unsigned>(nd - 1), 5);
  std::vector<int> precode = d.precode;
  if (precode.empty()) {
    // 13 codewords of 4 bits and 6 of 5: complete.
    for (int i = 0; i < 19; ++i) precode.push_back(i < 13 ? 4 : 5);
  }
  w.Value(15, 4);  // all 19 precode lengths
  for (int i = 0; i < 19; ++i) w.Value(static_cast<unsigned>(precode[kPrecodeOrder[i]]), 3);
  const auto pre = Canonical(precode);
  std::vector<std::pair<int, unsigned>> given = d.lengths_as_given;
  if (given.empty()) {
    for (int l : d.litlen) given.push_back({l, 0});
    for (int l : d.dist) given.push_back({l, 0});
  }
  for (const auto& g : given) {
    w.Codeword(pre[static_cast<size_t>(g.first)].first, pre[static_cast<size_t>(g.first)].second);
    if (g.first == 16) w.Value(g.second, 2);
    if (g.first == 17) w.Value(g.second, 3);
    if (g.first == 18) w.Value(g.second, 7);
  }
  Emit(w, Canonical(d.litlen), Canonical(d.dist), syms);
  return w.Bytes();
}

// A gzip member of the deflate data, its trailer that of what libdeflate
// makes of it (so that only the shape of the data tells a decoder that
// refuses it from one that does not).
std::string Member(const std::string& deflate) {
  std::string trailer(8, '\0');
  std::vector<char> out(size_t(1) << 20);
  size_t made = 0;
  libdeflate_decompressor* p = libdeflate_alloc_decompressor();
  if (libdeflate_deflate_decompress(p, deflate.data(), deflate.size(), out.data(), out.size(),
                                    &made) == LIBDEFLATE_SUCCESS) {
    const uint32_t crc = libdeflate_crc32(0, out.data(), made);
    for (int i = 0; i < 4; ++i) {
      trailer[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
      trailer[static_cast<size_t>(4 + i)] = static_cast<char>(made >> (8 * i));
    }
  }
  libdeflate_free_decompressor(p);
  return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + deflate + trailer;
}

// Literals of "hello, "; a match of length 3 (symbol 257) at distance 5
// (symbol 4, one extra bit: 0).
std::vector<Sym> Hello() {
  std::vector<Sym> v;
  for (char c : std::string("hello, hello")) v.push_back(Lit(static_cast<unsigned char>(c)));
  return v;
}
const std::vector<int> kHelloLiterals = {'h', 'e', 'l', 'o', ',', ' '};

std::vector<int> LitLenOver(std::vector<int> symbols, size_t count = 286) {
  symbols.push_back(256);
  symbols.push_back(257);
  return CompleteOver(count, symbols);
}

std::vector<Sym> Then(std::vector<Sym> v, const std::vector<Sym>& more) {
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// More than 32 KiB of output in a fixed block: a literal, then matches of
// 258 bytes at distance 1.
std::vector<Sym> LongFixed() {
  std::vector<Sym> v = {Lit('A')};
  for (int i = 0; i < 130; ++i) v.push_back(Match(285, 0));
  return v;
}

// What a gzip input comes to, by the program and by the copy.
struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome ByGunzip(const std::string& path) {
  Outcome o;
  o.status = RunProgram({"gunzip", "-c", path}, &o.out, &o.err);
  return o;
}

Outcome ByTheCopy(const std::string& path) {
  Outcome o;
  CunpackedCopy copy(Cstring(path.c_str()), CunpackedCopy::kEveryForm);
  testing::internal::CaptureStderr();
  const CunpackedCopy::eOutcome e = copy.eUnpack();
  o.err = testing::internal::GetCapturedStderr();
  if (e == CunpackedCopy::eUnpacked) {
    o.status = 0;
    o.out = ReadFile(std::string(copy.sCopyName().string()));
  } else if (e == CunpackedCopy::eFailed) {
    o.status = copy.nStatus();
  }
  return o;
}

// The decoder's own answer: decoded here, or left to the program.
bool LeftToTheProgram(const std::string& bytes) {
  pomrix_unpack::CunpackSink sink(-1, -1);
  return pomrix_unpack::tGunzip(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                "x", sink)
             .eEnd == pomrix_unpack::tDecoded::kForProgram;
}

class UnpackDecoders : public ::testing::Test {
 protected:
  UnpackDecoders() : tmpdir_("TMPDIR", tmp_.path().c_str()) {}
  TempDir dir_;
  TempDir tmp_;
  ScopedEnv tmpdir_;
};

// Deflate shapes that libdeflate takes and gunzip refuses ("invalid
// compressed data--format violated") come to gunzip's outcome, as do the
// damaged shapes both refuse and the odd ones both take; sound shapes are
// decoded here, without the program.
TEST_F(UnpackDecoders, DeflateShapesComeToGunzipsOutcome) {
  const std::vector<int> hello_dist = CompleteOver(30, {0, 4});
  Dynamic sound = Codes(LitLenOver(kHelloLiterals), hello_dist);
  const std::vector<Sym> hello_match = Then(Hello(), {Match(257, 4), End()});

  Dynamic too_many_litlen_287 = Codes(LitLenOver(kHelloLiterals, 287), hello_dist);
  Dynamic too_many_litlen_288 = Codes(LitLenOver(kHelloLiterals, 288), hello_dist);
  Dynamic too_many_dist_31 = Codes(LitLenOver(kHelloLiterals), CompleteOver(31, {0, 4}));
  Dynamic too_many_dist_32 = Codes(LitLenOver(kHelloLiterals), CompleteOver(32, {0, 4}));
  // One distance code (symbol 4, one bit): codeword 1 is no symbol's.
  Dynamic one_dist = Codes(LitLenOver(kHelloLiterals), CompleteOver(30, {4}));
  Dynamic no_dist = Codes(LitLenOver(kHelloLiterals), std::vector<int>(30, 0));
  // The end of the block alone, one bit: codeword 1 is no symbol's.
  Dynamic end_only = Codes(CompleteOver(257, {256}), {0});
  // The lengths' last run of zeros (138 by symbol 18) goes past the
  // distance codes declared.
  Dynamic run_past = Codes(LitLenOver(kHelloLiterals), hello_dist);
  for (int l : run_past.litlen) run_past.lengths_as_given.push_back({l, 0});
  for (size_t i = 0; i < 5; ++i) run_past.lengths_as_given.push_back({run_past.dist[i], 0});
  run_past.lengths_as_given.push_back({18, 127});
  // Refused by both: a literal/length code left incomplete, one
  // over-subscribed, an incomplete precode, an incomplete distance code of
  // two codewords.
  Dynamic incomplete_litlen = sound;
  incomplete_litlen.litlen[' '] += 1;
  Dynamic oversubscribed = sound;
  oversubscribed.litlen['h'] -= 1;
  Dynamic incomplete_precode = sound;
  for (int i = 0; i < 19; ++i) incomplete_precode.precode.push_back(i < 13 ? 4 : 5);
  incomplete_precode.precode[18] = 6;
  Dynamic incomplete_dist = sound;
  incomplete_dist.dist = std::vector<int>(30, 0);
  incomplete_dist.dist[0] = incomplete_dist.dist[4] = 2;
  // Taken by gunzip, refused by libdeflate: a repeat of the previous length
  // before any (gunzip repeats a 0).
  Dynamic repeat_first = sound;
  repeat_first.lengths_as_given.push_back({16, 0});
  for (size_t i = 3; i < sound.litlen.size(); ++i)
    repeat_first.lengths_as_given.push_back({sound.litlen[i], 0});
  for (int l : sound.dist) repeat_first.lengths_as_given.push_back({l, 0});

  // A first member of more than 256 KiB (whose codes were once walked in a
  // thread beside the inflating), before a refused one.
  std::string large;
  {
    const std::string plain = Pattern(1 << 20);
    libdeflate_compressor* p = libdeflate_alloc_compressor(1);
    large.resize(libdeflate_gzip_compress_bound(p, plain.size()));
    large.resize(libdeflate_gzip_compress(p, plain.data(), plain.size(), &large[0], large.size()));
    libdeflate_free_compressor(p);
  }
  ASSERT_GT(large.size(), size_t(300) << 10);
  // A large fixed block that ends refused.
  std::vector<Sym> many;
  for (int i = 0; i < 400000; ++i) many.push_back(Lit(static_cast<unsigned>(i * 7 % 143)));

  // Sound shapes, the odd ones among them that both take, come to gunzip's
  // outcome too, decoded here.
  Dynamic one_dist_used = one_dist;
  const std::string stored = std::string("\x01\x05\x00\xfa\xff", 5) + "plain";

  enum Kind { kRefusedByGunzipOnly, kRefusedByLibdeflate, kSound };
  struct Case {
    const char* what;
    std::string bytes;
    Kind kind;
  };
  const Case cases[] = {
      {"fixed: length symbol 286", Member(Fixed(Then(Hello(), {Raw(0xc6, 8), End()}))),
       kRefusedByGunzipOnly},
      {"fixed: length symbol 287", Member(Fixed(Then(Hello(), {Raw(0xc7, 8), End()}))),
       kRefusedByGunzipOnly},
      {"fixed: distance symbol 30 past 32 KiB",
       Member(Fixed(Then(LongFixed(), {Match(257, 30), End()}))), kRefusedByGunzipOnly},
      {"fixed: distance symbol 31 past 32 KiB",
       Member(Fixed(Then(LongFixed(), {Match(257, 31), End()}))), kRefusedByGunzipOnly},
      {"dynamic: 287 literal/length codes",
       Member(DynamicBlock(too_many_litlen_287, Then(Hello(), {End()}))), kRefusedByGunzipOnly},
      {"dynamic: 288 literal/length codes",
       Member(DynamicBlock(too_many_litlen_288, Then(Hello(), {End()}))), kRefusedByGunzipOnly},
      {"dynamic: 31 distance codes",
       Member(DynamicBlock(too_many_dist_31, Then(Hello(), {End()}))), kRefusedByGunzipOnly},
      {"dynamic: 32 distance codes",
       Member(DynamicBlock(too_many_dist_32, Then(Hello(), {End()}))), kRefusedByGunzipOnly},
      {"dynamic: one distance code, its unused codeword",
       // (Lit(257): the codeword of length symbol 257, which has no extra bits.)
       Member(DynamicBlock(one_dist, Then(Hello(), {Lit(257), Raw(1, 1), Raw(0, 1), End()}))),
       kRefusedByGunzipOnly},
      {"dynamic: no distance code, a length",
       Member(DynamicBlock(no_dist, Then(Hello(), {Lit(257), Raw(0, 1), End()}))),
       kRefusedByGunzipOnly},
      {"dynamic: the end alone, its unused codeword",
       Member(DynamicBlock(end_only, {Raw(1, 1), End()})), kRefusedByGunzipOnly},
      {"dynamic: code lengths past the codes declared",
       Member(DynamicBlock(run_past, Then(Hello(), {End()}))), kRefusedByGunzipOnly},
      {"a large member, then fixed length symbol 286",
       large + Member(Fixed(Then(Hello(), {Raw(0xc6, 8), End()}))), kRefusedByGunzipOnly},
      {"a large fixed block ending in distance symbol 31",
       Member(Fixed(Then(Then(LongFixed(), many), {Match(257, 31), End()}))),
       kRefusedByGunzipOnly},
      {"dynamic: incomplete literal/length code",
       Member(DynamicBlock(incomplete_litlen, Then(Hello(), {End()}))), kRefusedByLibdeflate},
      {"dynamic: over-subscribed literal/length code",
       Member(DynamicBlock(oversubscribed, Then(Hello(), {End()}))), kRefusedByLibdeflate},
      {"dynamic: incomplete precode",
       Member(DynamicBlock(incomplete_precode, Then(Hello(), {End()}))), kRefusedByLibdeflate},
      {"dynamic: incomplete distance code", Member(DynamicBlock(incomplete_dist, hello_match)),
       kRefusedByLibdeflate},
      // (Taken by gunzip.)
      {"dynamic: a repeat before any length",
       Member(DynamicBlock(repeat_first, Then(Hello(), {End()}))), kRefusedByLibdeflate},
      {"fixed", Member(Fixed(Then(Hello(), {Match(257, 4), End()}))), kSound},
      {"fixed, long", Member(Fixed(Then(LongFixed(), {Match(257, 29), End()}))), kSound},
      {"dynamic", Member(DynamicBlock(sound, hello_match)), kSound},
      {"dynamic: one distance code, used", Member(DynamicBlock(one_dist_used, hello_match)),
       kSound},
      {"dynamic: no distance code, no length",
       Member(DynamicBlock(no_dist, Then(Hello(), {End()}))), kSound},
      {"dynamic: the end alone", Member(DynamicBlock(end_only, {End()})), kSound},
      {"stored", Member(stored), kSound},
      {"a large member, then a fixed one",
       large + Member(Fixed(Then(Hello(), {Match(257, 4), End()}))), kSound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.file("shape.img.gz");
    ASSERT_TRUE(WriteFile(path, c.bytes));
    const Outcome program = ByGunzip(path);
    const Outcome copy = ByTheCopy(path);
    if (c.kind == kRefusedByGunzipOnly) {
      EXPECT_EQ(1, program.status);
      EXPECT_NE(std::string::npos, program.err.find("invalid compressed data--format violated"))
          << program.err;
    }
    if (c.kind == kSound) {
      EXPECT_EQ(0, program.status) << program.err;
    }
    EXPECT_EQ(program.status, copy.status);
    EXPECT_EQ(program.err, copy.err);
    if (program.status == 0) {
      EXPECT_TRUE(program.out == copy.out) << copy.out.size();
    }
    EXPECT_EQ(c.kind != kSound, LeftToTheProgram(c.bytes));
    EXPECT_EQ(std::set<std::string>(), Listing(tmp_.path()));
  }
}

// A run of many small gzip members costs no thread each (a thread beside
// the inflating, started for every member that had 256 KiB of input after
// it, took 100,000 members of 100 bytes 10 s on eight cores, against 0.3 s
// on one).
TEST_F(UnpackDecoders, ManySmallGzipMembersStartNoThreadEach) {
  if (pomrix_unpack::nUsableCores() < 2) GTEST_SKIP() << "one core: no thread beside";
  const std::string plain = Pattern(100);
  std::string member;
  {
    libdeflate_compressor* p = libdeflate_alloc_compressor(6);
    member.resize(libdeflate_gzip_compress_bound(p, plain.size()));
    member.resize(libdeflate_gzip_compress(p, plain.data(), plain.size(), &member[0], member.size()));
    libdeflate_free_compressor(p);
  }
  const int count = 20000;
  std::string input;
  for (int i = 0; i < count; ++i) input += member;
  ASSERT_GT(input.size(), size_t(256) << 10);
  // The number the next thread of the system gets: threads started between
  // two of them took the numbers between.
  auto NextThreadNumber = [] {
    long n = 0;
    std::thread([&n] { n = syscall(SYS_gettid); }).join();
    return n;
  };
  const long before = NextThreadNumber();
  pomrix_unpack::CunpackSink sink(-1, -1);
  const pomrix_unpack::tDecoded t = pomrix_unpack::tGunzip(
      reinterpret_cast<const uint8_t*>(input.data()), input.size(), "x", sink);
  const long after = NextThreadNumber();
  EXPECT_EQ(pomrix_unpack::tDecoded::kDone, t.eEnd);
  EXPECT_EQ(0, t.nStatus) << t.sMessages;
  EXPECT_EQ(plain.size() * count, sink.sHeld().size());
  if (after < before) GTEST_SKIP() << "the thread numbers wrapped around";
  EXPECT_LT(after - before, count / 4);
}

// ---------------------------------------------------------------------------
// The inflating by gunzip's rules, against libdeflate
// ---------------------------------------------------------------------------

// What an inflating came to: taken (its output and the input it used), out
// of room, or refused.
struct Inflated {
  enum End { kTaken, kNoRoom, kRefused } end = kRefused;
  size_t used = 0;
  std::string out;
};

// Both decoders get the input and the output buffer at exactly their
// sizes (on the heap), so that a read or a write past either shows under
// AddressSanitizer.
Inflated ByTheInflater(const std::string& deflate, size_t cap) {
  static const std::unique_ptr<pomrix_unpack::CgunzipInflater> inflater(
      new pomrix_unpack::CgunzipInflater);
  const std::vector<uint8_t> in(deflate.begin(), deflate.end());
  std::vector<uint8_t> out(cap);
  Inflated r;
  size_t made = 0;
  switch (inflater->eInflate(in.data(), in.size(), out.data(), cap, &r.used, &made)) {
    case pomrix_unpack::CgunzipInflater::kInflated:
      r.end = Inflated::kTaken;
      r.out.assign(reinterpret_cast<const char*>(out.data()), made);
      break;
    case pomrix_unpack::CgunzipInflater::kNoRoom:
      r.end = Inflated::kNoRoom;
      break;
    case pomrix_unpack::CgunzipInflater::kRefused:
      break;
  }
  return r;
}

Inflated ByLibdeflate(const std::string& deflate, size_t cap) {
  const std::vector<uint8_t> in(deflate.begin(), deflate.end());
  std::vector<uint8_t> out(cap);
  libdeflate_decompressor* p = libdeflate_alloc_decompressor();
  Inflated r;
  size_t made = 0;
  switch (libdeflate_deflate_decompress_ex(p, in.data(), in.size(), out.data(), cap, &r.used,
                                           &made)) {
    case LIBDEFLATE_SUCCESS:
      r.end = Inflated::kTaken;
      r.out.assign(reinterpret_cast<const char*>(out.data()), made);
      break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      r.end = Inflated::kNoRoom;
      break;
    default:
      break;
  }
  libdeflate_free_decompressor(p);
  return r;
}

// The inflating takes no stream that libdeflate refuses, and what it takes
// comes to libdeflate's bytes; it may refuse more (the shapes gunzip
// refuses).
void ExpectNoMoreThanLibdeflate(const std::string& deflate, size_t cap) {
  const Inflated ours = ByTheInflater(deflate, cap);
  const Inflated theirs = ByLibdeflate(deflate, cap);
  if (ours.end == Inflated::kTaken) {
    ASSERT_EQ(Inflated::kTaken, theirs.end);
    EXPECT_EQ(theirs.used, ours.used);
    ASSERT_TRUE(theirs.out == ours.out)
        << ours.out.size() << " bytes against " << theirs.out.size();
  }
  if (theirs.end == Inflated::kRefused) {
    EXPECT_NE(Inflated::kTaken, ours.end);
  }
}

// The deflate data of libdeflate's compressor at a level (0: stored blocks;
// the others its own choice of fixed and dynamic blocks).
std::string DeflatedByLibdeflate(const std::string& plain, int level) {
  libdeflate_compressor* p = libdeflate_alloc_compressor(level);
  std::string s(libdeflate_deflate_compress_bound(p, plain.size()), '\0');
  s.resize(libdeflate_deflate_compress(p, plain.data(), plain.size(), &s[0], s.size()));
  libdeflate_free_compressor(p);
  return s;
}

// Plain data of the kinds that frames and their headers are made of.
std::vector<std::pair<std::string, std::string>> PlainKinds() {
  std::vector<std::pair<std::string, std::string>> kinds = {
      {"empty", ""},
      {"one byte", "x"},
      {"noise of 300000 bytes", Pattern(300000)},
      {"zeros", std::string(200000, '\0')},
  };
  // Short periods: the matches at distances under eight bytes.
  for (int period : {1, 2, 3, 5, 6, 7, 9, 16}) {
    std::string s;
    for (int i = 0; s.size() < 50000; ++i)
      s += static_cast<char>('a' + (i % period) * 3 + i / 9973);
    kinds.push_back({"period " + std::to_string(period), s});
  }
  // A frame's 16-bit pixels: a slope, low counts of noise, a few spots,
  // after a text header.
  std::string frame = "HEADER_BYTES=  512;\nDIM=2;\nSIZE1=512;\nSIZE2=512;\n";
  frame.resize(512, ' ');
  unsigned u = 7;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) {
      u = u * 1103515245u + 12345u;
      unsigned v = 100 + (x + y) / 16 + (u >> 16) % 7;
      if ((x * 7 + y * 13) % 997 == 0) v += 20000;
      frame += static_cast<char>(v & 0xff);
      frame += static_cast<char>(v >> 8);
    }
  kinds.push_back({"frame", frame});
  return kinds;
}

// What compressors make is inflated to the plain bytes, as libdeflate
// inflates it, using as much input: libdeflate's compressor at each kind
// of level, and the gzip program's.
TEST_F(UnpackDecoders, TheInflatingTakesWhatCompressorsMake) {
  for (const auto& kind : PlainKinds()) {
    std::vector<std::pair<std::string, std::string>> streams;
    for (int level : {0, 1, 4, 6, 9, 12})
      streams.push_back(
          {"libdeflate " + std::to_string(level), DeflatedByLibdeflate(kind.second, level)});
    const std::string path = dir_.file("plain");
    ASSERT_TRUE(WriteFile(path, kind.second));
    for (const char* level : {"-1", "-6", "-9"}) {
      std::string gz;
      ASSERT_EQ(0, RunProgram({"gzip", "-c", "-n", level, path}, &gz));
      ASSERT_GE(gz.size(), 18u);
      // The deflate data, between the header (no optional fields) and the
      // trailer.
      streams.push_back({std::string("gzip ") + level, gz.substr(10, gz.size() - 18)});
    }
    for (const auto& stream : streams) {
      SCOPED_TRACE(kind.first + ", " + stream.first);
      // With room to spare, and with exactly the room it takes.
      for (const size_t cap : {kind.second.size() + 1000, kind.second.size()}) {
        const Inflated ours = ByTheInflater(stream.second, cap);
        const Inflated theirs = ByLibdeflate(stream.second, cap);
        ASSERT_EQ(Inflated::kTaken, ours.end);
        ASSERT_EQ(Inflated::kTaken, theirs.end);
        EXPECT_TRUE(ours.out == kind.second) << ours.out.size();
        EXPECT_EQ(stream.second.size(), ours.used);
        EXPECT_EQ(theirs.used, ours.used);
      }
      // Followed by other bytes (a trailer), which it does not take.
      const Inflated followed = ByTheInflater(stream.second + "trailer!", kind.second.size());
      EXPECT_EQ(Inflated::kTaken, followed.end);
      EXPECT_EQ(stream.second.size(), followed.used);
      if (!kind.second.empty()) {
        EXPECT_EQ(Inflated::kNoRoom, ByTheInflater(stream.second, kind.second.size() - 1).end);
      }
    }
  }
}

// At every room near the output's size and every cut near the input's end,
// where the inflating checks the room and the input symbol by symbol, it
// comes to libdeflate's outcome: the room a byte too small is no room, a
// stream cut in its codes is refused.
TEST_F(UnpackDecoders, TheInflatingEndsAsLibdeflateAtEveryRoomAndCut) {
  std::string plain;
  for (int i = 0; plain.size() < 6000; ++i) {
    plain += "frame_" + std::to_string(i % 37) + ".img ";
    plain += Pattern(static_cast<size_t>(i % 11));
    plain += std::string(static_cast<size_t>(i % 5) + 1, static_cast<char>('A' + i % 3));
  }
  for (int level : {1, 6, 12}) {
    SCOPED_TRACE(level);
    const std::string deflate = DeflatedByLibdeflate(plain, level);
    for (size_t cap = plain.size() - 300; cap <= plain.size() + 300; ++cap) {
      SCOPED_TRACE(cap);
      const Inflated ours = ByTheInflater(deflate, cap);
      const Inflated theirs = ByLibdeflate(deflate, cap);
      ASSERT_EQ(theirs.end, ours.end);
      ASSERT_EQ(cap >= plain.size() ? Inflated::kTaken : Inflated::kNoRoom, ours.end);
      if (ours.end == Inflated::kTaken) {
        ASSERT_TRUE(ours.out == plain);
      }
    }
    for (size_t cut = 1; cut <= 40 && cut < deflate.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(Inflated::kRefused, ByTheInflater(deflate.substr(0, deflate.size() - cut),
                                                  plain.size() + 1000).end);
    }
  }
}

// Every length and every distance, their extra bits at their least and at
// their most, and codewords longer than the first tables' bits (up to 15,
// literals, lengths and distances among them) come to libdeflate's bytes.
TEST_F(UnpackDecoders, TheInflatingTakesEveryLengthDistanceAndCodeword) {
  // Fixed codes: 40000 bytes of literals, then each length symbol with its
  // extra bits, each distance symbol with its.
  std::vector<Sym> syms;
  for (int i = 0; i < 40000; ++i)
    syms.push_back(Lit(static_cast<unsigned>(i * 7 + i / 251) & 0xff));
  for (unsigned l = 257; l <= 285; ++l)
    for (unsigned d = 0; d < 30; ++d)
      for (const bool most : {false, true}) {
        const unsigned le = most ? (1u << kLengthExtra[l - 257]) - 1 : 0;
        const unsigned de = most ? (1u << kDistExtra[d]) - 1 : 0;
        syms.push_back({Sym::kMatch, l, le, d, de});
        syms.push_back(Lit((l + d) & 0xff));
      }
  syms.push_back(End());
  const std::string fixed = Fixed(syms);

  // Dynamic codes of every codeword length from 1 to 15 bits.
  const std::vector<int> litlen_symbols = {'a', 256, 257, 'b', 285, 'c', 270, 'd',
                                           'e', 'f', 'g', 'h', 265, 'i', 'j', 284};
  const std::vector<int> dist_symbols = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 29, 28};
  std::vector<int> litlen(286, 0), dist(30, 0);
  for (size_t i = 0; i < 16; ++i) {
    litlen[static_cast<size_t>(litlen_symbols[i])] = i < 15 ? static_cast<int>(i) + 1 : 15;
    dist[static_cast<size_t>(dist_symbols[i])] = i < 15 ? static_cast<int>(i) + 1 : 15;
  }
  std::vector<Sym> long_syms = {Lit('a')};
  // 33,540 bytes of 'a' (length 258, distance 1), so that the longest
  // distances have bytes to reach.
  for (int i = 0; i < 130; ++i) long_syms.push_back({Sym::kMatch, 285, 0, 0, 0});
  for (int c : {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'})
    long_syms.push_back(Lit(static_cast<unsigned>(c)));
  for (unsigned l : {257u, 265u, 270u, 284u, 285u})
    for (int d : dist_symbols)
      for (const bool most : {false, true}) {
        const unsigned le = most ? (1u << kLengthExtra[l - 257]) - 1 : 0;
        const unsigned de = most ? (1u << kDistExtra[d]) - 1 : 0;
        long_syms.push_back({Sym::kMatch, l, le, static_cast<unsigned>(d), de});
        long_syms.push_back(Lit('j'));
        long_syms.push_back(Lit('h'));
      }
  long_syms.push_back(End());
  const std::string dynamic = DynamicBlock(Codes(litlen, dist), long_syms);

  for (const auto& c : {std::make_pair("fixed", fixed), std::make_pair("dynamic", dynamic)}) {
    SCOPED_TRACE(c.first);
    const Inflated theirs = ByLibdeflate(c.second, size_t(1) << 20);
    ASSERT_EQ(Inflated::kTaken, theirs.end);
    const Inflated ours = ByTheInflater(c.second, size_t(1) << 20);
    ASSERT_EQ(Inflated::kTaken, ours.end);
    EXPECT_EQ(theirs.used, ours.used);
    EXPECT_TRUE(theirs.out == ours.out)
        << ours.out.size() << " bytes against " << theirs.out.size();
    // Near the end of the room too, where one symbol at a time is decoded.
    EXPECT_EQ(Inflated::kNoRoom, ByTheInflater(c.second, theirs.out.size() - 1).end);
    EXPECT_TRUE(ByTheInflater(c.second, theirs.out.size()).out == theirs.out);
  }
}

// Streams damaged anywhere (a bit changed, bytes cut off or added) are
// taken only where libdeflate takes them, to the same bytes.
TEST_F(UnpackDecoders, TheInflatingTakesNoDamagedStreamThatLibdeflateRefuses) {
  const std::vector<std::pair<std::string, std::string>> kinds = PlainKinds();
  std::vector<std::string> streams;
  for (const auto& kind : kinds) {
    if (kind.second.size() < 1000 || kind.second.size() > 100000) continue;
    const std::string plain = kind.second.substr(0, 20000);
    for (int level : {0, 1, 6}) streams.push_back(DeflatedByLibdeflate(plain, level));
  }
  uint64_t state = 88172645463325252ull;
  auto Next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const std::string& stream : streams) {
    for (int i = 0; i < 300; ++i) {
      std::string damaged = stream;
      // Bits changed (in the first bytes more often: the headers), or the
      // end cut off, or bytes put in.
      switch (Next() % 4) {
        case 0:
        case 1: {
          const size_t span = Next() % 2 ? std::min<size_t>(damaged.size(), 80) : damaged.size();
          const size_t at = Next() % span;
          damaged[at] = static_cast<char>(damaged[at] ^ (1 << (Next() % 8)));
          break;
        }
        case 2:
          damaged.resize(Next() % damaged.size());
          break;
        default:
          damaged.insert(Next() % damaged.size(), Pattern(1 + Next() % 5));
          break;
      }
      SCOPED_TRACE(i);
      ExpectNoMoreThanLibdeflate(damaged, 200000);
      if (HasFatalFailure()) return;
    }
  }
}

// ---------------------------------------------------------------------------
// bzip2
// ---------------------------------------------------------------------------

std::string Bzip2(const std::string& plain, int level) {
  std::string out(plain.size() + plain.size() / 100 + 600, '\0');
  unsigned n = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(&out[0], &n, const_cast<char*>(plain.data()),
                               static_cast<unsigned>(plain.size()), level, 0, 0) != BZ_OK)
    return std::string();
  out.resize(n);
  return out;
}

// Runs of many small streams (decoded one after another by the writing
// thread) before, between and after streams of large blocks (decoded by
// the pool), and a short run (the pool's), come to bunzip2's outcome,
// sound, damaged, cut or followed by other bytes anywhere.
TEST_F(UnpackDecoders, SmallStreamsAmongLargeOnesDecodeAsBunzip2DecodesThem) {
  std::string run;  // 40 streams of a few bytes to a kilobyte of zeros
  for (int i = 0; i < 40; ++i) run += Bzip2(std::string(static_cast<size_t>(i * 25), '\0'), 9);
  std::string short_run;  // 5 streams: too few to leave the pool
  for (int i = 0; i < 5; ++i) short_run += Bzip2("x" + std::to_string(i), 9);
  const std::string large = Bzip2(Pattern(250000), 1);  // three blocks of 100 kB
  ASSERT_FALSE(run.empty());
  ASSERT_FALSE(large.empty());
  const std::string whole = run + large + run + large + short_run + large + run;
  std::vector<std::pair<std::string, std::string>> cases = {
      {"sound", whole},
      {"small streams alone", run},
      {"trailing garbage after the last run", whole + "garbage"},
      {"empty streams", Bzip2("", 9) + Bzip2("", 1) + large + Bzip2("", 9)},
  };
  // Damage and cuts in each part.
  const size_t parts[] = {run.size() / 2,
                          run.size() + large.size() / 2,
                          run.size() + large.size() + run.size() / 3,
                          2 * run.size() + 2 * large.size() + short_run.size() / 2,
                          whole.size() - run.size() / 4};
  for (size_t at : parts) {
    std::string damaged = whole;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    cases.push_back({"damaged at " + std::to_string(at), damaged});
    cases.push_back({"cut at " + std::to_string(at), whole.substr(0, at)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ExpectDecodedAsBunzip2Does(c.second, dir_.file("case.img.bz2"));
  }
}

// The plan never holds more than its cap, of blocks or of streams: the
// rest is left to the decoding one block after another.
TEST_F(UnpackDecoders, ThePlanStopsAtItsCap) {
  std::string streams;
  std::vector<size_t> starts;
  for (int i = 0; i < 30; ++i) {
    starts.push_back(streams.size());
    streams += Bzip2(std::string(static_cast<size_t>(i), 'a'), 9);
  }
  const std::string blocks = Bzip2(Pattern(450000), 1);  // five blocks
  const auto* pu = reinterpret_cast<const uint8_t*>(streams.data());
  for (int threads : {1, 3}) {
    size_t rest = 0;
    auto plan = pomrix_unpack::vecPlanBzip2(pu, streams.size(), &rest, 10, threads);
    EXPECT_EQ(10u, plan.size());
    EXPECT_EQ(starts[10], rest);
    plan = pomrix_unpack::vecPlanBzip2(pu, streams.size(), &rest, 1000, threads);
    EXPECT_EQ(30u, plan.size());
    EXPECT_EQ(streams.size(), rest);
    // A stream whose blocks pass the cap is not planned.
    const std::string both = blocks + streams;
    plan = pomrix_unpack::vecPlanBzip2(reinterpret_cast<const uint8_t*>(both.data()), both.size(),
                                       &rest, 4, threads);
    EXPECT_EQ(0u, plan.size());
    EXPECT_EQ(0u, rest);
    plan = pomrix_unpack::vecPlanBzip2(reinterpret_cast<const uint8_t*>(both.data()), both.size(),
                                       &rest, 7, threads);
    // Five blocks, then streams of none, one and one: seven.
    ASSERT_EQ(4u, plan.size());
    EXPECT_EQ(5u, plan[0].aullBlocks.size());
    EXPECT_EQ(blocks.size() + starts[3], rest);
  }
}

// Bytes that do not compress (a frame of noise), made here.
std::string Noise(size_t size, uint64_t seed) {
  std::string s(size, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 32);
  }
  return s;
}

// The plan's streams and blocks and where what follows them starts, as
// text (for a comparison that says where two plans part).
std::string PlanText(const uint8_t* pu, size_t n, size_t cap, int threads = 1,
                     size_t part_bytes = pomrix_unpack::kMarkerPartBytes) {
  size_t rest = 0;
  const auto plan = pomrix_unpack::vecPlanBzip2(pu, n, &rest, cap, threads, part_bytes);
  std::ostringstream out;
  for (const auto& t : plan) {
    out << t.nStart << " " << t.nLevel << " [";
    for (uint64_t bit : t.aullBlocks) out << " " << bit;
    out << " ] " << t.ullEnd << " " << t.uCombinedCrc << " " << t.nNext << "\n";
  }
  out << "rest " << rest << "\n";
  return out.str();
}

// A stream of one block that holds more than 256 KiB (a frame of noise,
// compressed by the bzip2 program) is looked through for its markers in
// parts, most of which hold no block start: decoded with the markers
// looked for by 3 and by 15 threads (and in smaller parts still, and with
// a stream of several such blocks) it comes to what bunzip2 makes of it.
TEST_F(UnpackDecoders, StreamsOfLargeBlocksSplitIntoPartsWithoutMarkersDecodeAsBunzip2Does) {
  struct Input {
    const char* name;
    size_t plain_size;
    size_t blocks;
  };
  const Input inputs[] = {
      {"one block of a 640 x 640 frame of noise", 640 * 640 * 2, 1},
      {"five blocks of noise", 4200000, 5},
  };
  struct Split {
    int threads;
    size_t part_bytes;
    size_t parts_of_one_block;  // the parts the single block's input is split into
  };
  const Split splits[] = {
      {3, pomrix_unpack::kMarkerPartBytes, 3},
      {15, pomrix_unpack::kMarkerPartBytes, 3},
      {15, 32 << 10, 15},
      {15, 1, 15},
      {64, 4096, 64},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    const std::string plain_path = dir_.file("noise.img");
    ASSERT_TRUE(WriteFile(plain_path, Noise(input.plain_size, input.plain_size)));
    std::string packed, unpacked, messages;
    ASSERT_EQ(0, RunProgram({"bzip2", "-c", "-9", plain_path}, &packed));
    const std::string packed_path = dir_.file("noise.img.bz2");
    ASSERT_TRUE(WriteFile(packed_path, packed));
    ASSERT_EQ(0, RunProgram({"bunzip2", "-c", packed_path}, &unpacked, &messages));
    ASSERT_EQ(input.plain_size, unpacked.size());
    const auto* pu = reinterpret_cast<const uint8_t*>(packed.data());
    size_t rest = 0;
    const auto plan = pomrix_unpack::vecPlanBzip2(pu, packed.size(), &rest, 65536);
    ASSERT_EQ(1u, plan.size());
    EXPECT_EQ(packed.size(), rest);
    ASSERT_EQ(input.blocks, plan[0].aullBlocks.size());
    ASSERT_GT(packed.size() / input.blocks, size_t(256) << 10);
    for (const Split& split : splits) {
      SCOPED_TRACE("threads " + std::to_string(split.threads) + ", parts of " +
                   std::to_string(split.part_bytes) + " bytes or more");
      if (input.blocks == 1) {
        ASSERT_EQ(split.parts_of_one_block,
                  std::min<size_t>(static_cast<size_t>(split.threads),
                                   packed.size() / split.part_bytes));
      }
      EXPECT_EQ(PlanText(pu, packed.size(), 65536),
                PlanText(pu, packed.size(), 65536, split.threads, split.part_bytes));
      pomrix_unpack::CunpackSink sink(-1, -1);
      const pomrix_unpack::tDecoded t = pomrix_unpack::tBunzip2(
          pu, packed.size(), packed_path, sink, split.threads, split.part_bytes);
      EXPECT_EQ(pomrix_unpack::tDecoded::kDone, t.eEnd);
      EXPECT_EQ(0, t.nStatus);
      EXPECT_EQ(messages, t.sMessages);
      EXPECT_TRUE(unpacked == sink.sHeld()) << sink.sHeld().size();
    }
  }
}

// However the input is split for the marker scan (parts of one byte on,
// each a part boundary inside a marker somewhere, parts without any, as
// many threads as parts or fewer), the plan is the plan of the input
// looked through whole, the cap's cut of the markers included; and the
// decoding comes to bunzip2's outcome, sound, cut or damaged.
TEST_F(UnpackDecoders, ThePlanIsTheSameHoweverTheInputIsSplit) {
  std::string run;
  for (int i = 0; i < 12; ++i) run += Bzip2(std::string(static_cast<size_t>(i * 30), 'z'), 9);
  std::string two_bits = Pattern(250000);
  for (char& c : two_bits) c = static_cast<char>('a' + (c & 3));
  const std::string blocks = Bzip2(two_bits, 1);  // three blocks of 100 kB
  ASSERT_FALSE(blocks.empty());
  const std::string empty = Bzip2("", 9);
  std::string empties;
  for (int i = 0; i < 300; ++i) empties += empty;
  std::string markers = "BZh9";
  for (int i = 0; i < 2000; ++i) markers += i % 7 == 0 ? "\x17\x72\x45\x38\x50\x90" : "1AY&SY";
  const std::string whole = run + blocks + run + Bzip2("last", 9);
  std::string damaged = whole;
  damaged[run.size() + blocks.size() / 2] ^= 0x08;
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"streams and blocks", whole},
      {"damaged", damaged},
      {"cut", whole.substr(0, run.size() + blocks.size() * 2 / 3)},
      {"trailing garbage", whole + "garbage"},
      {"many empty streams", empties},
      {"nothing but markers", markers},
  };
  const size_t part_sizes[] = {1, 2, 3, 5, 6, 7, 8, 13, 4096, pomrix_unpack::kMarkerPartBytes};
  const int thread_counts[] = {2, 3, 15, 64};
  const size_t caps[] = {65536, 100, 3};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.first);
    const auto* pu = reinterpret_cast<const uint8_t*>(input.second.data());
    const size_t n = input.second.size();
    for (size_t cap : caps) {
      SCOPED_TRACE("cap " + std::to_string(cap));
      const std::string one = PlanText(pu, n, cap);
      for (size_t part_bytes : part_sizes)
        for (int threads : thread_counts)
          ASSERT_EQ(one, PlanText(pu, n, cap, threads, part_bytes))
              << threads << " threads, parts of " << part_bytes << " bytes or more";
    }
    ASSERT_TRUE(WriteFile(dir_.file("case.bz2"), input.second));
    std::string program_out, program_err;
    const int program_status =
        RunProgram({"bunzip2", "-c", dir_.file("case.bz2")}, &program_out, &program_err);
    for (size_t part_bytes : {size_t(1), size_t(7), size_t(4096)})
      for (int threads : {3, 15}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, parts of " +
                     std::to_string(part_bytes) + " bytes or more");
        pomrix_unpack::CunpackSink sink(-1, -1);
        const pomrix_unpack::tDecoded t = pomrix_unpack::tBunzip2(
            pu, n, dir_.file("case.bz2"), sink, threads, part_bytes);
        EXPECT_EQ(pomrix_unpack::tDecoded::kDone, t.eEnd);
        EXPECT_EQ(program_status, t.nStatus);
        EXPECT_EQ(program_err, t.sMessages);
        if (program_status == 0) {
          EXPECT_TRUE(program_out == sink.sHeld()) << sink.sHeld().size();
        }
      }
  }
}

// The peak resident memory of this process while f runs, above what it
// held before (kB); -1 where the peak cannot be reset.
long long PeakWhile(const std::function<void()>& f) {
  auto Field = [](const char* name) {
    const std::string status = ReadFile("/proc/self/status");
    const size_t at = status.find(name);
    return at == std::string::npos ? -1LL : std::atoll(status.c_str() + at + std::strlen(name));
  };
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const bool reset = write(fd, "5", 1) == 1;
  close(fd);
  if (!reset) return -1;
  const long long before = Field("VmRSS:");
  f();
  return Field("VmHWM:") - before;
}

// An input of nothing but markers (32 MiB: five million block markers, or
// two million empty streams) is planned within memory that the cap
// bounds: the markers are not all collected, nor the streams all planned.
TEST_F(UnpackDecoders, ThePlansMemoryIsBoundedByItsCap) {
  const size_t size = size_t(32) << 20;
  std::string markers = "BZh9";
  while (markers.size() + 6 <= size) markers += "1AY&SY";
  const std::string empty = Bzip2("", 9);
  ASSERT_EQ(14u, empty.size());
  std::string empties;
  empties.reserve(size);
  while (empties.size() + empty.size() <= size) empties += empty;
  for (const std::string* input : {&markers, &empties}) {
    size_t rest = 0, planned = 0;
    const long long peak = PeakWhile([&] {
      planned = pomrix_unpack::vecPlanBzip2(reinterpret_cast<const uint8_t*>(input->data()),
                                            input->size(), &rest, 65536, 4)
                    .size();
    });
    if (peak < 0) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
    EXPECT_LE(planned, 65536u);
    // (Collecting every marker took 7 bytes an input byte: 230 MB.)
    EXPECT_LT(peak, 40LL << 10) << "kB";
  }
  // And bunzip2's outcome for both (a data integrity error; nothing, sound).
  pomrix_unpack::CunpackSink sink(-1, -1);
  pomrix_unpack::tDecoded t = pomrix_unpack::tBunzip2(
      reinterpret_cast<const uint8_t*>(markers.data()), markers.size(), "m", sink, 4);
  EXPECT_EQ(2, t.nStatus);
  EXPECT_NE(std::string::npos, t.sMessages.find("Data integrity error")) << t.sMessages;
  const std::string some_empties = empties.substr(0, 20000 * empty.size());
  ExpectDecodedAsBunzip2Does(some_empties, dir_.file("empties.bz2"));
}

// ---------------------------------------------------------------------------
// The sink, the buffer, the descriptors
// ---------------------------------------------------------------------------

// Small pieces for a file are gathered and written together; a rewind
// into what is gathered or into what is written, and the bound, hold as
// for pieces written at once.
TEST_F(UnpackDecoders, TheSinkGathersSmallPieces) {
  const std::string path = dir_.file("sink");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string big = Pattern(200000);
  std::string expected;
  {
    pomrix_unpack::CunpackSink sink(fd, 300000);
    auto Put = [&](const std::string& s) {
      const bool b = sink.bPut(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      if (b) expected += s;
      return b;
    };
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(Put(std::to_string(i) + ","));
    // Back into what is still gathered, then into what is on the file.
    ASSERT_TRUE(sink.bRewind(static_cast<long long>(expected.size() - 10)));
    expected.resize(expected.size() - 10);
    ASSERT_TRUE(Put(big));
    ASSERT_TRUE(sink.bRewind(100));
    expected.resize(100);
    ASSERT_TRUE(Put("after the rewind"));
    ASSERT_TRUE(Put(big));
    // Past the bound: refused whole.
    EXPECT_FALSE(Put(big));
    EXPECT_TRUE(sink.bOverBound());
    EXPECT_EQ(static_cast<long long>(expected.size()), sink.llSize());
    EXPECT_TRUE(Put("x"));
    EXPECT_TRUE(sink.bFlush());
  }
  close(fd);
  EXPECT_TRUE(expected == ReadFile(path)) << ReadFile(path).size();
}

// The growable buffer keeps its bytes as it grows, holds nothing after
// bReserveEmpty, and moves.
TEST_F(UnpackDecoders, TheMappedBufferGrowsKeepingItsBytes) {
  pomrix_unpack::CmappedBuffer o;
  const std::string bytes = Pattern(3 << 20);
  for (size_t at = 0; at < bytes.size(); at += 100000) {
    const size_t n = std::min<size_t>(100000, bytes.size() - at);
    ASSERT_TRUE(o.bRoomFor(n));
    std::memcpy(o.puEnd(), bytes.data() + at, n);
    o.vGrew(n);
  }
  EXPECT_EQ(bytes.size(), o.n());
  EXPECT_TRUE(bytes == std::string(reinterpret_cast<const char*>(o.pu()), o.n()));
  pomrix_unpack::CmappedBuffer moved(std::move(o));
  EXPECT_EQ(0u, o.n());
  EXPECT_EQ(nullptr, o.pu());
  EXPECT_EQ(bytes.size(), moved.n());
  const size_t capacity = moved.nCapacity();
  ASSERT_TRUE(moved.bReserveEmpty(1000));
  EXPECT_EQ(0u, moved.n());
  EXPECT_EQ(capacity, moved.nCapacity());
  ASSERT_TRUE(moved.bReserveEmpty(capacity + 1));
  EXPECT_GE(moved.nCapacity(), capacity + 1);
}

// The range of /proc/self/maps holding address a: its start, end and
// permissions ("" when none does).
struct MapsRange {
  uintptr_t start = 0, end = 0;
  std::string perms;
};
MapsRange RangeOf(uintptr_t a) {
  std::istringstream maps(ReadFile("/proc/self/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    MapsRange r;
    char perms[8] = {};
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3) continue;
    if (a < start || a >= end) continue;
    r.start = start;
    r.end = end;
    r.perms = perms;
    return r;
  }
  return MapsRange();
}

// The decoders' memory is in pages of the system's size (16 and 64 KiB
// on some AArch64 kernels): a buffer's capacity is whole pages, and a
// decoder thread's stack is usable from its lowest byte up, with one
// page below it that no access may reach.
TEST_F(UnpackDecoders, TheMemoryIsInPagesOfTheSystemsSize) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (!pomrix_test::SanitizerBuild()) {
    // (Under AddressSanitizer the heap serves, to the byte.)
    for (const size_t n : {size_t(1), size_t(5000), size_t(70000), (size_t(2) << 20) + 1}) {
      pomrix_unpack::CmappedBuffer o;
      ASSERT_TRUE(o.bRoomFor(n));
      EXPECT_EQ(0u, o.nCapacity() % page) << n;
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(o.pu()) % page) << n;
      std::memset(o.pu(), 1, o.nCapacity());  // every byte of it is there
    }
  }
  pomrix_unpack::CdecoderThread thread;
  uintptr_t low = 0, high = 0;
  ASSERT_TRUE(thread.bStart([&] {
    pthread_attr_t attr;
    void* stack = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    pthread_attr_getstack(&attr, &stack, &size);
    pthread_attr_destroy(&attr);
    low = reinterpret_cast<uintptr_t>(stack);
    high = low + size;
  }));
  thread.vJoin();
  ASSERT_GT(high, low);
  const MapsRange stack = RangeOf(low);
  EXPECT_EQ("rw-p", stack.perms) << "the stack's lowest byte";
  EXPECT_GE(stack.end, high) << "the whole stack in one usable range";
  // (A reservation of the same kind just below may have merged with it.)
  const MapsRange guard = RangeOf(low - 1);
  EXPECT_EQ("---p", guard.perms) << "the page below the stack";
  EXPECT_EQ(low, guard.end);
  EXPECT_LE(guard.start, low - page);
}

// In a program that has closed its standard descriptors, the input the
// decoders read (here a FIFO, which the read waits on) is never one of
// them.
TEST_F(UnpackDecoders, TheInputIsReadOffTheStandardDescriptors) {
  const std::string fifo = dir_.file("fifo.img.gz");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string packed;
  const std::string plain = Pattern(100000);
  {
    libdeflate_compressor* p = libdeflate_alloc_compressor(6);
    packed.resize(libdeflate_gzip_compress_bound(p, plain.size()));
    packed.resize(libdeflate_gzip_compress(p, plain.data(), plain.size(), &packed[0], packed.size()));
    libdeflate_free_compressor(p);
  }
  const int status = WaitStatusOfChild([&] {
    for (int fd = 0; fd < 3; ++fd) close(fd);
    int reading = -1;
    // The writer: once the read has the FIFO open, which descriptor is it
    // (the one open for reading)? Then the bytes.
    std::thread writer([&] {
      const int out = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (reading < 3 && std::chrono::steady_clock::now() < deadline) {
        DIR* d = opendir("/proc/self/fd");
        while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
          const int fd = std::atoi(e->d_name);
          char link[4096];
          const ssize_t n =
              readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), link, sizeof link);
          if (n <= 0 || std::string(link, static_cast<size_t>(n)) != fifo) continue;
          const std::string info = ReadFile("/proc/self/fdinfo/" + std::string(e->d_name));
          const size_t at = info.find("flags:");
          if (at != std::string::npos && (std::strtol(info.c_str() + at + 6, nullptr, 8) & 3) == 0)
            reading = fd;
        }
        if (d != nullptr) closedir(d);
        if (reading < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (out >= 0) {
        (void)!write(out, packed.data(), packed.size());
        close(out);
      }
    });
    CunpackedCopy copy(Cstring(fifo.c_str()), CunpackedCopy::kEveryForm);
    const bool unpacked = copy.eUnpack() == CunpackedCopy::eUnpacked &&
                          ReadFile(std::string(copy.sCopyName().string())) == plain;
    writer.join();
    return unpacked && reading >= 3 ? 0 : 1 + (reading < 0 ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
