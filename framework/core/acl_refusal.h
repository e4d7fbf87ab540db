// The answer to a page command that no grant admits. One text for the UI process and for the web process extension,
// which answers itself for a call it cannot send (its document is gone) or that the UI process leaves unanswered.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

[[nodiscard]] inline std::string acl_refusal(std::string_view command) {
    std::string text = "Command ";
    text.append(command);
    text.append(" not allowed by ACL");
    return text;
}

}  // namespace quarn
