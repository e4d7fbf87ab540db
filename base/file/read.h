// Reading a small file whole, for files that start-up reads and must survive whatever lies at their path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace file {

// The contents of the regular file at `path`, or nullopt when there is none, it is not a regular file (a folder, a
// FIFO, a device, a link to one), a read fails part way, or it holds more than `max_size` bytes (also when it grows
// past that while being read). Opening never blocks: a FIFO at the path does not wait for a writer.
[[nodiscard]] std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_size);

}  // namespace file
