#include "single_instance_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarn::single_instance {
namespace {

constexpr std::size_t kWriteBuffer = 8 * 1024;

std::string system_error(std::string_view call, int error) {
    return std::string(call) + ": " + std::strerror(error);
}

Claim unguarded(std::string reason) {
    Claim claim;
    claim.role = Role::Unguarded;
    claim.reason = std::move(reason);
    return claim;
}

facilities::UniqueFd new_socket() { return facilities::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// The listener's side: the path is free (nothing there, or a file of ours nobody listens on).
Claim listen_at(const std::string& path, const sockaddr_un& address) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        // Never take over, or remove, a file of another user in the shared folder.
        if (existing.st_uid != ::geteuid()) return unguarded(path + " belongs to another user");
        ::unlink(path.c_str());  // a stale socket or file of ours; a failure shows at bind
    }

    auto listener = new_socket();
    if (!listener) return unguarded(system_error("socket", errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return unguarded(system_error("bind", errno));
    }
    // Only this user may connect. Not through the umask: that is the whole process's, and other threads may be
    // creating files. Until listen() every connection is refused, so the mode bind gave is never used.
    if (::chmod(path.c_str(), 0600) != 0) {
        int chmod_error = errno;
        ::unlink(path.c_str());
        return unguarded(system_error("chmod", chmod_error));
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        int listen_error = errno;
        ::unlink(path.c_str());
        return unguarded(system_error("listen", listen_error));
    }

    struct stat created {};
    if (::lstat(path.c_str(), &created) != 0) return unguarded(system_error("lstat", errno));
    Claim claim;
    claim.role = Role::Primary;
    claim.socket = std::move(listener);
    claim.file = {created.st_dev, created.st_ino};
    return claim;
}

}  // namespace

std::optional<uid_t> peer_uid(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials.uid;
}

Claim claim(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return unguarded("socket path too long: " + path);
    std::copy(path.begin(), path.end(), address.sun_path);

    auto connection = new_socket();
    if (!connection) return unguarded(system_error("socket", errno));
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        auto uid = peer_uid(connection.get());
        if (!uid) return unguarded(system_error("getsockopt(SO_PEERCRED)", errno));
        if (*uid != ::geteuid()) return unguarded(path + " is served by another user");
        Claim claim;
        claim.role = Role::Secondary;
        claim.socket = std::move(connection);
        return claim;
    }
    int error = errno;
    if (error != ENOENT && error != ECONNREFUSED) return unguarded(system_error("connect", error));
    connection.reset();
    return listen_at(path, address);
}

bool send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t piece = std::min(bytes.size(), kWriteBuffer);
        ssize_t written = ::send(socket, bytes.data(), piece, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void remove_if_same(const std::string& path, const SocketFile& file) {
    struct stat current {};
    if (::lstat(path.c_str(), &current) != 0) return;
    if (current.st_dev == file.device && current.st_ino == file.inode) ::unlink(path.c_str());
}

}  // namespace quarn::single_instance
