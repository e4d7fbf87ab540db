// The URL opener: hands addresses to the system, which opens them in the default application for their scheme
// (the default browser for web addresses). Its operation is AppHandle::open_url; the facility gives it its place in
// the start-up order.
#pragma once

#include <memory>
#include <string_view>

#include "quarn/app.h"

namespace quarn::opener {

inline constexpr std::string_view kPluginName = "opener";

[[nodiscard]] std::unique_ptr<Plugin> plugin();

}  // namespace quarn::opener
