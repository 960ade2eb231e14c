// The MD5 digest of a CBF binary section, as its Content-MD5 field carries
// it, and the digest of a range of an open file computed by a worker thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class CcbfMd5 {
 public:
  CcbfMd5();
  void vUpdate(const uint8_t* pcData, size_t nLen);
  // The digest in base64, as a Content-MD5 field carries it (24 characters).
  std::string sFinalBase64();

 private:
  void vBlock(const uint8_t* pcBlock);
  uint32_t m_auiState[4];
  uint64_t m_ullBytes = 0;
  uint8_t m_aucBuffer[64];
  size_t m_nBuffered = 0;
};

// Reads up to nWant bytes at llOffset of the descriptor (by offset: its
// position is left alone); the bytes read.
size_t nCbfReadAt(int nFd, long long llOffset, uint8_t* pcBuffer, size_t nWant);

// The MD5 digest of llBytes bytes of an open file from llOffset on, read and
// hashed by a worker thread while the caller goes on: the digest is the
// longest single task of reading a section, so it starts as soon as the
// section is known.  The worker reads a piece at a time by offset into a
// buffer of its own.  When the thread cannot be started (or bThread is
// false) the bytes are read and hashed by sFinalBase64 on the calling
// thread.  The descriptor must stay open until sFinalBase64 has returned or
// the object is destroyed; the destructor stops the worker after its piece.
class CcbfFileMd5 {
 public:
  static constexpr size_t kPieceBytes = 65536;

  CcbfFileMd5(int nFd, long long llOffset, long long llBytes, bool bThread = true);
  ~CcbfFileMd5();
  CcbfFileMd5(const CcbfFileMd5&) = delete;
  CcbfFileMd5& operator=(const CcbfFileMd5&) = delete;

  // Waits for the digest and returns it in base64 (see CcbfMd5); an empty
  // text when the file ended before llBytes bytes.  Called once.
  std::string sFinalBase64();
  bool bThreaded() const { return m_oThread.joinable(); }

 private:
  void vHashAll();

  const int m_nFd;
  const long long m_llOffset;
  const long long m_llBytes;
  std::vector<uint8_t> m_vecPiece;
  std::atomic<bool> m_bAbandon{false};
  bool m_bShort = false;
  CcbfMd5 m_oMd5;
  std::thread m_oThread;
};
