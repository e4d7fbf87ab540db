#include "updates/engine/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace harlume::updates::engine {

namespace fs = std::filesystem;

namespace {

struct ReaderFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriterFree {
    void operator()(archive* writer) const { archive_write_free(writer); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;
using Writer = std::unique_ptr<archive, WriterFree>;

// Owners are never restored; the secure flags refuse "..", absolute names and writing through a symbolic link,
// beside the checks of our own below.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

IoError archive_failure(archive* handle, std::string_view what) {
    const char* text = archive_error_string(handle);
    std::string message = std::string(what) + ": " + (text ? text : "unknown archive error");
    const int code = archive_errno(handle);
    if (code > 0) {
        const std::error_code error(code, std::system_category());
        // libarchive's own text often leaves the cause out ("Write failed").
        if (const std::string cause = error.message(); !message.ends_with(cause)) message += ": " + cause;
        return IoError(error, std::move(message));
    }
    return IoError(std::make_error_code(std::errc::io_error), std::move(message));
}

// The disk writer reports a file it could not write whole (a full disk, a failed device, a quota) or whose
// permissions or times it could not set only as a warning, and goes on: for an update that is a broken bundle, so
// anything but ARCHIVE_OK fails the unpack.
bool writer_succeeded(int result) { return result == ARCHIVE_OK; }

IoError refused(std::string_view name, std::string_view why) {
    return IoError(std::make_error_code(std::errc::invalid_argument),
                   "archive entry \"" + lossy_utf8(name) + "\" refused: " + std::string(why));
}

std::vector<std::string_view> split(std::string_view relative) {
    std::vector<std::string_view> parts;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        parts.push_back(relative.substr(0, slash));
        if (slash == std::string_view::npos) break;
        relative.remove_prefix(slash + 1);
    }
    return parts;
}

// True when a folder on the way to `relative` (relative to the working directory, the destination) is a
// symbolic link: an earlier entry made it, and following it could lead anywhere.
bool passes_through_symlink(std::string_view relative) {
    const auto parts = split(relative);
    std::string prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!prefix.empty()) prefix.push_back('/');
        prefix.append(parts[i]);
        struct stat status {};
        if (::lstat(prefix.c_str(), &status) != 0) return false;  // missing from here on: created as folders
        if (S_ISLNK(status.st_mode)) return true;
    }
    return false;
}

std::expected<void, IoError> copy_data(archive* reader, archive* writer) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader, &block, &size, &offset);
        if (read == ARCHIVE_EOF) return {};
        if (read < ARCHIVE_WARN) return std::unexpected(archive_failure(reader, "reading the update archive"));
        if (!writer_succeeded(archive_write_data_block(writer, block, size, offset))) {
            return std::unexpected(archive_failure(writer, "unpacking the update archive"));
        }
    }
}

// Maps one entry onto the working directory and writes it.
std::expected<void, IoError> unpack_entry(archive* reader, archive* writer, archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) return std::unexpected(refused("", "the name cannot be read"));
    const std::string name = raw_name;
    const auto destination = archive_entry_destination(name);
    if (!destination) return std::unexpected(refused(name, "its path leads outside the update folder"));

    const char* raw_link = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (!raw_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return {};  // devices, pipes
    if (destination->empty()) {
        // The archive's top folder is the update folder itself, which exists; anything else there would replace it.
        if (!raw_link && type == AE_IFDIR) return {};
        return std::unexpected(refused(name, "it would replace the update folder"));
    }
    if (passes_through_symlink(*destination)) {
        return std::unexpected(refused(name, "its path passes through a symbolic link"));
    }
    if (raw_link) {
        const auto target = archive_entry_destination(raw_link);
        if (!target || target->empty() || passes_through_symlink(*target)) {
            return std::unexpected(refused(name, "it links to a file outside the update folder"));
        }
        archive_entry_copy_hardlink(entry, target->c_str());
    }
    if (const fs::path parent = fs::path(*destination).parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return std::unexpected(IoError(error));
    }
    archive_entry_copy_pathname(entry, destination->c_str());
    if (!writer_succeeded(archive_write_header(writer, entry))) {
        return std::unexpected(archive_failure(writer, "unpacking the update archive"));
    }
    if (archive_entry_size(entry) > 0) {
        if (auto copied = copy_data(reader, writer); !copied) return copied;
    }
    if (!writer_succeeded(archive_write_finish_entry(writer))) {
        return std::unexpected(archive_failure(writer, "unpacking the update archive"));
    }
    return {};
}

bool gzip_compressed(archive* reader) {
    for (int i = 0; i < archive_filter_count(reader); ++i) {
        if (archive_filter_code(reader, i) == ARCHIVE_FILTER_GZIP) return true;
    }
    return false;
}

// Runs on a thread of its own whose working directory is the destination.
std::expected<void, IoError> unpack_here(std::span<const std::uint8_t> bytes) {
    Reader reader(archive_read_new());
    Writer writer(archive_write_disk_new());
    if (!reader || !writer) return std::unexpected(IoError(std::make_error_code(std::errc::not_enough_memory)));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_empty(reader.get());
    archive_write_disk_set_options(writer.get(), kExtractFlags);

    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return std::unexpected(archive_failure(reader.get(), "reading the update archive"));
    }
    if (!gzip_compressed(reader.get())) {
        return std::unexpected(IoError(std::make_error_code(std::errc::invalid_argument),
                                       "reading the update archive: not gzip-compressed"));
    }
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next < ARCHIVE_WARN) return std::unexpected(archive_failure(reader.get(), "reading the update archive"));
        if (auto written = unpack_entry(reader.get(), writer.get(), entry); !written) return written;
    }
    // Folders get their final permissions and times only now, once nothing more is written into them.
    if (!writer_succeeded(archive_write_close(writer.get()))) {
        return std::unexpected(archive_failure(writer.get(), "unpacking the update archive"));
    }
    return {};
}

}  // namespace

std::optional<std::string> archive_entry_destination(std::string_view name) {
    if (name.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> components;
    const auto parts = split(name);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) continue;
        if (parts[i] == "." && i != 0) continue;
        components.push_back(parts[i]);
    }
    std::string destination;
    for (std::size_t i = 1; i < components.size(); ++i) {
        if (components[i] == "..") return std::nullopt;
        if (!destination.empty()) destination.push_back('/');
        destination.append(components[i]);
    }
    return destination;
}

std::expected<void, IoError> unpack_update_archive(std::span<const std::uint8_t> archive,
                                                   const fs::path& destination) {
    // The writer takes names relative to the working directory, where its secure checks hold: the unpack runs on a
    // thread with a working directory of its own, so the rest of the program keeps its own.
    std::expected<void, IoError> result;
    try {
        std::thread worker([&] {
            if (::unshare(CLONE_FS) != 0 || ::chdir(destination.c_str()) != 0) {
                result = std::unexpected(IoError::last_os_error());
                return;
            }
            // The writer does not look at what closing a file answers, where a file system may report data it
            // could not write after all; the file system's own record of failed writes is read once at the end.
            const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0) {
                result = std::unexpected(IoError::last_os_error());
                return;
            }
            // An exception must not leave the thread (that would end the program): it fails the unpack instead.
            try {
                result = unpack_here(archive);
                if (result && ::syncfs(folder) != 0) result = std::unexpected(IoError::last_os_error());
            } catch (const std::exception& error) {
                auto kind = std::make_error_code(std::errc::not_enough_memory);
                try {
                    result = std::unexpected(IoError(kind, error.what()));
                } catch (const std::bad_alloc&) {
                    result = std::unexpected(IoError(kind));
                }
            }
            ::close(folder);
        });
        worker.join();
    } catch (const std::system_error& error) {
        return std::unexpected(IoError(error.code()));
    }
    return result;
}

}  // namespace harlume::updates::engine
