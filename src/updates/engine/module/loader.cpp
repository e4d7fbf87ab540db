// The program's side: the engine's entry points, each opening the module on first use and calling on into it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "quarn/executable.h"
#include "updates/engine/check.h"
#include "updates/engine/download.h"
#include "updates/engine/install.h"
#include "updates/engine/module/module.h"
#include "updates/engine/signature.h"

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

UpdateError not_loaded(std::string why) {
    return UpdateError(IoError(std::make_error_code(std::errc::io_error),
                               "the update engine could not be loaded: " + std::move(why)));
}

std::expected<const module::Operations*, UpdateError> open_module() {
    const KeptFile& kept = kept_file();
    if (kept.descriptor < 0) return std::unexpected(not_loaded(kept.path + ": " + kept.error.message()));
    // The descriptor's own file, whatever lies at the path by now. The module stays loaded for the whole run.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(kept.descriptor);
    void* handle = dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return std::unexpected(not_loaded(kept.path + ": " + (why != nullptr ? why : "unknown error")));
    }
    auto entry = reinterpret_cast<module::Entry>(dlsym(handle, module::ENTRY_SYMBOL));
    const module::Operations* operations = entry != nullptr ? entry(HARLUME_UPDATER_BUILD) : nullptr;
    if (operations == nullptr) {
        dlclose(handle);
        return std::unexpected(not_loaded(kept.path + ": it does not belong to this build of the program"));
    }
    return operations;
}

// The module's operations, opened once; a failure is given to every call, and the program goes on without updates.
const std::expected<const module::Operations*, UpdateError>& operations() {
    static const auto opened = open_module();
    return opened;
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
    const auto& module = operations();
    if (!module) co_return std::unexpected(module.error());
    co_return co_await (*module)->check_release(std::move(updater));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, UpdateError>> download_update(const Update& update,
                                                                                      ChunkCallback on_chunk,
                                                                                      FinishCallback on_finish) {
    const auto& module = operations();
    if (!module) co_return std::unexpected(module.error());
    co_return co_await (*module)->download_update(update, std::move(on_chunk), std::move(on_finish));
}

asio::awaitable<std::expected<void, UpdateError>> download_and_install(const Update& update, ChunkCallback on_chunk,
                                                                      FinishCallback on_finish) {
    const auto& module = operations();
    if (!module) co_return std::unexpected(module.error());
    co_return co_await (*module)->download_and_install(update, std::move(on_chunk), std::move(on_finish));
}

std::expected<void, UpdateError> install_update(const Update& update, std::span<const std::uint8_t> archive) {
    const auto& module = operations();
    if (!module) return std::unexpected(module.error());
    return (*module)->install_update(update, archive);
}

std::expected<void, UpdateError> install_macos_bundle(const Update& update, std::span<const std::uint8_t> archive) {
    const auto& module = operations();
    if (!module) return std::unexpected(module.error());
    return (*module)->install_macos_bundle(update, archive);
}

std::expected<void, UpdateError> verify_update_signature(const Update& update, std::span<const std::uint8_t> archive,
                                                         const minisign::Digest* archive_digest) {
    const auto& module = operations();
    if (!module) return std::unexpected(module.error());
    return (*module)->verify_update_signature(update, archive, archive_digest);
}

}  // namespace harlume::updates::engine
