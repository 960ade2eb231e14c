// What CBFlib's parser takes for CIF texts, against what the framing check's
// model of its tree says they cost: the calibration of kCbfCifBudget.
//
// usage: cbf_tree_bench [TEXTS [SEED [RUNS]]] [--full] [--write N FILE]
//
// Each text is put after (or before) the binary section of a small CBF
// frame written by CBFlib, parsed by CBFlib as the CBF reader parses it
// (cbf_read_widefile without digests, its messages to a file, the
// allocator set as in the reader's helper process), each time in a new
// process, RUNS times (default 3; the shortest counts), and
// checked by eCbfCheckFraming, which gives its cost.  What is timed is the
// CPU time of the parse (and of the release of CBFlib's tree), so that a
// busy machine changes it less than the wall time; a machine that does
// little else still gives the truest figures.  The texts are the shapes known to cost CBFlib the most
// (repeated data blocks, save frames and loop columns among them, data
// blocks nested in save frames left open, binary sections) and TEXTS
// (default 200) random texts from SEED (default 1) that mix every
// construct: new and repeated data blocks, save frames, categories,
// columns and loops in any letter case, items without a category, items
// after loops, save frames left open, data blocks nested in them (chains
// of them, named anew or again), data names without a value and values
// without a data name, incomplete loop rows, comments, text fields, quoted
// values, binary sections (MIME headers of some or all of their fields),
// "global_" and "stop_", invalid bytes, LF or CR LF line ends.  A
// random text the check refuses (beyond the budget or the nesting depth)
// is made again at half its size, so that the texts timed stay near or
// below the budget.
//
// Printed: each text's CBFlib time (less the bare frame's), its cost as a
// fraction of the budget, and their ratio, the time CBFlib would take on
// text of that kind at the budget; then the largest and the smallest
// ratio over all the texts, shapes and random ones, that take CBFlib 20 ms
// or more.  The largest is what
// the budget means at worst; the smallest how much stricter it is for some
// texts than for others.  The known shapes at the sizes measured first
// (seconds to a minute of CBFlib's time) are checked but only timed with
// --full.  With --write, random text N (a whole file) is written to FILE
// instead, and nothing is timed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <cbf.h>

#include "cbf_framing.h"
#include "cbf_parse.h"

namespace {

// ---- the frame ------------------------------------------------------------------

// A 64 x 48 frame of byte-offset counts written by CBFlib, with a header.
std::string sFrame(const std::string& sDir) {
  std::vector<int32_t> vec(64 * 48);
  for (size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<int32_t>((i * 7919) % 1000);
  cbf_handle h = nullptr;
  int nErr = cbf_make_handle(&h);
  nErr |= cbf_new_datablock(h, "image_1");
  nErr |= cbf_new_category(h, "array_data");
  nErr |= cbf_new_column(h, "header_convention");
  nErr |= cbf_set_value(h, "PILATUS_1.2");
  nErr |= cbf_new_column(h, "header_contents");
  nErr |= cbf_set_value(h, "\n# Detector: PILATUS 6M, S/N 60-0100\n# Exposure_time 0.1 s\n");
  nErr |= cbf_new_column(h, "data");
  nErr |= cbf_set_integerarray_wdims_fs(h, CBF_BYTE_OFFSET, 1, vec.data(), sizeof(int32_t), 1,
                                        vec.size(), "little_endian", 64, 48, 0, 4095);
  const std::string sPath = sDir + "/frame.cbf";
  FILE* pFile = std::fopen(sPath.c_str(), "wb+");
  if (pFile == nullptr || nErr != 0) {
    std::fprintf(stderr, "cbf_tree_bench: cannot write the frame\n");
    std::exit(1);
  }
  nErr = cbf_write_widefile(h, pFile, 1, CBF, MSG_DIGEST | MIME_HEADERS, 0);
  cbf_free_handle(h);
  FILE* pIn = std::fopen(sPath.c_str(), "rb");
  std::string s;
  char ac[65536];
  size_t n;
  while (pIn != nullptr && (n = std::fread(ac, 1, sizeof(ac), pIn)) > 0) s.append(ac, n);
  if (pIn != nullptr) std::fclose(pIn);
  if (nErr != 0 || s.empty()) {
    std::fprintf(stderr, "cbf_tree_bench: cannot write the frame\n");
    std::exit(1);
  }
  return s;
}

// The frame with the text after its binary section, or before it (after
// the frame's "data_image_1" line).
std::string sWrapped(const std::string& sFrameText, const std::string& sText, bool bBefore) {
  if (!bBefore) return sFrameText + sText;
  const size_t nBlock = sFrameText.find("data_image_1");
  const size_t nAt = sFrameText.find('\n', nBlock) + 1;
  return sFrameText.substr(0, nAt) + sText + sFrameText.substr(nAt);
}

// ---- CBFlib's time and the model's cost ------------------------------------------

struct tMeasure {
  double dSeconds = 0;  // CBFlib's shortest parse
  long long llCost = 0;
  eCbfFraming eVerdict = eCbfFramingGood;
};

// One parse by CBFlib, as the CBF reader does it: its seconds.  CBFlib's
// messages go to standard error: to a file, as a converter's often does.
double dCpuSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double dParse(const char* pcPath, const char* pcLog) {
  const int nLog = open(pcLog, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (nLog >= 0) dup2(nLog, 2);
  // The allocator as the reader's helper process has it.
  vPrepareCbfParseProcess();
  const double d0 = dCpuSeconds();
  FILE* pFile = std::fopen(pcPath, "rb");
  cbf_handle h = nullptr;
  cbf_make_handle(&h);
  if (pFile != nullptr) cbf_read_widefile(h, pFile, MSG_NODIGEST);
  cbf_find_tag(h, "_array_data.data");
  cbf_free_handle(h);
  std::fflush(stderr);
  return dCpuSeconds() - d0;
}

// One parse in a new process of this program, so that each starts from the
// memory state of a new reader (CBFlib's time to grow its arrays depends
// much on what the allocator holds from earlier work): its seconds, or a
// negative number when the child could not tell.
double dOneParse(const std::string& sPath, const std::string& sLog) {
  int anPipe[2];
  if (pipe(anPipe) != 0) return -1;
  const pid_t nPid = fork();
  if (nPid < 0) return -1;
  if (nPid == 0) {
    close(anPipe[0]);
    dup2(anPipe[1], 1);
    execl("/proc/self/exe", "cbf_tree_bench", "--parse", sPath.c_str(), sLog.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(anPipe[1]);
  char ac[64] = {0};
  const ssize_t n = read(anPipe[0], ac, sizeof(ac) - 1);
  close(anPipe[0]);
  int nStatus = 0;
  waitpid(nPid, &nStatus, 0);
  if (n <= 0 || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) return -1;
  return std::atof(ac);
}

double dCbflibSeconds(const std::string& sPath, const std::string& sLog, int nRuns) {
  double dBest = 1e30;
  for (int i = 0; i < nRuns; ++i) {
    const double d = dOneParse(sPath, sLog);
    if (d >= 0) dBest = std::min(dBest, d);
  }
  return dBest;
}

tMeasure tMeasureOf(const std::string& sFile, const std::string& sDir, int nRuns, bool bTime) {
  tMeasure t;
  std::vector<tCbfSection> vec;
  t.eVerdict = eCbfCheckFraming(reinterpret_cast<const uint8_t*>(sFile.data()), sFile.size(),
                                &vec, nullptr, &t.llCost);
  if (!bTime) return t;
  const std::string sPath = sDir + "/text.cbf";
  FILE* pOut = std::fopen(sPath.c_str(), "wb");
  if (pOut == nullptr || std::fwrite(sFile.data(), 1, sFile.size(), pOut) != sFile.size()) {
    std::fprintf(stderr, "cbf_tree_bench: cannot write %s\n", sPath.c_str());
    std::exit(1);
  }
  std::fclose(pOut);
  t.dSeconds = dCbflibSeconds(sPath, sDir + "/messages.log", nRuns);
  return t;
}

// ---- texts -----------------------------------------------------------------------

// A small deterministic generator (xorshift), the same texts everywhere.
class Crandom {
 public:
  explicit Crandom(uint64_t u) : m_u(u * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t uNext() {
    m_u ^= m_u << 13;
    m_u ^= m_u >> 7;
    m_u ^= m_u << 17;
    return m_u;
  }
  // 0 .. n-1
  size_t nBelow(size_t n) { return n == 0 ? 0 : static_cast<size_t>(uNext() % n); }
  bool bChance(double d) { return static_cast<double>(uNext() % 1000000) < d * 1e6; }
  double dUnit() { return static_cast<double>(uNext() % 1000000) / 1e6; }

 private:
  uint64_t m_u;
};

// A name in a random letter case (CBFlib compares names in any case).
std::string sAnyCase(Crandom* pr, const std::string& s) {
  std::string t = s;
  if (!pr->bChance(0.2)) return t;
  for (char& c : t) {
    if (c >= 'a' && c <= 'z' && pr->bChance(0.5)) c = static_cast<char>(c - 'a' + 'A');
  }
  return t;
}

// What a random text holds: the chances of each construct, drawn once for
// each text so that some texts repeat much and others not at all.
struct tStyle {
  double dBlock, dRepeatBlock, dFrame, dRepeatFrame, dOpenFrame, dLoop, dNewCategory,
      dNewColumn, dItem, dNoValue, dExtraValue, dIncomplete, dComment, dTextField, dQuoted,
      dInvalid, dNest, dSection, dSectionFields;
  size_t nLoopColumns, nLoopRows;
  int nNameStyle;  // 0 short names, 1 long ones, 2 long ones that share a long start
  bool bCrLf;
  bool bBefore;
};

tStyle tStyleOf(Crandom* pr) {
  tStyle s;
  auto fnMaybe = [&](double dMax) { return pr->bChance(0.5) ? pr->dUnit() * dMax : 0.0; };
  s.dBlock = fnMaybe(0.05);
  s.dRepeatBlock = pr->dUnit();
  s.dFrame = fnMaybe(0.05);
  s.dRepeatFrame = pr->dUnit();
  s.dOpenFrame = fnMaybe(0.3);
  s.dLoop = fnMaybe(0.3);
  s.dNewCategory = pr->dUnit() * pr->dUnit();
  s.dNewColumn = pr->dUnit();
  s.dItem = fnMaybe(0.3);
  s.dNoValue = fnMaybe(0.1);
  s.dExtraValue = fnMaybe(0.1);
  s.dIncomplete = fnMaybe(0.5);
  s.dComment = fnMaybe(0.2);
  s.dTextField = fnMaybe(0.2);
  s.dQuoted = fnMaybe(0.3);
  s.dInvalid = fnMaybe(0.01);
  s.dNest = fnMaybe(1.0);
  s.dSection = fnMaybe(0.3);
  s.dSectionFields = pr->dUnit();
  s.nLoopColumns = 1 + pr->nBelow(pr->bChance(0.3) ? 200 : 6);
  s.nLoopRows = 1 + pr->nBelow(pr->bChance(0.3) ? 5000 : 50);
  s.nNameStyle = static_cast<int>(pr->nBelow(3));
  s.bCrLf = pr->bChance(0.5);
  s.bBefore = pr->bChance(0.2);
  return s;
}

// Builds a random text of about nTokens tokens in a style.
class CtextMaker {
 public:
  CtextMaker(Crandom* pr, const tStyle& s) : m_pr(pr), m_s(s) {}

  std::string sMake(size_t nTokens) {
    m_sText.clear();
    m_nTokens = 0;
    vLine("data_t0");
    m_vecBlocks.assign(1, "t0");
    vNewBlockState();
    while (m_nTokens < nTokens) vElement();
    // (CBFlib fails on a save frame the text leaves open.)
    if (m_bFrameOpen) vLine("save_");
    return m_sText;
  }

 private:
  void vEnd() { m_sText += m_s.bCrLf ? "\r\n" : "\n"; }
  void vLine(const std::string& s) {
    m_sText += s;
    vEnd();
    ++m_nTokens;
  }
  std::string sName(const char* pcKind, size_t n) {
    // (A data name holds two of these and stays within 75 bytes.)
    static const std::string sLong(30, 'q');
    char ac[32];
    std::snprintf(ac, sizeof(ac), "%s%zu", pcKind, n);
    if (m_s.nNameStyle == 1) return std::string(ac) + sLong.substr(0, 18 + n % 10);
    if (m_s.nNameStyle == 2) return sLong.substr(0, 18 + n % 10) + ac;
    return ac;
  }
  std::string sValue() {
    const size_t n = m_pr->nBelow(1000);
    if (m_pr->bChance(m_s.dQuoted))
      return m_pr->bChance(0.5) ? "'a value " + std::to_string(n) + "'" : "\"v " + std::to_string(n) + "\"";
    if (m_pr->bChance(0.02)) return m_pr->bChance(0.5) ? "global_" : "stop_";
    if (m_pr->bChance(m_s.dInvalid)) return "v\xe9" + std::to_string(n);
    return std::to_string(n);
  }
  // A binary section as a value: its MIME header of the encoding and the
  // size, and some of the other fields, then a few bytes of data.
  void vSection() {
    static const char* const apcFields[] = {
        "Content-Type: application/octet-stream;",
        "     conversions=\"x-CBF_BYTE_OFFSET\"",
        "X-Binary-ID: 1",
        "X-Binary-Element-Type: \"signed 32-bit integer\"",
        "X-Binary-Element-Byte-Order: LITTLE_ENDIAN",
        "X-Binary-Number-of-Elements: 4",
        "X-Binary-Size-Fastest-Dimension: 2",
        "X-Binary-Size-Second-Dimension: 2",
        "X-Binary-Size-Padding: 1"};
    const size_t nData = 1 + m_pr->nBelow(16);
    vEnd();
    m_sText += ";";
    vEnd();
    m_sText += "--CIF-BINARY-FORMAT-SECTION--";
    vEnd();
    bool bType = false;
    for (size_t i = 0; i < sizeof(apcFields) / sizeof(apcFields[0]); ++i) {
      // (The conversions line continues the Content-Type line.)
      const bool bTake = i == 1 ? bType : m_pr->bChance(m_s.dSectionFields);
      if (i == 0) bType = bTake;
      if (!bTake) continue;
      m_sText += apcFields[i];
      vEnd();
    }
    m_sText += "Content-Transfer-Encoding: BINARY";
    vEnd();
    m_sText += "X-Binary-Size: " + std::to_string(nData);
    vEnd();
    vEnd();
    m_sText += std::string("\x0c\x1a\x04\xd5", 4) + std::string(nData, 'x');
    vEnd();
    m_sText += "--CIF-BINARY-FORMAT-SECTION----";
    vEnd();
    m_sText += ";";
    vEnd();
    ++m_nTokens;
  }
  void vValue() {
    if (m_pr->bChance(m_s.dSection)) return vSection();
    if (m_pr->bChance(m_s.dTextField)) {
      vEnd();
      m_sText += ";";
      vLine("a text field " + std::to_string(m_pr->nBelow(100)));
      m_sText += ";";
      vEnd();
      return;
    }
    m_sText += " " + sValue();
    ++m_nTokens;
  }
  void vNewBlockState() {
    m_nCategories = 0;
    m_vecColumns.clear();
    m_bFrameOpen = false;
  }
  // A data name of the current block or frame: a new category or one named
  // before, a new column or one named before; or an item.
  std::string sDataName(size_t* pnCategory) {
    if (m_pr->bChance(m_s.dItem)) return "_" + sAnyCase(m_pr, sName("item", m_pr->nBelow(m_nItems++ + 1)));
    size_t nCategory;
    if (m_nCategories == 0 || m_pr->bChance(m_s.dNewCategory)) {
      nCategory = m_nCategories++;
      m_vecColumns.push_back(0);
    } else {
      nCategory = m_pr->nBelow(m_nCategories);
    }
    if (pnCategory != nullptr) {
      if (*pnCategory != SIZE_MAX) nCategory = *pnCategory;
      *pnCategory = nCategory;
    }
    size_t& rnColumns = m_vecColumns[nCategory];
    size_t nColumn;
    if (rnColumns == 0 || m_pr->bChance(m_s.dNewColumn)) {
      nColumn = rnColumns++;
    } else {
      nColumn = m_pr->nBelow(rnColumns);
    }
    return "_" + sAnyCase(m_pr, sName("cat", nCategory)) + "." + sAnyCase(m_pr, sName("col", nColumn));
  }
  void vElement() {
    if (m_pr->bChance(m_s.dComment)) {
      m_sText += "# a comment, 'quoted' _not.a_name data_no";
      if (m_pr->bChance(m_s.dInvalid * 10)) m_sText += "\x01\xff";
      vEnd();
    }
    if (m_pr->bChance(m_s.dBlock)) {
      std::string sBlock;
      if (m_pr->bChance(m_s.dRepeatBlock)) {
        sBlock = m_vecBlocks[m_pr->nBelow(m_vecBlocks.size())];
      } else {
        sBlock = sName("b", m_vecBlocks.size());
        m_vecBlocks.push_back(sBlock);
      }
      // A save frame left open before the block: the block is made in it,
      // one level deeper than where the text stands.
      if (!m_bFrameOpen && m_pr->bChance(m_s.dNest)) {
        std::string sFrame;
        if (!m_vecFrames.empty() && m_pr->bChance(m_s.dRepeatFrame)) {
          sFrame = m_vecFrames[m_pr->nBelow(m_vecFrames.size())];
        } else {
          sFrame = sName("f", m_vecFrames.size());
          m_vecFrames.push_back(sFrame);
        }
        vLine("save_" + sAnyCase(m_pr, sFrame));
        m_bFrameOpen = true;
        m_bFrameUnclosed = true;
        vAssignment();
      }
      vLine("data_" + sAnyCase(m_pr, sBlock));
      vNewBlockState();
      m_bFrameUnclosed = false;
      // (A block is never left empty: a value must not follow its header.)
      vAssignment();
      return;
    }
    if (m_pr->bChance(m_s.dFrame)) {
      if (m_bFrameOpen && !m_pr->bChance(m_s.dOpenFrame)) {
        vLine("save_");
        m_bFrameUnclosed = false;
      }
      std::string sFrame;
      if (!m_vecFrames.empty() && m_pr->bChance(m_s.dRepeatFrame)) {
        sFrame = m_vecFrames[m_pr->nBelow(m_vecFrames.size())];
      } else {
        sFrame = sName("f", m_vecFrames.size());
        m_vecFrames.push_back(sFrame);
      }
      vLine("save_" + sAnyCase(m_pr, sFrame));
      m_bFrameOpen = true;
      m_bFrameUnclosed = true;
      vAssignment();
      if (m_pr->bChance(0.3)) {
        vLine("save_");
        m_bFrameOpen = false;
        m_bFrameUnclosed = false;
      }
      return;
    }
    if (m_pr->bChance(m_s.dLoop)) return vLoopOf();
    vAssignment();
  }
  void vAssignment() {
    m_sText += sDataName(nullptr);
    ++m_nTokens;
    if (m_pr->bChance(m_s.dNoValue)) {
      // A data name without a value, then another data name.
      vEnd();
      m_sText += sDataName(nullptr);
      ++m_nTokens;
    }
    vValue();
    while (m_pr->bChance(m_s.dExtraValue)) vValue();
    vEnd();
  }
  void vLoopOf() {
    vLine("loop_");
    const size_t nColumns = 1 + m_pr->nBelow(m_s.nLoopColumns);
    // Most loops name columns of one category; some mix in others and items.
    size_t nCategory = SIZE_MAX;
    const bool bMixed = m_pr->bChance(0.2);
    for (size_t i = 0; i < nColumns; ++i) {
      size_t nFixed = bMixed ? SIZE_MAX : nCategory;
      std::string sColumn = sDataName(&nFixed);
      if (nCategory == SIZE_MAX) nCategory = nFixed;
      // No item first in a loop after a save frame opens, up to its "save_"
      // (CBFlib cannot take one in a save frame).
      if (i == 0 && m_bFrameUnclosed && sColumn.find('.') == std::string::npos)
        sColumn = "_" + sName("cat", nCategory) + ".x";
      vLine(sColumn);
    }
    const size_t nRows = 1 + m_pr->nBelow(m_s.nLoopRows);
    size_t nValues = nRows * nColumns;
    if (m_pr->bChance(m_s.dIncomplete)) nValues -= m_pr->nBelow(nColumns);
    for (size_t i = 0; i < nValues; ++i) {
      vValue();
      if ((i + 1) % nColumns == 0) vEnd();
    }
    vEnd();
  }

  Crandom* m_pr;
  tStyle m_s;
  std::string m_sText;
  size_t m_nTokens = 0;
  std::vector<std::string> m_vecBlocks, m_vecFrames;
  size_t m_nCategories = 0, m_nItems = 0;
  std::vector<size_t> m_vecColumns;
  bool m_bFrameOpen = false;
  bool m_bFrameUnclosed = false;
};

// The shapes known to cost CBFlib the most, n of each.
std::string sShape(const std::string& sShapeName, long n, long nEach) {
  std::string s;
  char ac[96];
  if (sShapeName == "repeated blocks") {
    for (long b = 0; b < n; ++b) {
      s += "data_x\r\n";
      for (long i = 0; i < nEach; ++i) {
        std::snprintf(ac, sizeof(ac), "_c.i%ld_%ld %ld\r\n", b, i, i);
        s += ac;
      }
    }
  } else if (sShapeName == "repeated save frames") {
    for (long f = 0; f < n; ++f) {
      s += "save_s\r\n";
      for (long i = 0; i < nEach; ++i) {
        std::snprintf(ac, sizeof(ac), "_c.i%ld_%ld %ld\r\n", f, i, i);
        s += ac;
      }
      s += "save_\r\n";
    }
  } else if (sShapeName == "repeated loop columns") {
    for (long l = 0; l < n; ++l) {
      s += "loop_\r\n_l.a\r\n";
      for (long i = 0; i < nEach; ++i) {
        std::snprintf(ac, sizeof(ac), "%ld\r\n", i);
        s += ac;
      }
    }
  } else if (sShapeName == "data names of one category") {
    for (long i = 0; i < n; ++i) {
      std::snprintf(ac, sizeof(ac), "_t.i%ld %ld\r\n", i, i);
      s += ac;
    }
  } else if (sShapeName == "categories") {
    for (long i = 0; i < n; ++i) {
      std::snprintf(ac, sizeof(ac), "_c%ld.i %ld\r\n", i, i);
      s += ac;
    }
  } else if (sShapeName == "categories of a long shared start") {
    for (long i = 0; i < n; ++i) {
      std::snprintf(ac, sizeof(ac), "_%s%ld.i %ld\r\n", std::string(60, 'c').c_str(), i, i);
      s += ac;
    }
  } else if (sShapeName == "data blocks") {
    for (long i = 0; i < n; ++i) {
      std::snprintf(ac, sizeof(ac), "data_b%ld\r\n_b.i %ld\r\n", i, i);
      s += ac;
    }
  } else if (sShapeName == "save frames") {
    for (long i = 0; i < n; ++i) {
      std::snprintf(ac, sizeof(ac), "save_s%ld\r\n_s.i %ld\r\nsave_\r\n", i, i);
      s += ac;
    }
  } else if (sShapeName == "loop rows") {
    s += "loop_\r\n_l.a\r\n_l.b\r\n";
    for (long i = 0; i < n; ++i) {
      std::snprintf(ac, sizeof(ac), "%ld %ld\r\n", i, i);
      s += ac;
    }
  } else if (sShapeName == "loop columns") {
    s += "loop_\r\n";
    for (long i = 0; i < n; ++i) {
      std::snprintf(ac, sizeof(ac), "_l.c%ld\r\n", i);
      s += ac;
    }
    for (long i = 0; i < n; ++i) {
      std::snprintf(ac, sizeof(ac), "%ld\r\n", i);
      s += ac;
    }
  } else if (sShapeName == "items") {
    for (long i = 0; i < n; ++i) {
      std::snprintf(ac, sizeof(ac), "_i%ld %ld\r\n", i, i);
      s += ac;
    }
  } else if (sShapeName == "values without a data name") {
    s += "_v.a 1\r\n";
    for (long i = 0; i < n; ++i) s += "v\r\n";
  } else if (sShapeName == "nested blocks") {
    // Each block in a save frame left open in the block before.
    for (long i = 0; i < n; ++i) {
      std::snprintf(ac, sizeof(ac), "save_s%ld\r\n_s.i %ld\r\ndata_b%ld\r\n", i, i, i);
      s += ac;
    }
  } else if (sShapeName == "nested blocks walked again") {
    // A chain of nEach blocks in frames left open, then n times back down
    // it from the file's first block, finding each block and frame again.
    for (long r = 0; r <= n; ++r) {
      s += "data_b0\r\n";
      for (long i = 0; i < nEach; ++i) {
        std::snprintf(ac, sizeof(ac), "save_s%ld\r\n_s.i %ld\r\ndata_b%ld\r\n", i, i, i + 1);
        s += ac;
      }
    }
  } else if (sShapeName == "binary sections in a loop" ||
             sShapeName == "binary sections of full headers") {
    const bool bFull = sShapeName == "binary sections of full headers";
    s += "loop_\r\n_b.data\r\n";
    for (long i = 0; i < n; ++i) {
      s += ";\r\n--CIF-BINARY-FORMAT-SECTION--\r\n";
      if (bFull)
        s += "Content-Type: application/octet-stream;\r\n     conversions=\"x-CBF_BYTE_OFFSET\"\r\n";
      s += "Content-Transfer-Encoding: BINARY\r\nX-Binary-Size: 1\r\n";
      if (bFull)
        s += "X-Binary-ID: 1\r\nX-Binary-Element-Type: \"signed 32-bit integer\"\r\n"
             "X-Binary-Element-Byte-Order: LITTLE_ENDIAN\r\nX-Binary-Number-of-Elements: 1\r\n"
             "X-Binary-Size-Fastest-Dimension: 1\r\nX-Binary-Size-Second-Dimension: 1\r\n"
             "X-Binary-Size-Padding: 1\r\n";
      s += std::string("\r\n\x0c\x1a\x04\xd5\x01\r\n", 9);
      s += "--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n";
    }
  } else if (sShapeName == "invalid bytes") {
    s += "# " + std::string(static_cast<size_t>(n), '\xe9') + "\r\n";
  }
  return s;
}

struct tRatios {
  double dLargest = 0, dSmallest = 1e30;
  std::string sLargest, sSmallest;
  int nCounted = 0;
  void vTake(const std::string& sName, double dSeconds, long long llCost) {
    if (dSeconds < 0.02 || llCost <= 0) return;
    const double d = dSeconds / (static_cast<double>(llCost) / static_cast<double>(kCbfCifBudget));
    ++nCounted;
    if (d > dLargest) {
      dLargest = d;
      sLargest = sName;
    }
    if (d < dSmallest) {
      dSmallest = d;
      sSmallest = sName;
    }
  }
};

void vPrint(const std::string& sName, size_t nBytes, const tMeasure& t, double dBase,
            long long llBaseCost, bool bTimed, tRatios* pRatios) {
  const long long llCost = t.llCost - llBaseCost;
  const double dSeconds = std::max(0.0, t.dSeconds - dBase);
  const double dShare = static_cast<double>(llCost) / static_cast<double>(kCbfCifBudget);
  std::printf("%-44s %9zu %10s %9.3f", sName.c_str(), nBytes,
              bTimed ? std::to_string(static_cast<long long>(dSeconds * 1000 + 0.5)).c_str() : "-",
              dShare);
  if (t.eVerdict == eCbfFramingCostlyCif) {
    std::printf("  refused%s\n", bTimed ? "" : " (untimed)");
    return;
  }
  if (t.eVerdict != eCbfFramingGood) {
    std::printf("  %s\n", pcCbfFramingText(t.eVerdict));
    return;
  }
  if (bTimed && dShare > 0) std::printf("  %9.3f", dSeconds / dShare);
  std::printf("\n");
  if (bTimed && pRatios != nullptr) pRatios->vTake(sName, dSeconds, llCost);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--parse") == 0) {
    std::printf("%.9f\n", dParse(argv[2], argv[3]));
    return 0;
  }
  int nTexts = 200, nRuns = 3;
  uint64_t uSeed = 1;
  bool bFull = false;
  int nWriteText = 0;
  std::string sWriteTo;
  std::vector<std::string> vecArgs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0) {
      bFull = true;
    } else if (std::strcmp(argv[i], "--write") == 0 && i + 2 < argc) {
      nWriteText = std::atoi(argv[i + 1]);
      sWriteTo = argv[i + 2];
      i += 2;
    } else {
      vecArgs.push_back(argv[i]);
    }
  }
  if (vecArgs.size() > 3) {
    std::fprintf(stderr, "usage: cbf_tree_bench [TEXTS [SEED [RUNS]]] [--full] [--write N FILE]\n");
    return 2;
  }
  if (vecArgs.size() > 0) nTexts = std::atoi(vecArgs[0].c_str());
  if (vecArgs.size() > 1) uSeed = std::strtoull(vecArgs[1].c_str(), nullptr, 10);
  if (vecArgs.size() > 2) nRuns = std::max(1, std::atoi(vecArgs[2].c_str()));

  char acDir[] = "/tmp/cbf_tree_bench.XXXXXX";
  if (mkdtemp(acDir) == nullptr) {
    std::fprintf(stderr, "cbf_tree_bench: cannot make a temporary folder\n");
    return 1;
  }
  const std::string sDir = acDir;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string sFrameText = sFrame(sDir);
  const tMeasure tBase = tMeasureOf(sFrameText, sDir, std::max(nRuns, 5), true);
  std::printf("the bare frame: %zu bytes, CBFlib %.3f ms, cost %.6f of the budget\n\n",
              sFrameText.size(), tBase.dSeconds * 1000,
              static_cast<double>(tBase.llCost) / static_cast<double>(kCbfCifBudget));
  std::printf("%-44s %9s %10s %9s  %9s\n", "text", "bytes", "CBFlib ms", "cost", "s/budget");

  tRatios oRatios;
  // The known shapes: at the sizes first measured (untimed unless --full),
  // and at sizes near the budget.
  const struct {
    const char* pcShape;
    long n, nEach;
    bool bMeasured;
  } kShapes[] = {
      {"repeated blocks", 1000, 100, true},
      {"repeated blocks", 500, 100, true},
      {"repeated blocks", 5000, 10, true},
      {"repeated save frames", 600, 100, true},
      {"repeated loop columns", 1700, 1000, true},
      {"repeated blocks", 90, 100, false},
      {"repeated blocks", 900, 10, false},
      {"repeated save frames", 90, 100, false},
      {"repeated loop columns", 250, 1000, false},
      {"data names of one category", 9000, 0, false},
      {"categories", 13000, 0, false},
      {"categories of a long shared start", 4000, 0, false},
      {"data blocks", 10000, 0, false},
      {"save frames", 12000, 0, false},
      {"loop rows", 200000, 0, false},
      {"loop columns", 10000, 0, false},
      {"items", 200000, 0, false},
      {"values without a data name", 200000, 0, false},
      {"invalid bytes", 200000, 0, false},
      {"nested blocks", 30000, 0, true},
      {"nested blocks", 450, 0, false},
      {"nested blocks walked again", 200, 450, false},
      {"binary sections in a loop", 136000, 0, true},
      {"binary sections in a loop", 60000, 0, false},
      {"binary sections of full headers", 20000, 0, false},
  };
  for (const auto& c : kShapes) {
    if (!sWriteTo.empty()) break;
    const std::string sFile = sFrameText + sShape(c.pcShape, c.n, c.nEach);
    const bool bTime = !c.bMeasured || bFull;
    const tMeasure t = tMeasureOf(sFile, sDir, c.bMeasured ? 1 : nRuns, bTime);
    std::string sName = std::string(c.pcShape) + " " + std::to_string(c.n);
    if (c.nEach > 0) sName += " x " + std::to_string(c.nEach);
    vPrint(sName, sFile.size(), t, tBase.dSeconds, tBase.llCost, bTime, &oRatios);
  }

  Crandom oRandom(uSeed);
  for (int nText = 0; nText < nTexts; ++nText) {
    const bool bWrite = !sWriteTo.empty() && nText + 1 == nWriteText;
    const tStyle tS = tStyleOf(&oRandom);
    size_t nTokens = static_cast<size_t>(2000 * std::pow(2.0, static_cast<double>(oRandom.nBelow(8))));
    std::string sFile;
    tMeasure t;
    const uint64_t uText = oRandom.uNext();
    for (;;) {
      Crandom oText(uText);
      CtextMaker oMaker(&oText, tS);
      sFile = sWrapped(sFrameText, oMaker.sMake(nTokens), tS.bBefore);
      t = tMeasureOf(sFile, sDir, nRuns, false);
      if ((t.eVerdict != eCbfFramingCostlyCif && t.eVerdict != eCbfFramingDeepNesting) ||
          nTokens < 100)
        break;
      nTokens /= 2;
    }
    if (!sWriteTo.empty()) {
      if (!bWrite) continue;
      FILE* pOut = std::fopen(sWriteTo.c_str(), "wb");
      const bool bOk = pOut != nullptr && std::fwrite(sFile.data(), 1, sFile.size(), pOut) == sFile.size();
      if (pOut != nullptr) std::fclose(pOut);
      std::printf("random %d written to %s\n", nText + 1, sWriteTo.c_str());
      return bOk ? 0 : 1;
    }
    t = tMeasureOf(sFile, sDir, nRuns, t.eVerdict == eCbfFramingGood);
    vPrint("random " + std::to_string(nText + 1), sFile.size(), t, tBase.dSeconds, tBase.llCost,
           t.eVerdict == eCbfFramingGood, &oRatios);
  }

  std::printf("\nover %d texts that take CBFlib 20 ms or more:\n", oRatios.nCounted);
  std::printf("  largest ratio:  %.3f s of CBFlib's time per budget (%s)\n", oRatios.dLargest,
              oRatios.sLargest.c_str());
  std::printf("  smallest ratio: %.3f s of CBFlib's time per budget (%s)\n", oRatios.dSmallest,
              oRatios.sSmallest.c_str());
  unlink((sDir + "/frame.cbf").c_str());
  unlink((sDir + "/text.cbf").c_str());
  unlink((sDir + "/messages.log").c_str());
  rmdir(sDir.c_str());
  return 0;
}
