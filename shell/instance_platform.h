// The instance socket's system calls that differ between platforms (instance_linux.cpp).
#pragma once

#include "os/fd.h"

namespace shell {

// A descriptor that poll() reports readable once ring_wake() was called on it: how the listening
// thread is told to end. Invalid when none can be made.
os::UniqueFd open_wake();
void ring_wake(int wake);

// The next pending connection on the non-blocking `listener`, itself non-blocking and
// close-on-exec; invalid when none is pending (or it failed).
os::UniqueFd accept_connection(int listener);

}  // namespace shell
