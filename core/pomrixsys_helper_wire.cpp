// The bytes between a host and its helper program: the one read of a whole
// message part, for both sides.
#include "pomrixsys_helper_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "pomrixsys_spawn.h"

namespace helper_wire {

int nReadExactly(int nFd, void* pv, size_t n, long long llDeadlineNs, tTakeControl pfnTake, void* pvTake) {
  char* pc = static_cast<char*>(pv);
  while (n > 0) {
    // With a deadline, the bytes are waited for by poll, and then taken
    // without blocking (another reader of the socket may have had them).
    if (llDeadlineNs > 0) {
      const long long llLeft = llDeadlineNs - llMonotonicNs();
      if (llLeft <= 0) return -2;
      struct pollfd tPoll = {nFd, POLLIN, 0};
      const int nReady = poll(&tPoll, 1, static_cast<int>(std::min<long long>(llLeft / 1000000 + 1, INT_MAX)));
      if (nReady < 0 && errno != EINTR) return -1;
      if (nReady <= 0) continue;
    }
    struct iovec tIo = {pc, n};
    // Room for the sender's credentials and one descriptor: a part that
    // brings more has the rest closed by the system.
    alignas(struct cmsghdr) char acControl[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int))];
    struct msghdr tMsg;
    std::memset(&tMsg, 0, sizeof tMsg);
    tMsg.msg_iov = &tIo;
    tMsg.msg_iovlen = 1;
    if (pfnTake != nullptr) {
      tMsg.msg_control = acControl;
      tMsg.msg_controllen = sizeof acControl;
    }
    const ssize_t nGot = recvmsg(nFd, &tMsg, MSG_CMSG_CLOEXEC | (llDeadlineNs > 0 ? MSG_DONTWAIT : 0));
    if (nGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && llDeadlineNs <= 0) {
      // A socket that does not block, without a deadline: waited for.
      struct pollfd tPoll = {nFd, POLLIN, 0};
      if (poll(&tPoll, 1, -1) < 0 && errno != EINTR) return -1;
      continue;
    }
    if (nGot < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (nGot < 0) return -1;
    if (nGot == 0) return 0;
    if (pfnTake != nullptr && !pfnTake(tMsg, pvTake)) return -1;
    pc += nGot;
    n -= static_cast<size_t>(nGot);
  }
  return 1;
}

}  // namespace helper_wire
