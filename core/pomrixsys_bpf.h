// The builder of the library's seccomp filters (the keeper's and the CBF
// helper's): each filter states its calls and their arguments, the builder
// lays out the instructions in a fixed array and works out the jumps once
// every instruction is in place.  No allocation and no call of the C
// library, so that code which must not make one (the keeper's,
// pomrixsys_keeper.h) can use it.  The build tells whether the program is
// whole: a filter that lacks room, or a jump that does not fit in the 8
// bits of its offset, is an error for its caller, never a filter with
// checks left out.
//
// The functions stand in an unnamed namespace: each file that builds a
// filter gets its own copy, built with that file's options (the keeper's
// without the stack protector), never one of another file's.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace pomrix_bpf {
namespace {

// Where a jump goes: on to the next instruction, to the next check (the
// first instruction after the current call's block, where the call's number
// is still loaded), or to one of the returns at the program's end.
enum : int { kOn = -1, kNextCheck = -2, kAllow = -3, kKill = -4, kTrap = -5 };

// What a build came to.
enum class eBuilt : int {
  kBuilt = 0,
  kNoRoom,       // more instructions than the room
  kJumpTooFar,   // a jump of more than 255 instructions
  kBadJump,      // a jump back, past the end, or to no target
};

inline const char* pcBuiltText(eBuilt e) {
  switch (e) {
    case eBuilt::kBuilt: return "built";
    case eBuilt::kNoRoom: return "more instructions than the room";
    case eBuilt::kJumpTooFar: return "a jump of more than 255 instructions";
    case eBuilt::kBadJump: return "a jump to no instruction ahead";
  }
  return "?";
}

// The offsets of the low and high 32-bit words of argument n of a call.
constexpr uint32_t uArgLow(int n) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * static_cast<size_t>(n) + 4);
#else
  return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * static_cast<size_t>(n));
#endif
}
constexpr uint32_t uArgHigh(int n) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * static_cast<size_t>(n));
#else
  return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * static_cast<size_t>(n) + 4);
#endif
}

// The numbers of x86-64's x32 entry carry this bit.
constexpr uint32_t kX32CallBit = 0x40000000U;

// A filter of at most kRoom instructions, written into pt[0..kRoom).
template <int kRoom>
class Cbpf {
  static_assert(kRoom > 0 && kRoom <= BPF_MAXINSNS, "a filter the system takes");

 public:
  explicit Cbpf(struct sock_filter* pt) : m_pt(pt) {}

  // A call by another architecture's numbers is killed; then the call's
  // number is loaded, and with bNoX32 a number of x86-64's x32 entry is
  // killed too.
  void vArchitecture(uint32_t uArch, bool bNoX32) {
    vLoad(offsetof(struct seccomp_data, arch));
    nJump(BPF_JEQ, uArch, kOn, kKill);
    vLoad(offsetof(struct seccomp_data, nr));
    if (bNoX32) nJump(BPF_JGE, kX32CallBit, kKill, kOn);
  }

  // Call nNr is allowed, whatever its arguments.
  void vAllow(long nNr) { nJump(BPF_JEQ, static_cast<uint32_t>(nNr), kAllow, kOn); }

  // Call nNr is allowed when the low word of argument nArg is one of
  // auValues[0..nValues) (and with bWhole its high word is 0); otherwise
  // it goes to nOtherwise (kKill or kTrap).  The index of the instruction
  // that compares with auValues[0] (for a value put in later), or -1 where
  // there was no room.
  int nAllowWhenArg(long nNr, int nArg, const uint32_t* auValues, int nValues, bool bWhole, int nOtherwise) {
    nJump(BPF_JEQ, static_cast<uint32_t>(nNr), kOn, kNextCheck);
    if (bWhole) {
      vLoad(uArgHigh(nArg));
      nJump(BPF_JEQ, 0, kOn, nOtherwise);
    }
    vLoad(uArgLow(nArg));
    int nFirst = -1;
    for (int i = 0; i < nValues; ++i) {
      const int n = nJump(BPF_JEQ, auValues[i], kAllow, i + 1 < nValues ? kOn : nOtherwise);
      if (i == 0) nFirst = n;
    }
    if (nValues <= 0) m_bBad = true;
    vNextCheck();
    return nFirst;
  }
  int nAllowWhenArg(long nNr, int nArg, uint32_t uValue, bool bWhole, int nOtherwise) {
    return nAllowWhenArg(nNr, nArg, &uValue, 1, bWhole, nOtherwise);
  }

  // Call nNr is allowed when the low word of argument nArg has none of the
  // bits uBits; otherwise it goes to nOtherwise.
  void vAllowWithout(long nNr, int nArg, uint32_t uBits, int nOtherwise) {
    nJump(BPF_JEQ, static_cast<uint32_t>(nNr), kOn, kNextCheck);
    vLoad(uArgLow(nArg));
    nJump(BPF_JSET, uBits, nOtherwise, kAllow);
    vNextCheck();
  }

  // The instructions themselves.
  void vLoad(uint32_t uOffset) { nAdd(BPF_LD | BPF_W | BPF_ABS, uOffset, kOn, kOn); }
  // A jump of kind uOp (BPF_JEQ, BPF_JGE, BPF_JSET...) against uK: its index,
  // or -1 where there was no room.
  int nJump(uint16_t uOp, uint32_t uK, int nTrue, int nFalse) {
    return nAdd(static_cast<uint16_t>(BPF_JMP | uOp | BPF_K), uK, nTrue, nFalse);
  }
  void vReturn(uint32_t uAction) { nAdd(BPF_RET | BPF_K, uAction, kOn, kOn); }
  // The jumps to the next check go here.
  void vNextCheck() {
    for (int i = 0; i < m_n; ++i) {
      if (m_anTrue[i] == kNextCheck) m_anTrue[i] = m_n;
      if (m_anFalse[i] == kNextCheck) m_anFalse[i] = m_n;
    }
  }

  // Ends the program: a call that no check took goes to nUnlisted (kAllow,
  // kKill or kTrap), then come the returns the jumps go to.  kBuilt, or
  // why the program is not whole (nLength() is 0 then).
  eBuilt eFinish(int nUnlisted) {
    vNextCheck();
    bool abUsed[3] = {false, false, false};
    if (nUnlisted > kAllow || nUnlisted < kTrap) m_bBad = true;
    else abUsed[kAllow - nUnlisted] = true;
    for (int i = 0; i < m_n; ++i)
      for (int nAt : {m_anTrue[i], m_anFalse[i]})
        if (nAt <= kAllow && nAt >= kTrap) abUsed[kAllow - nAt] = true;
    int anReturnAt[3] = {-1, -1, -1};
    const uint32_t auAction[3] = {SECCOMP_RET_ALLOW, SECCOMP_RET_KILL_PROCESS, SECCOMP_RET_TRAP};
    if (!m_bBad) {
      // The unlisted one first: the checks fall through to it.
      anReturnAt[kAllow - nUnlisted] = m_n;
      vReturn(auAction[kAllow - nUnlisted]);
      for (int k = 0; k < 3; ++k) {
        if (!abUsed[k] || anReturnAt[k] >= 0) continue;
        anReturnAt[k] = m_n;
        vReturn(auAction[k]);
      }
    }
    m_nLength = 0;
    if (m_bFull) return eBuilt::kNoRoom;
    if (m_bBad) return eBuilt::kBadJump;
    for (int i = 0; i < m_n; ++i) {
      if (BPF_CLASS(m_pt[i].code) != BPF_JMP) continue;
      const int anTarget[2] = {m_anTrue[i], m_anFalse[i]};
      uint8_t au[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        int nAt = anTarget[k];
        if (nAt == kOn) nAt = i + 1;
        else if (nAt <= kAllow && nAt >= kTrap) nAt = anReturnAt[kAllow - nAt];
        if (nAt <= i || nAt >= m_n) return eBuilt::kBadJump;
        if (nAt - (i + 1) > 255) return eBuilt::kJumpTooFar;
        au[k] = static_cast<uint8_t>(nAt - (i + 1));
      }
      m_pt[i].jt = au[0];
      m_pt[i].jf = au[1];
    }
    m_nLength = m_n;
    return eBuilt::kBuilt;
  }

  // The program's length once built (0 before, or when it is not whole).
  int nLength() const { return m_nLength; }
  struct sock_fprog tProgram() const {
    return {static_cast<unsigned short>(m_nLength), m_pt};
  }

 private:
  int nAdd(uint16_t uCode, uint32_t uK, int nTrue, int nFalse) {
    if (m_n == kRoom) {
      m_bFull = true;
      return -1;
    }
    m_pt[m_n].code = uCode;
    m_pt[m_n].jt = 0;
    m_pt[m_n].jf = 0;
    m_pt[m_n].k = uK;
    m_anTrue[m_n] = nTrue;
    m_anFalse[m_n] = nFalse;
    return m_n++;
  }

  struct sock_filter* m_pt;
  int m_n = 0;
  int m_nLength = 0;
  bool m_bFull = false;
  bool m_bBad = false;
  int m_anTrue[kRoom], m_anFalse[kRoom];
};

}  // namespace
}  // namespace pomrix_bpf
