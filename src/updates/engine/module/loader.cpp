// The program's side: the engine's entry points, each opening the module on first use and calling on into it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "quarn/executable.h"
#include "updates/engine/build_note.h"
#include "updates/engine/check.h"
#include "updates/engine/download.h"
#include "updates/engine/elf_file.h"
#include "updates/engine/install.h"
#include "updates/engine/module/module.h"
#include "updates/engine/signature.h"

// The build this program belongs to, readable from its file: an install checks that a new bundle's module carries the
// same one as its program.
HARLUME_BUILD_NOTE(HARLUME_UPDATER_BUILD);

namespace harlume::updates::engine {
namespace {

// The module file kept open since start, or why it could not be opened. Written once before any thread starts.
struct KeptFile {
    int descriptor = -1;
    std::string path;
    std::error_code error = std::make_error_code(std::errc::bad_file_descriptor);  // keep_module_file() never ran
};

KeptFile& kept_file() {
    static KeptFile kept;
    return kept;
}

// Checks the kept file before the system's loader maps it: a module cut short would load and then fault at the first
// touch of a missing page, and one of another build would load libraries and run constructors for nothing.
std::expected<void, std::string> check_module_file(int descriptor) {
    const auto elf = inspect_elf_file(descriptor, ElfKind::SharedObject);
    if (!elf) {
        switch (elf.error().kind) {
            case ElfProblem::Kind::Unreadable: return std::unexpected(elf.error().error.message());
            case ElfProblem::Kind::OtherMachine: return std::unexpected("it is not a module for this machine");
            case ElfProblem::Kind::NotElf:
            case ElfProblem::Kind::Damaged: return std::unexpected("it is damaged");
        }
    }
    if (elf->build != std::string_view(HARLUME_UPDATER_BUILD)) {
        return std::unexpected("it does not belong to this build of the program");
    }
    return {};
}

std::expected<const module::Operations*, std::string> open_module() {
    const KeptFile& kept = kept_file();
    if (kept.descriptor < 0) return std::unexpected(kept.path + ": " + kept.error.message());
    if (auto checked = check_module_file(kept.descriptor); !checked) {
        return std::unexpected(kept.path + ": " + checked.error());
    }
    // The descriptor's own file, whatever lies at the path by now. The module stays loaded for the whole run.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(kept.descriptor);
    void* handle = dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return std::unexpected(kept.path + ": " + (why != nullptr ? why : "unknown error"));
    }
    auto entry = reinterpret_cast<module::Entry>(dlsym(handle, module::ENTRY_SYMBOL));
    const module::Operations* operations = entry != nullptr ? entry(HARLUME_UPDATER_BUILD) : nullptr;
    if (operations == nullptr) {
        dlclose(handle);
        return std::unexpected(kept.path + ": it does not belong to this build of the program");
    }
    return operations;
}

// The module's operations. Once loaded, the module stays; a failure (a library being upgraded at that moment, say) is
// written to standard error and given to this call only: the next call tries again, and the program goes on without
// updates meanwhile.
std::expected<const module::Operations*, UpdateError> operations() {
    static std::mutex opening;
    static const module::Operations* loaded = nullptr;
    const std::lock_guard lock(opening);
    if (loaded != nullptr) return loaded;
    auto opened = open_module();
    if (opened) return loaded = *opened;
    UpdateError error(IoError(std::make_error_code(std::errc::io_error),
                              "the update engine could not be loaded: " + std::move(opened.error())));
    std::fprintf(stderr, "%s\n", error.to_string().c_str());
    return std::unexpected(std::move(error));
}

}  // namespace

void module::keep_module_file() {
    KeptFile& kept = kept_file();
    const auto& executable = quarn::current_executable_path();
    if (!executable) {
        kept.path = std::string(FILE_NAME);
        kept.error = executable.error().code ? executable.error().code : std::make_error_code(std::errc::io_error);
        return;
    }
    kept.path = (executable->parent_path().parent_path() / FOLDER / FILE_NAME).string();
    kept.descriptor = ::open(kept.path.c_str(), O_RDONLY | O_CLOEXEC);
    kept.error = kept.descriptor < 0 ? std::error_code(errno, std::system_category()) : std::error_code();
}

asio::awaitable<std::expected<std::optional<Update>, UpdateError>> check_release(Updater updater) {
    const auto module = operations();
    if (!module) co_return std::unexpected(module.error());
    co_return co_await (*module)->check_release(std::move(updater));
}

asio::awaitable<std::expected<ArchiveBytes, UpdateError>> download_update(const Update& update,
                                                                                      ChunkCallback on_chunk,
                                                                                      FinishCallback on_finish) {
    const auto module = operations();
    if (!module) co_return std::unexpected(module.error());
    co_return co_await (*module)->download_update(update, std::move(on_chunk), std::move(on_finish));
}

asio::awaitable<std::expected<void, UpdateError>> download_and_install(const Update& update, ChunkCallback on_chunk,
                                                                      FinishCallback on_finish) {
    const auto module = operations();
    if (!module) co_return std::unexpected(module.error());
    co_return co_await (*module)->download_and_install(update, std::move(on_chunk), std::move(on_finish));
}

std::expected<void, UpdateError> install_update(const Update& update, std::span<const std::uint8_t> archive) {
    const auto module = operations();
    if (!module) return std::unexpected(module.error());
    return (*module)->install_update(update, archive);
}

std::expected<void, UpdateError> install_macos_bundle(const Update& update, std::span<const std::uint8_t> archive) {
    const auto module = operations();
    if (!module) return std::unexpected(module.error());
    return (*module)->install_macos_bundle(update, archive);
}

std::expected<void, UpdateError> verify_update_signature(const Update& update, std::span<const std::uint8_t> archive,
                                                         const minisign::DataDigest* archive_digest) {
    const auto module = operations();
    if (!module) return std::unexpected(module.error());
    return (*module)->verify_update_signature(update, archive, archive_digest);
}

}  // namespace harlume::updates::engine
