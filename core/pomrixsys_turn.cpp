#include "pomrixsys_turn.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>

namespace {

// Whether a thread holds the turn.  Which thread it is needs no record:
// the holder is the thread whose depth below is above 0, so taking or
// giving back a turn makes no system call.
std::atomic<bool> g_bHeld{false};
// How deep this thread's turns nest.
thread_local int t_nDepth = 0;

// A process made by fork has one thread, the one that forked: it holds the
// turn when that thread held it, else nobody does (a thread that held it
// is not in the new process).
void vAfterForkInChild() { g_bHeld.store(t_nDepth > 0); }

const int g_nForkHandler = pthread_atfork(nullptr, nullptr, vAfterForkInChild);

}  // namespace

ClibraryTurn::ClibraryTurn() {
  (void)g_nForkHandler;
  if (t_nDepth > 0) {
    ++t_nDepth;
    m_bHeld = true;
    return;
  }
  bool bNone = false;
  if (g_bHeld.compare_exchange_strong(bNone, true)) {
    t_nDepth = 1;
    m_bHeld = true;
  }
}

ClibraryTurn::~ClibraryTurn() {
  if (!m_bHeld) return;
  if (--t_nDepth == 0) g_bHeld.store(false);
}

bool ClibraryTurn::bHeldOrRefused(const char* pcWhere, const char* pcName, const char* pcDone) const {
  if (m_bHeld) return true;
  std::printf("     Error in %s, another thread is reading or writing an image or header file: the library "
              "serves one thread at a time; %s not %s!\n",
              pcWhere, pcName, pcDone);
  return false;
}
