// Makers of damaged copies of image files for the robustness tests:
// truncations, byte flips at deterministic pseudo-random places, and header
// numbers or keywords overwritten with hostile values, for the keyword
// header of native files and for the header forms of the other readers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace damaged_test {

// Turns the bytes of one intact file into a list of labelled, damaged copies in memory; writing
// them out and reading them back is left to the caller. HeaderEnd recognises the form from the
// leading bytes, and the length it returns steers where Truncations cuts, where AddFlips aims and
// how far AddFieldEdits searches. Keyword headers are taken apart by SplitText, edited as a
// TextHeader and put together again by JoinText, while the other forms are patched directly in the
// byte string. The input is never changed, since damage goes into copies. Random choices come from
// generators with given seeds, so the same input and seed give the same mutants.
struct Mutant {
  std::string sLabel;  // how to make it again
  std::string sBytes;
};

// A small deterministic generator (the same sequence on every platform).
class Rng {
 public:
  // The product wraps modulo 2^64, which is well defined for unsigned numbers. Seed 0 is usable
  // too: the state then starts at 1.
  explicit Rng(uint64_t nSeed) : m_n(nSeed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    uint64_t z = (m_n += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. For n == 0 it returns 0 without drawing, which avoids a division by zero and
  // leaves the sequence where it was.
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

 private:
  // Every draw advances this state, so adding, dropping or reordering draws in a caller changes
  // all the mutants made after that point under the same seed.
  uint64_t m_n;
};

// The prefix is 15 characters long, so the announced length starts at byte 15, where
// NativeHeaderEnd picks it up. A shorter string simply compares unequal.
inline bool bIsNative(const std::string& s) { return s.compare(0, 15, "{\nHEADER_BYTES=") == 0; }

// The length a keyword header announces (0 when it is not one).
inline size_t NativeHeaderEnd(const std::string& s) {
  if (!bIsNative(s)) return 0;
  // atol skips the leading blanks of a padded number and stops at the semicolon, so "  512;" gives
  // 512. Text without digits gives 0 and is treated like a negative length. The result is not
  // compared with the file size here; SplitText does that.
  long l = atol(s.c_str() + 15);
  return l > 0 ? static_cast<size_t>(l) : 0;
}

// Returns 0 when the four bytes do not all lie inside s, so callers can probe short files. The
// bytes D2 04 00 00 give 1234.
inline uint32_t GetLE32(const std::string& s, size_t n) {
  if (n + 4 > s.size()) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + n);
  // The top byte is widened to unsigned before the shift, because a value of 128 or more would
  // otherwise be shifted into the sign bit of an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Overwrites four bytes in place and never lengthens the string; when they do not fit, nothing is
// written and the copy stays equal to its source.
inline void PutInt32(std::string* ps, size_t n, int64_t llValue, bool bBig) {
  if (n + 4 > ps->size()) return;
  // Only the low 32 bits are kept, so -1 is stored as FF FF FF FF and INT32_MIN as 80 00 00 00 in
  // big-endian order.
  uint32_t u = static_cast<uint32_t>(llValue);
  for (int i = 0; i < 4; ++i) {
    // Byte i counts from the least significant one: it goes to n + i in little-endian order and to
    // n + 3 - i in big-endian order. 1234 becomes D2 04 00 00 or 00 00 04 D2.
    unsigned char c = static_cast<unsigned char>(u >> (8 * i));
    (*ps)[n + (bBig ? 3 - i : i)] = static_cast<char>(c);
  }
}

// Copies the bit pattern instead of converting the number, so NaN and infinity reach the file as
// they are; -1.0f is stored as the integer 0xBF800000.
inline void PutFloat(std::string* ps, size_t n, float f, bool bBig) {
  uint32_t u;
  memcpy(&u, &f, 4);
  PutInt32(ps, n, u, bBig);
}

// Where the header of a file ends, by its form.
inline size_t HeaderEnd(const std::string& s) {
  // The result is what the header claims or a fallback of 512, and may be 0 or lie beyond the end
  // of the file. Users of it have to allow for both, as AddFlips does.
  if (bIsNative(s)) return NativeHeaderEnd(s);
  if (s.compare(0, 6, "###CBF") == 0) {
    // These four bytes separate the text of a CBF binary section from its data; adding 4 gives the
    // first pixel byte.
    size_t n = s.find("\x0c\x1a\x04\xd5");
    return n == std::string::npos ? 512 : n + 4;
  }
  // A bitmap stores the offset of its pixels at byte 10. A file too short to hold that field gives
  // 0.
  if (s.compare(0, 2, "BM") == 0) return GetLE32(s, 10);
  if (s.compare(0, 6, "FORMAT") == 0) {
    // The number after HDRBLKS: counts blocks of 512 bytes, so a value of 15 puts the end at 7680.
    size_t n = s.find("HDRBLKS:");
    return n == std::string::npos ? 512 : 512 * static_cast<size_t>(atol(s.c_str() + n + 8));
  }
  if (GetLE32(s, 0) == 1234) return 4096;
  return 512;
}

inline std::vector<Mutant> Truncations(const std::string& sName, const std::string& s,
                                       size_t nHeader) {
  // The set drops lengths that coincide, such as those around a 512-byte header, and orders the
  // rest. For 1000 bytes with a 512-byte header the cuts are 0, 1, 500, 511, 512, 513 and 999.
  // With an empty file, size() - 1 wraps to a huge number, which the test against s.size() below
  // discards.
  std::set<size_t> oLengths = {0, 1, 511, 512, 513, s.size() / 2, s.size() - 1};
  if (nHeader > 0) oLengths.insert({nHeader - 1, nHeader, nHeader + 1});
  std::vector<Mutant> vec;
  for (size_t n : oLengths)
    if (n < s.size()) vec.push_back({sName + " truncated to " + std::to_string(n), s.substr(0, n)});
  return vec;
}

// nCount copies, each with one to three runs of one to eight damaged bytes;
// half the runs fall inside the header.
inline void AddFlips(std::vector<Mutant>* pvec, const std::string& sName, const std::string& s,
                     size_t nHeader, int nCount, uint64_t nSeed) {
  if (s.empty()) return;
  // One generator serves all copies in turn, so raising nCount adds mutants at the end and leaves
  // the earlier ones as they were.
  Rng oRng(nSeed);
  // A header length of 0, or one that reaches the end of the file or beyond, makes the whole file
  // the target of both kinds of run.
  const size_t nHead = (nHeader > 0 && nHeader < s.size()) ? nHeader : s.size();
  for (int k = 0; k < nCount; ++k) {
    std::string t = s;
    std::string sLabel = sName + " flips (seed " + std::to_string(nSeed) + ", #" +
                         std::to_string(k) + "):";
    const int nRuns = 1 + static_cast<int>(oRng.Below(3));
    for (int r = 0; r < nRuns; ++r) {
      // The first draw chooses between the header and the whole file. The second choice can land
      // in the header as well, and a run begun near the header's end may continue into the pixels.
      size_t nPos = oRng.Below(2) ? oRng.Below(nHead) : oRng.Below(t.size());
      size_t nLen = 1 + oRng.Below(8);
      int nMode = static_cast<int>(oRng.Below(4));
      // A run is noted as position+length/mode: "12+3/1" means three bytes from byte 12 set to
      // 0xff. The length is the one drawn, even if the run is cut off at the end of the file.
      sLabel += " " + std::to_string(nPos) + "+" + std::to_string(nLen) + "/" +
                std::to_string(nMode);
      for (size_t i = nPos; i < nPos + nLen && i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        switch (nMode) {
          // The mask is 1 to 255 and never 0, so this mode is certain to change the byte. The
          // other modes may write the value that was already there.
          case 0: c = static_cast<unsigned char>(c ^ (1 + oRng.Below(255))); break;
          case 1: c = 0xff; break;
          case 2: c = 0; break;
          // A random digit tends to keep a number in a text header readable while changing its
          // value, which gets past a parser that would refuse other bytes.
          default: c = static_cast<unsigned char>('0' + oRng.Below(10)); break;
        }
        t[i] = static_cast<char>(c);
      }
    }
    pvec->push_back({sLabel, t});
  }
}

// ------------------------------------------------------------- keyword headers

struct TextHeader {
  // Keywords in the order of the header. SplitText leaves HEADER_BYTES out because JoinText writes
  // that line itself.
  std::vector<std::pair<std::string, std::string>> vecKeys;
  // The length announced by the original header, which JoinText takes as the smallest length of
  // the rebuilt one.
  size_t nHeader = 0;
  std::string sRest;  // everything after the header

  bool Has(const std::string& sKey) const {
    for (const auto& o : vecKeys)
      if (o.first == sKey) return true;
    return false;
  }
  // Changes the first entry of that name in place, keeping the order of the header, or appends a
  // new one. This is how an edit can introduce a keyword the file did not have.
  void Set(const std::string& sKey, const std::string& sValue) {
    for (auto& o : vecKeys)
      if (o.first == sKey) {
        o.second = sValue;
        return;
      }
    vecKeys.push_back({sKey, sValue});
  }
};

inline bool SplitText(const std::string& s, TextHeader* ph) {
  ph->nHeader = NativeHeaderEnd(s);
  // A header that claims more bytes than the file holds is refused here, which keeps the scan and
  // the substr below inside the string.
  if (ph->nHeader == 0 || ph->nHeader > s.size()) return false;
  ph->vecKeys.clear();
  // Skips the opening brace and its line break, so the first item met is HEADER_BYTES.
  size_t nPos = 2;
  while (nPos < ph->nHeader && s[nPos] != '}') {
    size_t nSemi = s.find(';', nPos);
    size_t nEq = s.find('=', nPos);
    // An item without a semicolon, or without an equals sign before its semicolon, ends the scan.
    // The keywords found so far are kept and the split still counts as a success.
    if (nSemi == std::string::npos || nEq == std::string::npos || nEq > nSemi) break;
    std::string sKey = s.substr(nPos, nEq - nPos);
    if (sKey != "HEADER_BYTES") ph->vecKeys.push_back({sKey, s.substr(nEq + 1, nSemi - nEq - 1)});
    nPos = nSemi + 1;
    while (nPos < s.size() && (s[nPos] == '\n' || s[nPos] == '\r')) ++nPos;
  }
  // Cut at the announced length and not at the closing brace, so the padding is dropped and the
  // data after the header are carried over byte for byte.
  ph->sRest = s.substr(ph->nHeader);
  return true;
}

// The header rebuilt, padded to a whole number of blocks no shorter than
// before; psHeaderBytes replaces the announced length.
inline std::string JoinText(const TextHeader& h, const std::string* psHeaderBytes = nullptr) {
  std::string sBody;
  for (const auto& o : h.vecKeys) sBody += o.first + "=" + o.second + ";\n";
  sBody += "}\n\f\n";
  size_t nTotal = h.nHeader;
  while (21 + sBody.size() > nTotal) nTotal += 512;
  char ac[32];
  snprintf(ac, sizeof(ac), "%5zu", nTotal);
  std::string s = "{\nHEADER_BYTES=" + (psHeaderBytes ? *psHeaderBytes : std::string(ac)) + ";\n";
  s += sBody;
  // The padding is measured on the finished text. A replacement length of another width therefore
  // uses up or frees blanks, and the data still begin at nTotal as long as the text fits.
  if (s.size() < nTotal) s.append(nTotal - s.size(), ' ');
  return s + h.sRest;
}

// The values aim at different ways of parsing: 4294967297 is 2^32 + 1 and turns into 1 when cut to
// 32 bits, the twenty nines exceed 64 bits, and 1e9 is 1 to an integer parser but a billion to a
// floating-point one.
inline const std::vector<std::string>& HostileNumbers() {
  static const std::vector<std::string> vec = {
      "0", "-1", "-2147483648", "2147483647", "4294967297", "99999999999999999999",
      "1e9", "abc", ""};
  return vec;
}

inline void AddTextEdit(std::vector<Mutant>* pvec, const std::string& sName, const TextHeader& h,
                        const std::vector<std::pair<std::string, std::string>>& vecEdits) {
  // Works on a copy so that callers can reuse one split header for many mutants. Edits are applied
  // in order, and if a keyword is repeated the last value stands.
  TextHeader t = h;
  std::string sLabel = sName;
  for (const auto& o : vecEdits) {
    t.Set(o.first, o.second);
    sLabel += " " + o.first + "=" + o.second;
  }
  pvec->push_back({sLabel, JoinText(t)});
}

// Keyword-header edits: each number overwritten, types, compressions and
// byte orders the data are not in, keywords that send the read down other
// paths with hostile counts.
inline void AddNativeEdits(std::vector<Mutant>* pvec, const std::string& sName,
                           const std::string& s, bool bFew = false) {
  TextHeader h;
  // A file that cannot be split adds no mutants, and the caller is not told.
  if (!SplitText(s, &h)) return;
  std::vector<std::string> vecNumbers = HostileNumbers();
  if (bFew) vecNumbers = {"0", "-1", "2147483647"};
  for (const char* pcKey : {"SIZE1", "SIZE2", "BitmapSize"}) {
    // With bFew a missing BitmapSize is left alone; otherwise Set appends it, so files without a
    // mask are tested with a mask size as well.
    if (!h.Has(pcKey) && std::string(pcKey) == "BitmapSize" && bFew) continue;
    for (const std::string& v : vecNumbers) AddTextEdit(pvec, sName, h, {{pcKey, v}});
  }
  for (const std::string& v : vecNumbers)
    pvec->push_back({sName + " HEADER_BYTES text " + v, JoinText(h, &v)});
  // The short form ends here with 9 mutants, or 12 when the file has a BitmapSize.
  if (bFew) return;
  for (const char* pcType : {"long int", "unsigned long int", "unsigned char", "signed char",
                             "float IEEE", "short int", "Compressed", "bogus"})
    AddTextEdit(pvec, sName, h, {{"Data_type", pcType}});
  for (const char* pcComp : {"KORVA", "NQS1", "PCK", "BS1", "CBF", "WinBMP", "junk"})
    AddTextEdit(pvec, sName, h, {{"COMPRESSION", pcComp}});
  AddTextEdit(pvec, sName, h, {{"BYTE_ORDER", "middle_endian"}});
  // Each inner list makes one mutant with all its edits together, because a hostile count has to
  // stand in the same header as the keyword that selects its path.
  const std::vector<std::vector<std::pair<std::string, std::string>>> vecPaths = {
      {{"COMPRESSION", "KORVA"}, {"KORVA_RECORD_SIZE", "-5"}, {"KORVA_READ_LINES", "2147483647"}},
      {{"COMPRESSION", "KORVA"}, {"KORVA_RECORD_SIZE", "2147483647"}, {"KORVA_READ_LINES", "3"}},
      {{"COMPRESSION", "KORVA"}, {"KORVA_RECORD_SIZE", "1"}, {"KORVA_READ_START", "-100"},
       {"KORVA_READ_LINES", "1"}},
      {{"COMPRESSION", "KORVA"}, {"KORVA_RECORD_SIZE", "64"}, {"KORVA_READ_START", "1"},
       {"KORVA_READ_LINES", "2147483647"}, {"POMRIX_KORVA_DEJIT", "-2147483648"}},
      {{"COMPRESSION", "KORVA"}, {"KORVA_RECORD_SIZE", "64"}, {"KORVA_READ_LINES", "2"},
       {"POMRIX_KORVA_DEJIT", "2147483647"}, {"KORVA_COMPRESSION_RATIO", "nan"}},
      {{"COMPRESSION", "PCK"}, {"OVERFLOW_COUNT", "2147483647"}},
      {{"COMPRESSION", "PCK"}, {"OVERFLOW_COUNT", "3"}, {"OVERFLOW_VALUES", "1e30 -5 nan"},
       {"OVERFLOW_OFFSET", "-1 2147483647 5"}},
      {{"COMPRESSION", "BS1"}, {"NOVERFL", "2147483647"}},
      {{"DETECTOR_NAMES", "DIP2030_"}},
      {{"DETECTOR_NAMES", "DIP2030_"}, {"DIP2030_Compression", "-1"}},
      {{"DETECTOR_NAMES", "DODI_"}, {"Data_type", "long int"}},
      {{"CRYSTAL_GONIO_NUM_SHADOWS", "2147483647"}},
      {{"KORVA_COMPRESSION_RATIO", "1e38"}, {"SATURATED_VALUE", "-1e38"}},
      {{"KORVA_COMPRESSION_RATIO", "0"}, {"Data_type", "unsigned short int"}},
      {{"OSC_START", "1e308"}, {"OSC_RANGE", "nan"}},
      {{"PHIST", "-1e308"}, {"PHIINC", "inf"}},
      {{"SCAN_TEMPLATE", std::string(300, '?')}},
      {{"BitmapSize", "7"}},
      {{"BitmapSize", "4"}},
      {{"ROTATION", "1 2 3 4 5 6 7 8 9 10 11 12"}, {"OSC_START", "1"}, {"OSC_RANGE", "1"}},
  };
  for (const auto& vecEdits : vecPaths) AddTextEdit(pvec, sName, h, vecEdits);

  // The end mark taken away: the header text runs into the pixels.
  std::string t = s;
  size_t nEnd = t.find("}\n\f\n");
  // The mark must start inside the header, so that equal bytes among the pixels are not mistaken
  // for it.
  if (nEnd != std::string::npos && nEnd < h.nHeader) {
    // Four blanks replace the four characters of the mark, which keeps the length of the header
    // and the place of the pixels.
    t.replace(nEnd, 4, "    ");
    pvec->push_back({sName + " without end mark", t});
    std::string u = t;
    // Overwrites the five characters after the prefix with five others, so no later byte moves.
    u.replace(15, 5, "    0");
    pvec->push_back({sName + " without end mark, HEADER_BYTES 0", u});
  }
}

// Claims of enormous images in a keyword header, alone and with the
// compressions that send the read to other pixel readers.
inline void AddHugeClaims(std::vector<Mutant>* pvec, const std::string& s) {
  TextHeader h;
  if (!SplitText(s, &h)) return;
  // The products are chosen to break 32-bit arithmetic: 65536 x 65536 is 2^32 and wraps to 0,
  // 46341 squared is just above 2^31 - 1, and 100000 x 30000 fits an unsigned but not a signed
  // integer.
  const std::vector<std::pair<std::string, std::string>> vecDims = {
      {"65536", "65536"}, {"2147483647", "2147483647"}, {"46341", "46341"},
      {"2147483647", "1"}, {"1", "2147483647"}, {"100000", "30000"}};
  // Six compressions, three types and six sizes make 108 mutants.
  for (const char* pcComp : {"None", "KORVA", "PCK", "BS1", "CBF", "WinBMP"})
    for (const char* pcType : {"unsigned short int", "long int", "float IEEE"})
      for (const auto& oDims : vecDims)
        AddTextEdit(pvec, "huge", h,
                    {{"SIZE1", oDims.first}, {"SIZE2", oDims.second}, {"COMPRESSION", pcComp},
                     {"Data_type", pcType}});
  for (const char* pcValue : {"2147483647", "2147483646", "1073741824"})
    AddTextEdit(pvec, "huge", h, {{"BitmapSize", pcValue}});
  for (std::string v : {"2147483647", "99999999999", "1073741824"})
    pvec->push_back({"huge HEADER_BYTES " + v, JoinText(h, &v)});
  AddTextEdit(pvec, "huge", h, {{"COMPRESSION", "PCK"}, {"OVERFLOW_COUNT", "2147483647"}});
  AddTextEdit(pvec, "huge", h,
              {{"COMPRESSION", "KORVA"}, {"KORVA_READ_LINES", "2147483647"},
               {"KORVA_RECORD_SIZE", "2147483647"}});
  AddTextEdit(pvec, "huge", h, {{"CRYSTAL_GONIO_NUM_SHADOWS", "2147483647"}});
}

// ------------------------------------------------------------- other header forms

// Replaces the rest of the line after the first sKey with " value".
inline bool ReplaceLineValue(std::string* ps, const std::string& sKey, const std::string& sValue,
                             size_t nLimit) {
  size_t n = ps->find(sKey);
  // A key that is absent or starts beyond nLimit leaves the text untouched; the false result tells
  // the caller not to add a mutant equal to the original.
  if (n == std::string::npos || n > nLimit) return false;
  n += sKey.size();
  size_t nEol = ps->find_first_of("\r\n", n);
  if (nEol == std::string::npos) return false;
  // The line end is kept, but a value of another length changes the size of the file and moves
  // everything after it.
  ps->replace(n, nEol - n, " " + sValue);
  return true;
}

// Replaces the value of an 80-character "KEY    :value" field in place.
inline bool ReplaceBlockField(std::string* ps, const std::string& sKey8, const std::string& sValue,
                              size_t nLimit) {
  // Looks only at the starts of 80-character fields, so the same text inside a value is not taken
  // for a key.
  for (size_t i = 0; i + 80 <= ps->size() && i < nLimit; i += 80) {
    if (ps->compare(i, sKey8.size(), sKey8) == 0) {
      // The value is cut or padded to exactly 72 characters after the 8 of the key, so no other
      // field moves.
      std::string v = sValue.substr(0, 72);
      v.resize(72, ' ');
      ps->replace(i + 8, 72, v);
      return true;
    }
  }
  return false;
}

// Hostile numbers in the header of each form the fixtures come in.
inline void AddFieldEdits(std::vector<Mutant>* pvec, const std::string& sName,
                          const std::string& s, bool bFew = false) {
  const size_t nHeader = HeaderEnd(s);
  std::vector<std::string> vecNumbers = HostileNumbers();
  if (bFew) vecNumbers = {"0", "-1", "2147483647"};
  if (bIsNative(s)) {
    AddNativeEdits(pvec, sName, s, bFew);
    return;
  }
  if (s.compare(0, 6, "###CBF") == 0) {
    // The colon belongs to each key: without it X-Binary-Size would also match the longer names
    // that begin the same way.
    for (const char* pcKey :
         {"X-Binary-Size:", "X-Binary-Size-Fastest-Dimension:", "X-Binary-Size-Second-Dimension:",
          "X-Binary-Number-of-Elements:", "X-Binary-Size-Padding:"})
      for (const std::string& v : vecNumbers) {
        std::string t = s;
        if (ReplaceLineValue(&t, pcKey, v, nHeader))
          pvec->push_back({sName + " " + pcKey + v, t});
      }
    if (bFew) return;
    for (const char* pcType : {"\"signed 8-bit integer\"", "\"unsigned 64-bit integer\"",
                               "\"signed 32-bit real IEEE\"", "\"nonsense\""}) {
      std::string t = s;
      if (ReplaceLineValue(&t, "X-Binary-Element-Type:", pcType, nHeader))
        pvec->push_back({sName + " element type " + pcType, t});
    }
    // Without the digest the damaged pixel stream reaches the decoder:
    // random bytes, escape bytes only, and flips.
    std::string sNoDigest = s;
    size_t nDigest = sNoDigest.find("Content-MD5:");
    if (nDigest != std::string::npos && nDigest < nHeader && nHeader < s.size()) {
      // Spoiling one letter hides the digest line from a search for its name without changing the
      // length of the header, so nHeader still marks the first pixel byte.
      sNoDigest[nDigest] = 'X';
      Rng oRng(2024);
      for (int k = 0; k < 3; ++k) {
        std::string t = sNoDigest;
        // Form 0 is random, form 1 is 0x80 throughout and form 2 alternates 0x80 and 0 by even and
        // odd position. The filling runs to the end of the file, over anything that follows the
        // pixels.
        for (size_t i = nHeader; i < t.size(); ++i)
          t[i] = k == 0 ? static_cast<char>(oRng.Next()) : (k == 1 ? '\x80' : "\x80\x00"[i % 2]);
        pvec->push_back({sName + " without digest, pixel stream form " + std::to_string(k), t});
      }
      std::vector<Mutant> vecFlips;
      // Passing 0 as the header length spreads the flips over the whole file instead of aiming
      // half of them at the header.
      AddFlips(&vecFlips, sName + " without digest", sNoDigest, 0, 20, 2025);
      for (Mutant& o : vecFlips) pvec->push_back(o);
    }
    for (const char* pcConv : {"\"x-CBF_PACKED\"", "\"x-CBF_NONE\"", "\"x-CBF_CANONICAL\""}) {
      std::string t = s;
      size_t n = t.find("\"x-CBF_BYTE_OFFSET\"");
      if (n != std::string::npos) {
        // 19 is the length of the quoted name being replaced. The pixel bytes stay as they were,
        // so the decoder named now meets a stream written for another.
        t.replace(n, 19, pcConv);
        pvec->push_back({sName + " conversion " + pcConv, t});
      }
    }
    return;
  }
  if (s.compare(0, 6, "FORMAT") == 0) {
    for (const char* pcKey : {"NROWS  :", "NCOLS  :", "HDRBLKS:", "NOVERFL:", "NPIXELB:",
                              "FORMAT :", "VERSION:"})
      for (const std::string& v : vecNumbers) {
        std::string t = s;
        if (ReplaceBlockField(&t, pcKey, v, nHeader))
          pvec->push_back({sName + " " + pcKey + v, t});
      }
    for (const char* pcOverflow : {"2147483647 2147483647 2147483647", "-5 -5 -5", "1 1 1",
                                   "0 99999 99999", "348 -1 14", "1 2"}) {
      std::string t = s;
      if (ReplaceBlockField(&t, "NOVERFL:", pcOverflow, nHeader))
        pvec->push_back({sName + " NOVERFL " + pcOverflow, t});
    }
    for (const char* pcPix : {"2 1", "4 4", "1 2", "3 3", "0 0"}) {
      std::string t = s;
      if (ReplaceBlockField(&t, "NPIXELB:", pcPix, nHeader))
        pvec->push_back({sName + " NPIXELB " + pcPix, t});
    }
    return;
  }
  // 0x40000000 is 2^30, which becomes 2^32 when multiplied by four bytes per pixel and so wraps to
  // 0 in 32 bits; 65536 does the same when squared.
  const std::vector<int64_t> vecInts = {0, -1, INT32_MIN, INT32_MAX, 65536, 100000, 0x40000000};
  if (s.compare(0, 2, "BM") == 0) {
    // Some of these fields are only two bytes wide: the write at 26 covers the planes and the bit
    // count, and the one at 28 the bit count and half of the compression.
    for (size_t nOff : {2, 10, 14, 18, 22, 26, 28, 30, 34, 46, 50})
      for (int64_t v : vecInts) {
        std::string t = s;
        PutInt32(&t, nOff, v, false);
        pvec->push_back({sName + " int32 at " + std::to_string(nOff) + " = " + std::to_string(v), t});
      }
    // Bit counts and compressions a bitmap may claim.
    for (int nBits : {1, 4, 16, 32, 0, 255})
      for (int nComp : {0, 1, 2, 3}) {
        std::string t = s;
        t[28] = static_cast<char>(nBits);
        t[29] = 0;
        PutInt32(&t, 30, nComp, false);
        pvec->push_back({sName + " bits " + std::to_string(nBits) + " compression " +
                             std::to_string(nComp), t});
      }
    return;
  }
  if (GetLE32(s, 0) == 1234) {
    // Word 0 is left at 1234, since that value is what identifies this form. The others cover
    // bytes 4 to 63.
    for (size_t nWord = 1; nWord < 16; ++nWord)
      for (int64_t v : vecInts) {
        std::string t = s;
        PutInt32(&t, 4 * nWord, v, false);
        pvec->push_back({sName + " word " + std::to_string(nWord) + " = " + std::to_string(v), t});
      }
    // The text part of the header.
    for (const char* pcKey : {"PIX", "SCANNER", "HIGH", "FORMAT", "PHI", "OMEGA"}) {
      std::string t = s;
      // The search starts at byte 128, past the binary words, and the line break in front makes
      // sure the keyword begins a line.
      size_t n = t.find(std::string("\n") + pcKey, 128);
      if (n == std::string::npos || n > nHeader) continue;
      t.replace(n + 1 + strlen(pcKey), 20, " 2147483647 -2147483648 ");
      pvec->push_back({sName + " text " + pcKey, t});
    }
  }
}

// Hostile numbers in a KORVA header's integer fields and its ratio and
// pixel size (stored big-endian when bBig).
inline void AddKorvaEdits(std::vector<Mutant>* pvec, const std::string& sName,
                          const std::string& s, bool bBig) {
  // 10000 and 10001 lie on either side of the largest dimension the format allows.
  const std::vector<int64_t> vecInts = {0, -1, INT32_MIN, INT32_MAX, 65536, 10000, 10001};
  for (size_t nOff : {768, 772, 784, 788, 792, 796, 852, 856, 980})
    for (int64_t v : vecInts) {
      std::string t = s;
      PutInt32(&t, nOff, v, bBig);
      pvec->push_back({sName + " int32 at " + std::to_string(nOff) + " = " + std::to_string(v), t});
    }
  // 1e38 is still finite, but ten times that no longer fits a float, so it tests arithmetic on the
  // value as well as the value itself.
  const float afFloats[] = {0.0f, -1.0f, 1e38f, -1e38f, __builtin_nanf(""), __builtin_inff()};
  for (size_t nOff : {776, 800, 844, 860, 920})
    for (float f : afFloats) {
      std::string t = s;
      PutFloat(&t, nOff, f, bBig);
      pvec->push_back({sName + " float at " + std::to_string(nOff) + " = " + std::to_string(f), t});
    }
}

}  // namespace damaged_test
