// What the web process extension and the UI process say to each other for one page command. Plain constants only:
// both sides include it (the extension cannot include the UI process's WebKit headers).
#pragma once

namespace quarn::gtk {

// A page command: one string parameter, the JSON text {"cmd", "cmdWellFormed", "key", "payload", "href", "opaque",
// "bytes"}, where "cmdWellFormed" is false when the page's command name held a lone surrogate (which "cmd" shows as
// U+FFFD), "href" is the address of the calling document as the web engine has it, "opaque" tells whether that
// document runs in an opaque origin (a sandbox) and "bytes" marks a payload of raw bytes (an array of numbers). The
// web view of the calling page receives it.
inline constexpr const char* kInvokeMessage = "quarn:invoke";
// The answer: one string parameter, the JSON text {"ok": bool, "value": <json>}.
inline constexpr const char* kReplyMessage = "quarn:reply";
// A message for one of the page's channel objects, from the web view to its page: the parameters (us), the
// channel's number and the message as JSON text. The current document that made the channel receives it.
inline constexpr const char* kChannelMessage = "quarn:channel";
// The file that the web context loads into each of its web processes.
inline constexpr const char* kWebExtensionFile = "libquarn-web-extension.so";

}  // namespace quarn::gtk
