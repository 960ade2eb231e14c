// The MD5 digest of CBF binary sections, whole or read by a worker thread.
#include "cbf_md5.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

// Computes MD5 piece by piece, over bytes in memory or over a stretch of an open file, and gives
// the digest in base64. vUpdate keeps an incomplete 64-byte block in m_aucBuffer between calls and
// hands each full one to vBlock, which folds it into m_auiState. sFinalBase64 pads through that
// same vUpdate, so a finished object cannot take more data or be asked again. CcbfFileMd5 feeds
// one such hash from a descriptor, in a worker started by its constructor or else in the thread
// that asks for the result. The join before the result is read takes the place of a lock, and the
// descriptor must stay open until then.
inline uint32_t uiLoad32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Entry i belongs to step i, counted from 0 through all four rounds, so the order matters as much
// as the values.
const uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};
// c must lie between 1 and 31, since a shift by 32 is undefined; the steps here use 4 to 23.
inline uint32_t uiRotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

CcbfMd5::CcbfMd5()
    : m_auiState{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u}, m_aucBuffer{} {}

// Each step adds the message word and the constant to a first: they do not
// wait for the step before, whose result b only the function and the last
// additions need.  The second round's function (b & d) | (c & ~d) is the
// sum of its two disjoint masks, so c & ~d is added before b is known.
#define POMRIX_MD5_STEP(f, a, b, c, d, x, k, s) \
  (a) += (x) + (k);                             \
  (a) += f((b), (c), (d));                      \
  (a) = uiRotl((a), (s)) + (b)
#define POMRIX_MD5_STEP_G(a, b, c, d, x, k, s) \
  (a) += (x) + (k);                            \
  (a) += (c) & ~(d);                           \
  (a) += (b) & (d);                            \
  (a) = uiRotl((a), (s)) + (b)
// Takes the bit of y where x is 1 and of z where x is 0. As in the H function, y ^ z does not need
// x, the newest result.
#define POMRIX_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define POMRIX_MD5_H(x, y, z) ((x) ^ ((y) ^ (z)))
#define POMRIX_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Reads exactly 64 bytes. The four variables swap roles from step to step instead of being moved,
// and are back in place after four steps, which is why the loops advance by 4.
void CcbfMd5::vBlock(const uint8_t* pcBlock) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = uiLoad32(pcBlock + 4 * i);
  uint32_t a = m_auiState[0], b = m_auiState[1], c = m_auiState[2], d = m_auiState[3];
  // The 64 steps in four rounds of 16, each with its function, message word
  // order, constants and shifts.
  for (int i = 0; i < 16; i += 4) {
    POMRIX_MD5_STEP(POMRIX_MD5_F, a, b, c, d, m[i], kMd5K[i], 7);
    POMRIX_MD5_STEP(POMRIX_MD5_F, d, a, b, c, m[i + 1], kMd5K[i + 1], 12);
    POMRIX_MD5_STEP(POMRIX_MD5_F, c, d, a, b, m[i + 2], kMd5K[i + 2], 17);
    POMRIX_MD5_STEP(POMRIX_MD5_F, b, c, d, a, m[i + 3], kMd5K[i + 3], 22);
  }
  for (int i = 16; i < 32; i += 4) {
    // Step n of this round takes word (5n + 1) mod 16: for i = 16 the four steps read words 1, 6,
    // 11 and 0.
    POMRIX_MD5_STEP_G(a, b, c, d, m[(5 * i + 1) & 15], kMd5K[i], 5);
    POMRIX_MD5_STEP_G(d, a, b, c, m[(5 * i + 6) & 15], kMd5K[i + 1], 9);
    POMRIX_MD5_STEP_G(c, d, a, b, m[(5 * i + 11) & 15], kMd5K[i + 2], 14);
    POMRIX_MD5_STEP_G(b, c, d, a, m[(5 * i + 16) & 15], kMd5K[i + 3], 20);
  }
  for (int i = 32; i < 48; i += 4) {
    // Here the word is (3n + 5) mod 16: 5, 8, 11 and 14 for i = 32.
    POMRIX_MD5_STEP(POMRIX_MD5_H, a, b, c, d, m[(3 * i + 5) & 15], kMd5K[i], 4);
    POMRIX_MD5_STEP(POMRIX_MD5_H, d, a, b, c, m[(3 * i + 8) & 15], kMd5K[i + 1], 11);
    POMRIX_MD5_STEP(POMRIX_MD5_H, c, d, a, b, m[(3 * i + 11) & 15], kMd5K[i + 2], 16);
    POMRIX_MD5_STEP(POMRIX_MD5_H, b, c, d, a, m[(3 * i + 14) & 15], kMd5K[i + 3], 23);
  }
  for (int i = 48; i < 64; i += 4) {
    // Here the word is 7n mod 16: 0, 7, 14 and 5 for i = 48.
    POMRIX_MD5_STEP(POMRIX_MD5_I, a, b, c, d, m[(7 * i) & 15], kMd5K[i], 6);
    POMRIX_MD5_STEP(POMRIX_MD5_I, d, a, b, c, m[(7 * i + 7) & 15], kMd5K[i + 1], 10);
    POMRIX_MD5_STEP(POMRIX_MD5_I, c, d, a, b, m[(7 * i + 14) & 15], kMd5K[i + 2], 15);
    POMRIX_MD5_STEP(POMRIX_MD5_I, b, c, d, a, m[(7 * i + 21) & 15], kMd5K[i + 3], 21);
  }
  // The block's result is added to the state it started from, so blocks must arrive in stream
  // order.
  m_auiState[0] += a;
  m_auiState[1] += b;
  m_auiState[2] += c;
  m_auiState[3] += d;
}

#undef POMRIX_MD5_STEP
#undef POMRIX_MD5_F
#undef POMRIX_MD5_STEP_G
#undef POMRIX_MD5_H
#undef POMRIX_MD5_I

// The digest does not depend on how the data is split. After 100 bytes one block is hashed and 36
// bytes wait; 30 more fill it with 28, hash it and leave 2.
void CcbfMd5::vUpdate(const uint8_t* pcData, size_t nLen) {
  if (pcData == nullptr || nLen == 0) return;
  m_ullBytes += nLen;
  if (m_nBuffered > 0) {
    const size_t nTake = nLen < 64 - m_nBuffered ? nLen : 64 - m_nBuffered;
    std::memcpy(m_aucBuffer + m_nBuffered, pcData, nTake);
    m_nBuffered += nTake;
    pcData += nTake;
    nLen -= nTake;
    // Without this return the copy at the end would overwrite the start of the buffer and reset
    // its count.
    if (m_nBuffered < 64) return;
    vBlock(m_aucBuffer);
    m_nBuffered = 0;
  }
  while (nLen >= 64) {
    vBlock(pcData);
    pcData += 64;
    nLen -= 64;
  }
  std::memcpy(m_aucBuffer, pcData, nLen);
  m_nBuffered = nLen;
}

std::string CcbfMd5::sFinalBase64() {
  // Taken before padding, because vUpdate counts the padding bytes too.
  const uint64_t ullBits = m_ullBytes * 8;
  uint8_t aucPad[72] = {0x80};
  // Pads to 8 bytes short of a block end, with at least the 0x80 byte: 3 buffered bytes get 53,
  // while 60 get 60 and spill into a second block. The most is 64, at 56 buffered, which with the
  // length fills all 72 bytes.
  const size_t nPad = (m_nBuffered < 56 ? 56 : 120) - m_nBuffered;
  for (int i = 0; i < 8; ++i) aucPad[nPad + static_cast<size_t>(i)] = static_cast<uint8_t>(ullBits >> (8 * i));
  vUpdate(aucPad, nPad + 8);
  uint8_t aucDigest[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) aucDigest[4 * i + j] = static_cast<uint8_t>(m_auiState[i] >> (8 * j));
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  // Five groups of three bytes and one single byte give 24 characters, the last two "=".
  for (int i = 0; i < 16; i += 3) {
    const uint32_t u = static_cast<uint32_t>(aucDigest[i]) << 16 |
                       (i + 1 < 16 ? static_cast<uint32_t>(aucDigest[i + 1]) << 8 : 0u) |
                       (i + 2 < 16 ? static_cast<uint32_t>(aucDigest[i + 2]) : 0u);
    s += kAlphabet[(u >> 18) & 63];
    s += kAlphabet[(u >> 12) & 63];
    s += i + 1 < 16 ? kAlphabet[(u >> 6) & 63] : '=';
    s += i + 2 < 16 ? kAlphabet[u & 63] : '=';
  }
  return s;
}

// ---- MD5 of a file's bytes in a worker thread --------------------------------

size_t nCbfReadAt(int nFd, long long llOffset, uint8_t* pcBuffer, size_t nWant) {
  size_t nDone = 0;
  // pread may return less than asked, so it is repeated until the buffer is full. End of file and
  // a read error both show only as a count below nWant.
  while (nDone < nWant) {
    const ssize_t n = pread(nFd, pcBuffer + nDone, nWant - nDone,
                            static_cast<off_t>(llOffset) + static_cast<off_t>(nDone));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    nDone += static_cast<size_t>(n);
  }
  return nDone;
}

CcbfFileMd5::CcbfFileMd5(int nFd, long long llOffset, long long llBytes, bool bThread)
    : m_nFd(nFd),
      m_llOffset(llOffset),
      m_llBytes(llBytes > 0 ? llBytes : 0),
      m_vecPiece(kPieceBytes) {
  if (!bThread) return;
  // The worker starts with every signal blocked, so that the process's
  // signals keep going to the threads that expect them.
  sigset_t tAll, tBefore;
  sigfillset(&tAll);
  // A new thread inherits its creator's mask, so the signals are blocked here before it starts.
  const bool bMasked = pthread_sigmask(SIG_BLOCK, &tAll, &tBefore) == 0;
  try {
    m_oThread = std::thread(&CcbfFileMd5::vHashAll, this);
  } catch (const std::system_error&) {
    // No thread: hashed by sFinalBase64.
  }
  // tBefore is only filled when the first call succeeded.
  if (bMasked) pthread_sigmask(SIG_SETMASK, &tBefore, nullptr);
}

CcbfFileMd5::~CcbfFileMd5() {
  // The worker looks at the flag between pieces, so the join waits for at most the piece in hand.
  // Relaxed order is enough, as the flag guards no other data.
  m_bAbandon.store(true, std::memory_order_relaxed);
  if (m_oThread.joinable()) m_oThread.join();
}

void CcbfFileMd5::vHashAll() {
  long long llDone = 0;
  while (llDone < m_llBytes && !m_bAbandon.load(std::memory_order_relaxed)) {
    const size_t nWant =
        static_cast<size_t>(std::min<long long>(static_cast<long long>(kPieceBytes), m_llBytes - llDone));
    const size_t nGot = nCbfReadAt(m_nFd, m_llOffset + llDone, m_vecPiece.data(), nWant);
    m_oMd5.vUpdate(m_vecPiece.data(), nGot);
    llDone += static_cast<long long>(nGot);
    // A short piece means the stretch could not be read whole, so its digest would be of other
    // data.
    if (nGot < nWant) {
      m_bShort = true;
      return;
    }
  }
}

std::string CcbfFileMd5::sFinalBase64() {
  // No joinable thread means none was asked for or none could be started; the hashing then happens
  // here, in the caller's time.
  if (m_oThread.joinable())
    m_oThread.join();
  else
    vHashAll();
  // An empty string tells the caller that there is no digest, not that the digest differs.
  if (m_bShort) return std::string();
  return m_oMd5.sFinalBase64();
}
