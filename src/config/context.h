// The built-in context: everything the program knows about itself, compiled in and built once at start-up.
#pragma once

#include <cstddef>
#include <optional>

#include "config/assets.h"
#include "config/build_values.h"
#include "config/product.h"
#include "quarn/context.h"

namespace harlume::config {

using BuiltinContext = quarn::Context;
using BuiltinConfig = quarn::Config;
using PackageDescriptor = quarn::PackageInfo;

inline constexpr std::string_view PRODUCT_NAME = "Harlume";
inline constexpr std::size_t UPDATE_ENDPOINT_COUNT = 1;
// Stack of the thread that builds the context.
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Builds the whole context from literals and the given asset table; a built-in value that does not parse is fatal.
[[nodiscard]] BuiltinContext build_app_context(AssetTable assets, const ProductSettings& settings = product());

// The body of the context thread: builds the context into `place`.
void call_build_app_context(std::optional<BuiltinContext>& place, AssetTable assets,
                            const ProductSettings& settings = product());

}  // namespace harlume::config
