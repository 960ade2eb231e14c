#include "pomrixsys_turn.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// The thread that holds the turn (its kernel thread id), 0 when none does.
std::atomic<long> g_lHolder{0};
// How deep this thread's turns nest.
thread_local int t_nDepth = 0;

long lThisThread() { return static_cast<long>(syscall(SYS_gettid)); }

// A process made by fork has one thread, the one that forked: it holds the
// turn when that thread held it, else nobody does (a thread that held it
// is not in the new process).
void vAfterForkInChild() { g_lHolder.store(t_nDepth > 0 ? lThisThread() : 0); }

std::once_flag g_oForkHandlerOnce;

}  // namespace

ClibraryTurn::ClibraryTurn() {
  std::call_once(g_oForkHandlerOnce, [] { pthread_atfork(nullptr, nullptr, vAfterForkInChild); });
  if (t_nDepth > 0) {
    ++t_nDepth;
    m_bHeld = true;
    return;
  }
  long lNone = 0;
  if (g_lHolder.compare_exchange_strong(lNone, lThisThread())) {
    t_nDepth = 1;
    m_bHeld = true;
  }
}

ClibraryTurn::~ClibraryTurn() {
  if (!m_bHeld) return;
  if (--t_nDepth == 0) g_lHolder.store(0);
}
