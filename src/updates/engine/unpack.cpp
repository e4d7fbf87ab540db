#include "updates/engine/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "updates/engine/disk_writer.h"
#include "updates/engine/gzip_stream.h"

namespace harlume::updates::engine {

namespace fs = std::filesystem;

namespace {

struct ReaderFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

IoError archive_failure(archive* handle) {
    const char* text = archive_error_string(handle);
    std::string message = std::string("reading the update archive: ") + (text ? text : "unknown archive error");
    const int code = archive_errno(handle);
    if (code > 0) return IoError(std::error_code(code, std::system_category()), std::move(message));
    return IoError(std::make_error_code(std::errc::io_error), std::move(message));
}

// The reader's results that carry an entry or data: a warning is about the archive's form (a name it could not
// convert), never about what it read. ARCHIVE_RETRY, a damaged header it could skip over, is a failure like the rest.
bool read_succeeded(int result) { return result == ARCHIVE_OK || result == ARCHIVE_WARN; }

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

// What the tar reader reads: the inflated data, straight from the stream's buffers. A failure of the stream is kept
// whole, as the unpack's own error, rather than as the reader's text.
struct Source {
    GzipStream& stream;
    std::optional<IoError> failure;
};

la_ssize_t read_inflated(archive* reader, void* data, const void** buffer) {
    auto& source = *static_cast<Source*>(data);
    try {
        const auto piece = source.stream.next();
        if (!piece) {
            source.failure = piece.error();
            archive_set_error(reader, EIO, "the inflated data ends in a failure");
            return -1;
        }
        *buffer = piece->data();
        return static_cast<la_ssize_t>(piece->size());
    } catch (const std::exception& error) {
        archive_set_error(reader, ENOMEM, "%s", error.what());
        return -1;
    }
}

// The owner and group every unpacked file gets: the process's.
struct Owner {
    la_int64_t uid = ::geteuid();
    la_int64_t gid = ::getegid();
};

// What the entry asks for besides its contents. Without the owners restored, setuid and setgid stay only where the
// entry's owner and group are the ones the file gets anyway.
EntryMetadata metadata_of(archive_entry* entry, const Owner& owner) {
    EntryMetadata metadata;
    metadata.mode = archive_entry_perm(entry) & 07777;
    if (archive_entry_uid(entry) != owner.uid) metadata.mode &= ~S_ISUID;
    if (archive_entry_gid(entry) != owner.gid) metadata.mode &= ~S_ISGID;
    if (archive_entry_mtime_is_set(entry)) {
        metadata.modified = timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    }
    if (archive_entry_atime_is_set(entry)) {
        metadata.accessed = timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
    }
    return metadata;
}

std::expected<void, IoError> copy_data(archive* reader, DiskWriter::File& file) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader, &block, &size, &offset);
        if (read == ARCHIVE_EOF) return {};
        if (!read_succeeded(read)) return std::unexpected(archive_failure(reader));
        if (auto written = file.write(offset, {static_cast<const std::uint8_t*>(block), size}); !written) {
            return written;
        }
    }
}

std::expected<void, IoError> write_file(archive* reader, archive_entry* entry, const Owner& owner,
                                        DiskWriter::File file) {
    if (auto copied = copy_data(reader, file); !copied) return copied;
    return file.close(archive_entry_size(entry), metadata_of(entry, owner));
}

// Writes one entry at `destination`, its path under the update folder.
WriteResult<> write_entry(archive* reader, DiskWriter& writer, const Owner& owner, archive_entry* entry,
                          const std::string& destination) {
    const auto as_write_result = [](std::expected<void, IoError> result) -> WriteResult<> {
        if (!result) return std::unexpected(WriteError(std::move(result.error())));
        return {};
    };
    if (const char* link = archive_entry_hardlink(entry)) {
        const auto target = archive_entry_destination(link);
        if (!target || target->empty()) return std::unexpected(Refusal{"it links to a file outside the update folder"});
        // A hard link carries data only in some archive forms (pax); the data is then the linked file's.
        const bool has_data = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0;
        auto linked = writer.hard_link(destination, *target,
                                       has_data ? DiskWriter::LinkContents::Rewritten : DiskWriter::LinkContents::None);
        if (!linked) return std::unexpected(std::move(linked.error()));
        if (!*linked) return {};
        return as_write_result(write_file(reader, entry, owner, std::move(**linked)));
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: return writer.folder(destination, metadata_of(entry, owner));
    case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (!target) return std::unexpected(Refusal{"the link's target cannot be read"});
        return writer.symlink(destination, target, metadata_of(entry, owner));
    }
    default: {
        auto file = writer.file(destination);
        if (!file) return std::unexpected(std::move(file.error()));
        return as_write_result(write_file(reader, entry, owner, std::move(*file)));
    }
    }
}

// Maps one entry onto the update folder and writes it.
std::expected<void, IoError> unpack_entry(archive* reader, DiskWriter& writer, const Owner& owner,
                                          archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) return std::unexpected(refused("", "the name cannot be read"));
    const std::string name = raw_name;
    const auto destination = archive_entry_destination(name);
    if (!destination) return std::unexpected(refused(name, "its path leads outside the update folder"));

    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    const auto type = archive_entry_filetype(entry);
    if (!hard_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return {};  // devices, pipes
    if (destination->empty()) {
        // The archive's top folder is the update folder itself, which exists; anything else there would replace it.
        if (!hard_link && type == AE_IFDIR) return {};
        return std::unexpected(refused(name, "it would replace the update folder"));
    }
    auto written = write_entry(reader, writer, owner, entry, *destination);
    if (written) return {};
    if (const auto* refusal = std::get_if<Refusal>(&written.error())) return std::unexpected(refused(name, refusal->why));
    return std::unexpected(std::move(std::get<IoError>(written.error())));
}

std::expected<void, IoError> unpack(std::span<const std::uint8_t> bytes, const fs::path& destination) {
    if (!looks_gzip_compressed(bytes)) {
        return std::unexpected(IoError(std::make_error_code(std::errc::invalid_argument),
                                       "reading the update archive: not gzip-compressed"));
    }
    auto writer = DiskWriter::open(destination);
    if (!writer) return std::unexpected(writer.error());
    auto stream = GzipStream::start(bytes);
    if (!stream) return std::unexpected(stream.error());
    Source source{**stream, std::nullopt};
    Reader reader(archive_read_new());
    if (!reader) return std::unexpected(IoError(std::make_error_code(std::errc::not_enough_memory)));
    const auto reader_failure = [&] { return std::unexpected(source.failure.value_or(archive_failure(reader.get()))); };
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_empty(reader.get());
    if (archive_read_open(reader.get(), &source, nullptr, read_inflated, nullptr) != ARCHIVE_OK) return reader_failure();
    const Owner owner;
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (!read_succeeded(next)) return reader_failure();
        if (auto written = unpack_entry(reader.get(), *writer, owner, entry); !written) {
            if (source.failure) return std::unexpected(*source.failure);
            return written;
        }
    }
    // The tar reader stops at the archive's end marker; what follows it must be whole gzip data all the same.
    if (auto rest = (*stream)->drain(); !rest) return rest;
    return writer->finish();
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
    // An exception must not leave the engine: running out of memory fails the unpack instead.
    try {
        return unpack(archive, destination);
    } catch (const std::exception& error) {
        auto kind = std::make_error_code(std::errc::not_enough_memory);
        try {
            return std::unexpected(IoError(kind, error.what()));
        } catch (const std::bad_alloc&) {
            return std::unexpected(IoError(kind));
        }
    }
}

}  // namespace harlume::updates::engine
