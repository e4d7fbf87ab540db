// The web process side of the page-command bridge, loaded by WebKit into every web process of the application's web
// context.
//
// Each document of each frame gets window.__QUARN_INTERNALS__.invoke and .Channel before its own scripts run. A call
// is handed to native code, which sends it to the web view of its own page as a user message, together with the
// address of the calling document as the engine has it at that moment and the invoke key. Nothing the page writes
// takes part in who the caller is, and the key never enters JavaScript: it comes from the UI process at start-up and
// is added here.
//
// A Channel object passed with a command travels as "__CHANNEL__:N"; the command's messages for it come back from the
// web view one by one and go to the channel's onmessage, as long as the document that made it is still current.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge_protocol.h"

namespace {

using quarn::gtk::kChannelMessage;
using quarn::gtk::kInvokeMessage;
using quarn::gtk::kReplyMessage;

std::string invoke_key;  // the UI process's, set once at start-up
// A script world of the bridge's own, which page scripts cannot enter: the calling document's address is read there.
WebKitScriptWorld* bridge_world = nullptr;

// The page world's view of a frame's current document: the context whose global object the document runs in. The
// frame keeps it alive while the document is current; the bridge functions of a document only hold it weakly.
constexpr const char* kDocumentKey = "quarn-document-context";

// Defines invoke around the native `send`, with the built-ins as they are before the document's scripts run.
// Byte payloads (ArrayBuffer, typed arrays, DataView) travel as an array of numbers.
// Channel numbers are unique within a page (so within each of its documents); a channel's messages go to its handler.
constexpr const char* kInstallScript = R"JS((function (send, register) {
"use strict";
var PromiseOf = Promise;
var Bytes = Uint8Array;
var isView = ArrayBuffer.isView;
var defineProperty = Object.defineProperty;
var freeze = Object.freeze;
var uncurry = Function.prototype.bind.bind(Function.prototype.call);
var describe = Object.getOwnPropertyDescriptor;
var getter = function (prototype, name) { return uncurry(describe(prototype, name).get); };
var typedArray = Object.getPrototypeOf(Uint8Array.prototype);
var bufferLength = getter(ArrayBuffer.prototype, "byteLength");
var typedBuffer = getter(typedArray, "buffer"), typedOffset = getter(typedArray, "byteOffset"),
    typedLength = getter(typedArray, "byteLength");
var viewBuffer = getter(DataView.prototype, "buffer"), viewOffset = getter(DataView.prototype, "byteOffset"),
    viewLength = getter(DataView.prototype, "byteLength");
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
  return new PromiseOf(function (resolve, reject) {
    if (bytes === null) send(cmd, args, false, resolve, reject);
    else send(cmd, bytes, true, resolve, reject);
  });
}
function Channel() {
  if (!new.target) throw new TypeError("Channel must be called with new");
  var handler = null;
  var id = register(function (message) { if (typeof handler === "function") handler(message); });
  var reference = "__CHANNEL__:" + id;
  defineProperty(this, "id", { __proto__: null, value: id, enumerable: true });
  defineProperty(this, "onmessage", { __proto__: null, enumerable: true,
    get: function () { return handler; }, set: function (value) { handler = value; } });
  defineProperty(this, "toJSON", { __proto__: null, value: function () { return reference; } });
}
freeze(Channel.prototype);
freeze(Channel);
defineProperty(window, "__QUARN_INTERNALS__",
               { __proto__: null, value: freeze({ invoke: invoke, Channel: Channel }) });
}))JS";

struct GObjectRelease {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <class T>
using Owned = std::unique_ptr<T, GObjectRelease>;

// The document a bridge function belongs to: its page, its frame and its page-world context, all held weakly.
struct CallSite {
    GWeakRef page{};
    GWeakRef frame{};
    GWeakRef context{};

    CallSite(WebKitWebPage* page_object, WebKitFrame* frame_object, JSCContext* context_object) {
        g_weak_ref_init(&page, page_object);
        g_weak_ref_init(&frame, frame_object);
        g_weak_ref_init(&context, context_object);
    }
    ~CallSite() {
        g_weak_ref_clear(&page);
        g_weak_ref_clear(&frame);
        g_weak_ref_clear(&context);
    }
    CallSite(const CallSite&) = delete;
    CallSite& operator=(const CallSite&) = delete;
};

// The promise functions of one call, kept until its answer arrives (or the UI process drops it).
struct PendingCall {
    Owned<JSCValue> resolve;
    Owned<JSCValue> reject;
};

// A page's channels: number -> the document that made it and its delivery function in that document.
struct ChannelEntry {
    ChannelEntry(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context, JSCValue* function)
        : site(page, frame, context), deliver(JSC_VALUE(g_object_ref(function))) {}

    CallSite site;
    Owned<JSCValue> deliver;
};
struct PageChannels {
    std::uint32_t next = 0;
    std::map<std::uint32_t, std::unique_ptr<ChannelEntry>> entries;
};
constexpr const char* kChannelsKey = "quarn-channels";

void release_channels(gpointer data) { delete static_cast<PageChannels*>(data); }

[[nodiscard]] PageChannels& channels_of(WebKitWebPage* page) {
    auto* channels = static_cast<PageChannels*>(g_object_get_data(G_OBJECT(page), kChannelsKey));
    if (channels == nullptr) {
        channels = new PageChannels;
        g_object_set_data_full(G_OBJECT(page), kChannelsKey, channels, release_channels);
    }
    return *channels;
}

// The channels that `frame` (or a frame already gone) holds from a document it no longer shows.
void forget_channels(WebKitWebPage* page, WebKitFrame* frame) {
    auto* channels = static_cast<PageChannels*>(g_object_get_data(G_OBJECT(page), kChannelsKey));
    if (channels == nullptr) return;
    std::erase_if(channels->entries, [frame](const auto& entry) {
        Owned<WebKitFrame> owner(static_cast<WebKitFrame*>(g_weak_ref_get(&entry.second->site.frame)));
        return !owner || owner.get() == frame;
    });
}

void settle(PendingCall& call, bool ok, const std::string& value_json) {
    JSCValue* function = ok ? call.resolve.get() : call.reject.get();
    JSCContext* context = jsc_value_get_context(function);
    Owned<JSCValue> value(jsc_value_new_from_json(context, value_json.c_str()));
    if (!value) {
        jsc_context_clear_exception(context);
        value.reset(jsc_value_new_null(context));
    }
    Owned<JSCValue> ignored(jsc_value_function_call(function, JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    try {
        // An error means the UI process dropped the call (a wrong key, a closing view): the promise stays pending.
        Owned<WebKitUserMessage> reply(
            webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
        if (!reply || std::string(webkit_user_message_get_name(reply.get())) != kReplyMessage) return;
        GVariant* parameters = webkit_user_message_get_parameters(reply.get());
        if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return;
        const auto answer = nlohmann::json::parse(g_variant_get_string(parameters, nullptr), nullptr, false);
        if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean()) return;
        settle(*call, answer["ok"].get<bool>(), answer.value("value", nlohmann::json()).dump());
    } catch (const std::exception&) {
        // Nothing may unwind into WebKit.
    }
}

// True when `site` is the document its frame holds now: a function kept by another window after its document was
// replaced belongs to no document and sends nothing.
[[nodiscard]] bool current_document(CallSite& site, WebKitFrame* frame) {
    Owned<JSCContext> own(static_cast<JSCContext*>(g_weak_ref_get(&site.context)));
    if (!own) return false;
    Owned<JSCContext> now(webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default()));
    return now.get() == own.get() && g_object_get_data(G_OBJECT(frame), kDocumentKey) == own.get();
}

// The address of the document that `frame` holds, as the engine has it: the one it committed, followed by its moves
// within itself. Read in the bridge's own world, where the page has no hand in `document`; the frame's address as
// WebKit reports it may already name a navigation that is still pending.
[[nodiscard]] std::optional<std::string> document_address(WebKitFrame* frame) {
    Owned<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, bridge_world));
    if (!context) return std::nullopt;
    Owned<JSCValue> address(jsc_context_evaluate(context.get(), "document.URL", -1));
    if (!address || !jsc_value_is_string(address.get())) {
        jsc_context_clear_exception(context.get());
        return std::nullopt;
    }
    gchar* text = jsc_value_to_string(address.get());
    std::string result(text != nullptr ? text : "");
    g_free(text);
    return result;
}

// send(cmd, payload, bytes, resolve, reject), called by invoke in the page.
void on_send(GPtrArray* arguments, gpointer data) {
    try {
        auto& site = *static_cast<CallSite*>(data);
        if (arguments == nullptr || arguments->len < 5) return;
        auto* command = static_cast<JSCValue*>(g_ptr_array_index(arguments, 0));
        auto* payload = static_cast<JSCValue*>(g_ptr_array_index(arguments, 1));
        auto* bytes = static_cast<JSCValue*>(g_ptr_array_index(arguments, 2));
        auto* resolve = static_cast<JSCValue*>(g_ptr_array_index(arguments, 3));
        auto* reject = static_cast<JSCValue*>(g_ptr_array_index(arguments, 4));
        if (!jsc_value_is_string(command) || !jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;

        Owned<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&site.page)));
        Owned<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&site.frame)));
        if (!page || !frame || !current_document(site, frame.get())) return;
        const auto address = document_address(frame.get());
        if (!address) return;

        JSCContext* context = jsc_value_get_context(payload);
        gchar* payload_json = jsc_value_to_json(payload, 0);
        if (payload_json == nullptr) {
            // A payload that JSON cannot carry (a cycle, a BigInt) fails the call with the engine's own error.
            Owned<JSCException> exception(jsc_context_get_exception(context));
            jsc_context_clear_exception(context);
            Owned<JSCValue> reason(exception ? jsc_value_new_string(context, jsc_exception_get_message(exception.get()))
                                             : jsc_value_new_null(context));
            Owned<JSCValue> ignored(jsc_value_function_call(reject, JSC_TYPE_VALUE, reason.get(), G_TYPE_NONE));
            jsc_context_clear_exception(context);
            return;
        }
        gchar* command_text = jsc_value_to_string(command);
        std::string text = "{\"cmd\":" + nlohmann::json(std::string(command_text)).dump(-1, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace) +
                           ",\"key\":" + nlohmann::json(invoke_key).dump() +
                           ",\"href\":" + nlohmann::json(*address).dump(-1, ' ', false,
                                                               nlohmann::json::error_handler_t::replace) +
                           ",\"bytes\":" + (jsc_value_to_boolean(bytes) ? "true" : "false") +
                           ",\"payload\":" + payload_json + "}";
        g_free(command_text);
        g_free(payload_json);

        auto* call = new PendingCall{Owned<JSCValue>(JSC_VALUE(g_object_ref(resolve))),
                                     Owned<JSCValue>(JSC_VALUE(g_object_ref(reject)))};
        WebKitUserMessage* message = webkit_user_message_new(kInvokeMessage, g_variant_new_string(text.c_str()));
        webkit_web_page_send_message_to_view(page.get(), message, nullptr, on_reply, call);
    } catch (const std::exception&) {
        // Nothing may unwind into JavaScriptCore.
    }
}

// register(deliver), called by the Channel constructor: the new channel's number.
JSCValue* on_register(GPtrArray* arguments, gpointer data) {
    auto& site = *static_cast<CallSite*>(data);
    Owned<JSCContext> context(static_cast<JSCContext*>(g_weak_ref_get(&site.context)));
    if (!context) return nullptr;
    try {
        Owned<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&site.page)));
        Owned<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&site.frame)));
        auto* deliver = arguments != nullptr && arguments->len >= 1
                            ? static_cast<JSCValue*>(g_ptr_array_index(arguments, 0))
                            : nullptr;
        if (page && frame && deliver != nullptr && jsc_value_is_function(deliver) &&
            current_document(site, frame.get())) {
            auto& channels = channels_of(page.get());
            if (channels.next != UINT32_MAX) {
                const std::uint32_t id = channels.next++;
                channels.entries.emplace(
                    id, std::make_unique<ChannelEntry>(page.get(), frame.get(), context.get(), deliver));
                return jsc_value_new_number(context.get(), id);
            }
        }
    } catch (const std::exception&) {
        // Nothing may unwind into JavaScriptCore.
    }
    jsc_context_throw(context.get(), "no channel can be made here");
    return nullptr;
}

// A message from the web view for one of the page's channels: handed to it while its document is current, else
// dropped with the channel.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer /*data*/) {
    if (g_strcmp0(webkit_user_message_get_name(message), kChannelMessage) != 0) return FALSE;
    try {
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return TRUE;
        guint32 id = 0;
        const gchar* text = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &text);
        auto* channels = static_cast<PageChannels*>(g_object_get_data(G_OBJECT(page), kChannelsKey));
        if (channels == nullptr) return TRUE;
        const auto found = channels->entries.find(id);
        if (found == channels->entries.end()) return TRUE;
        ChannelEntry& entry = *found->second;
        Owned<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&entry.site.frame)));
        if (!frame || !current_document(entry.site, frame.get())) {
            channels->entries.erase(found);
            return TRUE;
        }
        Owned<JSCValue> deliver(JSC_VALUE(g_object_ref(entry.deliver.get())));  // the handler may replace the page
        JSCContext* context = jsc_value_get_context(deliver.get());
        Owned<JSCValue> value(jsc_value_new_from_json(context, text));
        if (!value) {
            jsc_context_clear_exception(context);
            return TRUE;
        }
        Owned<JSCValue> ignored(jsc_value_function_call(deliver.get(), JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
        jsc_context_clear_exception(context);
    } catch (const std::exception&) {
        // Nothing may unwind into WebKit.
    }
    return TRUE;
}

void on_page_created(WebKitWebExtension* /*extension*/, WebKitWebPage* page, gpointer /*data*/) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

void release_site(gpointer data) { delete static_cast<CallSite*>(data); }

// A frame has a new document (or a new global object for it) in the page world: give it invoke.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer /*data*/) {
    try {
        JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
        if (context == nullptr) return;
        g_object_set_data_full(G_OBJECT(frame), kDocumentKey, context, g_object_unref);
        forget_channels(page, frame);

        Owned<JSCValue> send(jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(on_send),
                                                             new CallSite(page, frame, context), release_site,
                                                             G_TYPE_NONE));
        Owned<JSCValue> register_channel(jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(on_register),
                                                                         new CallSite(page, frame, context),
                                                                         release_site, JSC_TYPE_VALUE));
        Owned<JSCValue> install(
            jsc_context_evaluate_with_source_uri(context, kInstallScript, -1, "quarn://bridge/invoke.js", 1));
        if (install && jsc_value_is_function(install.get())) {
            Owned<JSCValue> ignored(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, send.get(), JSC_TYPE_VALUE,
                                                            register_channel.get(), G_TYPE_NONE));
        }
        jsc_context_clear_exception(context);
    } catch (const std::exception&) {
        // Nothing may unwind into WebKit.
    }
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* user_data) {
    auto* data = const_cast<GVariant*>(user_data);
    if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) {
        invoke_key = g_variant_get_string(data, nullptr);
    }
    bridge_world = webkit_script_world_new_with_name("quarn-bridge");
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
