// The monitor runs in a child process under a small supervisor. A read from a
// device file served by a process that has stopped (a FUSE daemon under
// SIGSTOP) waits in the kernel where no signal ends it, and a process exits
// only once all its threads have; so the supervisor forwards the stop signals
// to the child and leaves as soon as the child has said its exit status,
// whether or not the child's last thread is gone.
#ifndef PAVRINO_TOOLS_MONITOR_SUPERVISOR_H
#define PAVRINO_TOOLS_MONITOR_SUPERVISOR_H

#include <signal.h>

namespace pavrino::monitor {

// Forks; returns in the child only, with *statusFd the pipe on which to say
// the exit status (-1 when no supervisor could be made: the monitor then
// runs on its own). `stopSignals` must be blocked in the caller. The child
// is sent SIGTERM when the supervisor dies, however it dies, so that no
// orphan goes on polling.
void Supervise(const sigset_t& stopSignals, int* statusFd);

// Tells the supervisor the exit status before the child leaves.
void SayStatus(int statusFd, int status);

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_SUPERVISOR_H
