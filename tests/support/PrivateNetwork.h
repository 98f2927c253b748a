// A network of the test program's own: a fresh network namespace whose
// loopback (127.0.0.1 and ::1) no other program of the machine binds ports
// on or connects to. A port found free there stays free, and no other job's
// connection lands on a test's peer, however busy the machine.
#pragma once

namespace qzv::test {

// Moves the process into a new network namespace with its loopback up.
// Call it first in main, before any thread starts: threads made later
// share the namespace. Only root may (the namespace needs CAP_SYS_ADMIN,
// and a user namespace would change what the tests' own peers see of
// users and rights); otherwise, or when the system refuses, or with
// QZV_TEST_SHARED_NETWORK set, nothing changes and false is returned: the
// tests then share the machine's loopback, which their peers are made to
// survive too.
bool EnterPrivateNetwork();

}  // namespace qzv::test
