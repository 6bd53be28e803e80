// Addresses of local (AF_UNIX) sockets.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include "os/fd.h"

namespace os {

// Fills `addr` for the socket at `path`. A path longer than sun_path is reached through its
// folder's descriptor, which `folder` keeps open for as long as the address is used. False when
// no address can name it.
bool unix_socket_address(const std::filesystem::path& path, sockaddr_un& addr, UniqueFd& folder);

}  // namespace os
