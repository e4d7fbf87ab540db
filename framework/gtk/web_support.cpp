#include "web_support.h"

#include <algorithm>

namespace quarn::gtk {

std::string bridge_script(std::string_view invoke_key) {
    // The key lives in the closure only. Page scripts run after this one and may rewrite any built-in or put setters
    // and getters on the prototypes, so everything invoke uses is taken now, the message is made in one literal (no
    // assignment that could reach a setter), descriptors have no prototype, and no page code ever sees the message.
    const std::string key = nlohmann::json(std::string(invoke_key)).dump(-1, ' ', true);
    return R"JS((function () {
"use strict";
var key = )JS" + key + R"JS(;
var handler = window.webkit.messageHandlers.quarn;
var post = handler.postMessage.bind(handler);
var place = window.location;
var uncurry = Function.prototype.bind.bind(Function.prototype.call);
var freeze = Object.freeze;
var defineProperty = Object.defineProperty;
var describe = Object.getOwnPropertyDescriptor;
var PromiseOf = Promise;
var then = uncurry(Promise.prototype.then);
var Bytes = Uint8Array;
var isView = ArrayBuffer.isView;
var getter = function (prototype, name) { return uncurry(describe(prototype, name).get); };
var typedArray = Object.getPrototypeOf(Uint8Array.prototype);
var bufferLength = getter(ArrayBuffer.prototype, "byteLength");
var typedBuffer = getter(typedArray, "buffer"), typedOffset = getter(typedArray, "byteOffset"),
    typedLength = getter(typedArray, "byteLength");
var viewBuffer = getter(DataView.prototype, "buffer"), viewOffset = getter(DataView.prototype, "byteOffset"),
    viewLength = getter(DataView.prototype, "byteLength");
// The bytes of an ArrayBuffer, typed array or DataView as an array of numbers; null for anything else.
function bytesOf(value) {
  var buffer = value, offset = 0, length;
  try {
    length = bufferLength(value);
  } catch (notBuffer) {
    if (!isView(value)) return null;
    try {
      buffer = typedBuffer(value); offset = typedOffset(value); length = typedLength(value);
    } catch (notTyped) {
      buffer = viewBuffer(value); offset = viewOffset(value); length = viewLength(value);
    }
  }
  var bytes = new Bytes(buffer, offset, length), list = [];
  for (var i = 0; i < length; i++) {
    defineProperty(list, i, { __proto__: null, value: bytes[i], writable: true, enumerable: true, configurable: true });
  }
  return list;
}
function invoke(cmd, args, options) {
  if (args === undefined) args = {};
  var bytes = bytesOf(args);
  var message = freeze(bytes === null ? { cmd: cmd, key: key, payload: args, href: place.href }
                                      : { cmd: cmd, key: key, payload: bytes, href: place.href, bytes: true });
  return new PromiseOf(function (resolve, reject) {
    then(post(message), function (reply) {
      if (reply && reply.ok === true) resolve(reply.value);
      else if (reply && reply.ok === false) reject(reply.value);
    }, function () {});
  });
}
Object.defineProperty(window, "__QUARN_INTERNALS__", { value: Object.freeze({ invoke: invoke }) });
})();
)JS";
}

std::optional<BridgeMessage> parse_bridge_message(std::string_view json_text) {
    const auto message = nlohmann::json::parse(json_text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    const auto command = message.find("cmd");
    const auto key = message.find("key");
    const auto payload = message.find("payload");
    if (command == message.end() || !command->is_string()) return std::nullopt;
    if (key == message.end() || !key->is_string()) return std::nullopt;
    if (payload == message.end()) return std::nullopt;
    const auto href = message.find("href");
    if (href == message.end() || !href->is_string()) return std::nullopt;

    BridgeMessage parsed{command->get<std::string>(), key->get<std::string>(), nlohmann::json(),
                         href->get<std::string>()};
    const auto bytes = message.find("bytes");
    if (bytes != message.end() && *bytes == true) {
        if (!payload->is_array()) return std::nullopt;
        std::vector<std::uint8_t> raw;
        raw.reserve(payload->size());
        for (const auto& element : *payload) {
            if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) return std::nullopt;
            raw.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
        }
        parsed.body = std::move(raw);
    } else {
        parsed.body = *payload;
    }
    return parsed;
}

std::string bridge_reply(bool ok, const nlohmann::json& value) {
    nlohmann::json reply = nlohmann::json::object();
    reply["ok"] = ok;
    reply["value"] = value.is_discarded() ? nlohmann::json() : value;
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string app_content_url(std::string_view path) {
    const auto first = path.find_first_not_of('/');
    return std::string("quarn://localhost/") + std::string(first == std::string_view::npos ? "" : path.substr(first));
}

std::vector<std::string> language_tags(const char* const* names) {
    std::vector<std::string> tags;
    for (; names != nullptr && *names != nullptr; ++names) {
        std::string tag(*names);
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") continue;
        std::ranges::replace(tag, '_', '-');
        if (std::ranges::find(tags, tag) == tags.end()) tags.push_back(std::move(tag));
    }
    return tags;
}

}  // namespace quarn::gtk
