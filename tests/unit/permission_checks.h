// Root passes every file permission check, so a test of what a user meets at a file they may not
// read or write would only run as another user. Capabilities belong to a thread: this guard
// takes the ones that override permission checks out of the calling thread's effective set, for
// its lifetime, and puts them back after. Anything the thread starts meanwhile inherits the cut.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testing_support {

class PermissionChecksApply {
 public:
  PermissionChecksApply() {
    if (!get(saved_)) return;
    __user_cap_data_struct cut[_LINUX_CAPABILITY_U32S_3];
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) cut[i] = saved_[i];
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      cut[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    active_ = set(cut);
  }
  ~PermissionChecksApply() {
    if (active_) (void)set(saved_);
  }
  PermissionChecksApply(const PermissionChecksApply&) = delete;
  PermissionChecksApply& operator=(const PermissionChecksApply&) = delete;

  // False where the capabilities could not be changed; the checks then apply only to non-root.
  bool active() const { return active_ || ::geteuid() != 0; }

 private:
  static bool get(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
  }
  static bool set(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
  }

  __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3]{};
  bool active_ = false;
};

}  // namespace testing_support
