/*
 * Gives the process a network namespace of its own. EnterPrivateNetwork opens the current
 * namespace before leaving it, because that descriptor is its way back. BringLoopbackUp must then
 * succeed inside the new one, where the loopback starts down.
 */
#include "support/PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qzv::test {

namespace {

bool BringLoopbackUp() {
    const int LFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (LFd < 0) return false;
    ifreq LRequest{};
    std::strncpy(LRequest.ifr_name, "lo", IFNAMSIZ - 1);
    bool LUp = ::ioctl(LFd, SIOCGIFFLAGS, &LRequest) == 0;
    if (LUp && !(LRequest.ifr_flags & IFF_UP)) {
        // The flags just read are kept and only IFF_UP is added, because SIOCSIFFLAGS sets them as
        // a whole.
        LRequest.ifr_flags = static_cast<short>(LRequest.ifr_flags | IFF_UP);
        LUp = ::ioctl(LFd, SIOCSIFFLAGS, &LRequest) == 0;
    }
    ::close(LFd);
    return LUp;
}

}  // namespace

bool EnterPrivateNetwork() {
    const char* LShared = std::getenv("QZV_TEST_SHARED_NETWORK");
    if ((LShared && *LShared) || ::geteuid() != 0) return false;
    // Kept to come back to when the new namespace cannot be used.
    const int LOld = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (LOld < 0) return false;
    bool LEntered = ::unshare(CLONE_NEWNET) == 0;
    if (LEntered && !BringLoopbackUp()) {
        // A namespace without a loopback would fail every test.
        LEntered = false;
        // Returning false promises an unchanged network, which cannot be kept when the way back
        // fails.
        if (::setns(LOld, CLONE_NEWNET) != 0) std::abort();
    }
    ::close(LOld);
    return LEntered;
}

}  // namespace qzv::test
