// The socket side of the single-instance rule: who owns the socket path, and the same-user checks.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace quarn::single_instance {

enum class Role {
    Secondary,  // a listener of this user answered: `socket` is connected to it
    Primary,    // no live listener: `socket` listens at the path, created by this process with mode 0600
    Unguarded,  // the path cannot be used (another user's socket or file, or a system error): run on without the rule
};

// The file a listener created, to tell later whether the path still names it.
struct SocketFile {
    dev_t device = 0;
    ino_t inode = 0;
};

struct Claim {
    Role role = Role::Unguarded;
    facilities::UniqueFd socket;
    SocketFile file;     // Primary
    std::string reason;  // Unguarded: what failed
};

// Connects to the listener at `path`, or becomes the listener when none is alive there.
[[nodiscard]] Claim claim(const std::string& path);

// The effective user of the process at the other end of a connected Unix-domain socket.
[[nodiscard]] std::optional<uid_t> peer_uid(int socket);

// Writes all of `bytes` in pieces of at most 8 KiB, without raising SIGPIPE; false when the peer went away.
[[nodiscard]] bool send_all(int socket, std::string_view bytes);

// Removes the file at `path` when it is still the listener's socket file.
void remove_if_same(const std::string& path, const SocketFile& file);

}  // namespace quarn::single_instance
