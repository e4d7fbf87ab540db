// The web process side of the page-command bridge, loaded by WebKit into every web process of the application's web
// context.
//
// Each document of each frame gets window.__QUARN_INTERNALS__.invoke and .Channel before its own scripts run. A call
// is handed to native code, which sends it to the web view of its own page as a user message, together with the
// address of the calling document as the engine has it at that moment, whether that document runs in an opaque origin
// (a sandbox), and the invoke key. Nothing the page writes takes part in who the caller is, and the key never enters
// JavaScript: it comes from the UI process at start-up and is added here.
//
// A call is made by a document, known by the global object its bridge functions belong to: it is sent while that
// document is the one its frame shows, which it is again when the frame brings it back from the back/forward cache.
// Every call is answered: invoke throws the refusal when its document is gone, and a call that the UI process lets
// go unanswered is refused here.
//
// A Channel object passed with a command travels as "__CHANNEL__:N"; the command's messages for it come back from the
// web view one by one and go to the channel's onmessage, as long as the document that made it is still current.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acl_refusal.h"
#include "bridge_protocol.h"
#include "channel_registry.h"
#include "page_text.h"

namespace {

using quarn::gtk::ChannelRegistry;
using quarn::gtk::kChannelMessage;
using quarn::gtk::kInvokeMessage;
using quarn::gtk::kReplyMessage;

std::string invoke_key;  // the UI process's, set once at start-up
// A script world of the bridge's own, which page scripts cannot enter: the calling document's address is read there.
WebKitScriptWorld* bridge_world = nullptr;

// Defines invoke around the native `send`, with the built-ins as they are before the document's scripts run. A call
// from a document that is gone is refused by a throw: its promise's reactions would wait for that document to come
// back (for ever, when it never does).
// Byte payloads (ArrayBuffer, typed arrays, DataView) travel as an array of numbers.
// Channel numbers are unique within a page (so within each of its documents). The document's channels are kept here,
// by number, and native code holds only the number and the document's one `deliver`, which hands a channel its
// messages: a document that made a great many channels costs the clean-up of its frame no more than their numbers.
constexpr const char* kInstallScript = R"JS((function (send, register) {
"use strict";
var PromiseOf = Promise;
var MapOf = Map;
var Bytes = Uint8Array;
var isView = ArrayBuffer.isView;
var defineProperty = Object.defineProperty;
var freeze = Object.freeze;
var uncurry = Function.prototype.bind.bind(Function.prototype.call);
var mapGet = uncurry(Map.prototype.get), mapSet = uncurry(Map.prototype.set);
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
  var resolveCall, rejectCall;
  var call = new PromiseOf(function (resolve, reject) { resolveCall = resolve; rejectCall = reject; });
  var refused = bytes === null ? send(cmd, args, false, resolveCall, rejectCall)
                               : send(cmd, bytes, true, resolveCall, rejectCall);
  if (refused !== undefined) throw refused;
  return call;
}
var channels = new MapOf();
function deliver(id, message) {
  var receive = mapGet(channels, id);
  if (receive !== undefined) receive(message);
}
function Channel() {
  if (!new.target) throw new TypeError("Channel must be called with new");
  var handler = null;
  var id = register(deliver);
  mapSet(channels, id, function (message) { if (typeof handler === "function") handler(message); });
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

// The frame a document's bridge functions were made in, and its page, both held weakly. Which document of the frame
// made a call is known from the call itself: the global object of the function called.
struct CallSite {
    GWeakRef page{};
    GWeakRef frame{};

    CallSite(WebKitWebPage* page_object, WebKitFrame* frame_object) {
        g_weak_ref_init(&page, page_object);
        g_weak_ref_init(&frame, frame_object);
    }
    ~CallSite() {
        g_weak_ref_clear(&page);
        g_weak_ref_clear(&frame);
    }
    CallSite(const CallSite&) = delete;
    CallSite& operator=(const CallSite&) = delete;
};

// A string of the page, every character of it (a NUL included), as UTF-8 with U+FFFD for each lone surrogate;
// `well_formed` tells whether it had none.
struct PageString {
    std::string text;
    bool well_formed = true;
};

[[nodiscard]] std::optional<PageString> page_string(JSCValue* value) {
    JSCContext* context = jsc_value_get_context(value);
    gchar* json = jsc_value_is_string(value) ? jsc_value_to_json(value, 0) : nullptr;
    if (json == nullptr) {
        jsc_context_clear_exception(context);
        return std::nullopt;
    }
    std::string text(json);
    g_free(json);
    const bool replaced = quarn::gtk::replace_lone_surrogates(text);
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_string()) return std::nullopt;
    return PageString{parsed.get<std::string>(), !replaced};
}

// The framework's answer to a call that is not admitted.
[[nodiscard]] std::string refusal(const std::string& command) { return quarn::acl_refusal(command); }

// A JavaScript string of every byte of `text`.
[[nodiscard]] JSCValue* string_value(JSCContext* context, const std::string& text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return value;
}

// Rejects a call with a text.
void reject_with(JSCValue* reject, const std::string& text) {
    JSCContext* context = jsc_value_get_context(reject);
    Owned<JSCValue> reason(string_value(context, text));
    Owned<JSCValue> ignored(jsc_value_function_call(reject, JSC_TYPE_VALUE, reason.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

// The promise functions of one call and its command name, kept until its answer arrives.
struct PendingCall {
    Owned<JSCValue> resolve;
    Owned<JSCValue> reject;
    std::string command;
};

// A page's channels, kept with the page. A channel's delivery function belongs to the document that made it (its
// global object is that document's).
constexpr const char* kChannelsKey = "quarn-channels";

void release_channels(gpointer data) { delete static_cast<ChannelRegistry*>(data); }

[[nodiscard]] ChannelRegistry* existing_channels(WebKitWebPage* page) {
    return static_cast<ChannelRegistry*>(g_object_get_data(G_OBJECT(page), kChannelsKey));
}

[[nodiscard]] ChannelRegistry& channels_of(WebKitWebPage* page) {
    auto* channels = existing_channels(page);
    if (channels == nullptr) {
        channels = new ChannelRegistry;
        g_object_set_data_full(G_OBJECT(page), kChannelsKey, channels, release_channels);
    }
    return *channels;
}

// The channels that `frame` (or a frame already gone) holds from a document it no longer shows.
void forget_channels(WebKitWebPage* page, WebKitFrame* frame) {
    if (auto* channels = existing_channels(page)) channels->forget(webkit_frame_get_id(frame));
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
        // No answer of the right shape (the UI process dropped the call, the view is closing): the call is refused.
        Owned<WebKitUserMessage> reply(
            webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
        GVariant* parameters = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
        if (!reply || g_strcmp0(webkit_user_message_get_name(reply.get()), kReplyMessage) != 0 ||
            parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
            reject_with(call->reject.get(), refusal(call->command));
            return;
        }
        gsize length = 0;
        const gchar* text = g_variant_get_string(parameters, &length);
        const auto answer = nlohmann::json::parse(std::string_view(text, length), nullptr, false);
        if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean()) {
            reject_with(call->reject.get(), refusal(call->command));
            return;
        }
        settle(*call, answer["ok"].get<bool>(), answer.value("value", nlohmann::json()).dump());
    } catch (const std::exception&) {
        // Nothing may unwind into WebKit.
    }
}

// True when the document whose global object is `realm` is the one `frame` shows now. A function kept by another
// window after its document was replaced belongs to no current document; a document the frame brought back from the
// back/forward cache is current again.
[[nodiscard]] bool current_document(JSCContext* realm, WebKitFrame* frame) {
    if (realm == nullptr) return false;
    Owned<JSCContext> now(webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default()));
    return now.get() == realm;
}

struct DocumentAddress {
    std::string url;
    bool opaque_origin = false;
};

// The address and origin of the document that `frame` holds, read in the bridge's own world, where the page has no
// hand in the built-ins, and through the getters of the interfaces themselves, so that no element of the document
// (an <img name="URL"> shadows document.URL in every world) stands in for them. The address is the one the document
// committed, followed by its moves within itself; the frame's address as WebKit reports it may already name a
// navigation that is still pending.
constexpr const char* kAddressScript = R"JS((function () {
"use strict";
var describe = Object.getOwnPropertyDescriptor;
var origin = describe(window, "origin") || describe(Window.prototype, "origin");
return [describe(Document.prototype, "URL").get.call(document), origin.get.call(window)];
})())JS";

[[nodiscard]] std::optional<DocumentAddress> document_address(WebKitFrame* frame) {
    Owned<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, bridge_world));
    if (!context) return std::nullopt;
    Owned<JSCValue> pair(jsc_context_evaluate(context.get(), kAddressScript, -1));
    Owned<JSCValue> url(pair && jsc_value_is_array(pair.get()) ? jsc_value_object_get_property_at_index(pair.get(), 0)
                                                                : nullptr);
    Owned<JSCValue> origin(pair && jsc_value_is_array(pair.get())
                               ? jsc_value_object_get_property_at_index(pair.get(), 1)
                               : nullptr);
    if (!url || !origin || !jsc_value_is_string(url.get()) || !jsc_value_is_string(origin.get())) {
        jsc_context_clear_exception(context.get());
        return std::nullopt;
    }
    const auto address = page_string(url.get());
    const auto serialized_origin = page_string(origin.get());
    if (!address || !serialized_origin) return std::nullopt;
    // The serialization of an opaque origin.
    return DocumentAddress{address->text, serialized_origin->text == "null"};
}

[[nodiscard]] std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// send(cmd, payload, bytes, resolve, reject), called by invoke in the page: undefined, or the refusal that invoke
// throws when the calling document is gone. Called with anything else (a page that caught the function), it does
// nothing.
JSCValue* on_send(GPtrArray* arguments, gpointer data) {
    JSCContext* realm = jsc_context_get_current();  // of the document whose function this is
    if (realm == nullptr) return nullptr;
    try {
        auto& site = *static_cast<CallSite*>(data);
        if (arguments == nullptr || arguments->len < 5) return jsc_value_new_undefined(realm);
        auto* command = static_cast<JSCValue*>(g_ptr_array_index(arguments, 0));
        auto* payload = static_cast<JSCValue*>(g_ptr_array_index(arguments, 1));
        auto* bytes = static_cast<JSCValue*>(g_ptr_array_index(arguments, 2));
        auto* resolve = static_cast<JSCValue*>(g_ptr_array_index(arguments, 3));
        auto* reject = static_cast<JSCValue*>(g_ptr_array_index(arguments, 4));
        if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return jsc_value_new_undefined(realm);
        const auto name = page_string(command);
        if (!name) {
            reject_with(reject, "a command name is a string");
            return jsc_value_new_undefined(realm);
        }

        Owned<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&site.page)));
        Owned<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&site.frame)));
        if (!page || !frame || !current_document(realm, frame.get())) return string_value(realm, refusal(name->text));
        const auto address = document_address(frame.get());
        if (!address) {
            reject_with(reject, refusal(name->text));
            return jsc_value_new_undefined(realm);
        }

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
            return jsc_value_new_undefined(realm);
        }
        // Argument texts and keys with a lone surrogate arrive with U+FFFD in its place; a command name with one is
        // marked, as it names no command.
        std::string payload_text(payload_json);
        g_free(payload_json);
        (void)quarn::gtk::replace_lone_surrogates(payload_text);
        std::string text = "{\"cmd\":" + json_text(name->text) +
                           ",\"cmdWellFormed\":" + (name->well_formed ? "true" : "false") +
                           ",\"key\":" + nlohmann::json(invoke_key).dump() + ",\"href\":" + json_text(address->url) +
                           ",\"opaque\":" + (address->opaque_origin ? "true" : "false") +
                           ",\"bytes\":" + (jsc_value_to_boolean(bytes) ? "true" : "false") +
                           ",\"payload\":" + payload_text + "}";

        auto* call = new PendingCall{Owned<JSCValue>(JSC_VALUE(g_object_ref(resolve))),
                                     Owned<JSCValue>(JSC_VALUE(g_object_ref(reject))), name->text};
        WebKitUserMessage* message = webkit_user_message_new(kInvokeMessage, g_variant_new_string(text.c_str()));
        webkit_web_page_send_message_to_view(page.get(), message, nullptr, on_reply, call);
    } catch (const std::exception&) {
        // Nothing may unwind into JavaScriptCore.
    }
    return jsc_value_new_undefined(realm);
}

// register(deliver), called by the Channel constructor with its document's `deliver`: the new channel's number. In a document that is not the one
// its frame shows, it throws.
JSCValue* on_register(GPtrArray* arguments, gpointer data) {
    auto& site = *static_cast<CallSite*>(data);
    JSCContext* realm = jsc_context_get_current();
    if (realm == nullptr) return nullptr;
    try {
        Owned<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&site.page)));
        Owned<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&site.frame)));
        auto* deliver = arguments != nullptr && arguments->len >= 1
                            ? static_cast<JSCValue*>(g_ptr_array_index(arguments, 0))
                            : nullptr;
        if (page && frame && deliver != nullptr && jsc_value_is_function(deliver) &&
            current_document(realm, frame.get())) {
            const auto id = channels_of(page.get()).add(G_OBJECT(frame.get()), webkit_frame_get_id(frame.get()),
                                                        G_OBJECT(deliver));
            if (id) return jsc_value_new_number(realm, *id);
        }
    } catch (const std::exception&) {
        // Nothing may unwind into JavaScriptCore.
    }
    jsc_context_throw(realm, "no channel can be made here");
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
        auto* channels = existing_channels(page);
        if (channels == nullptr) return TRUE;
        // New references: the handler may replace the page.
        const auto channel = channels->find(id);
        if (!channel) return TRUE;
        JSCValue* deliver = JSC_VALUE(channel->deliver.get());
        if (!channel->frame || !current_document(jsc_value_get_context(deliver), WEBKIT_FRAME(channel->frame.get()))) {
            channels->remove(id);
            return TRUE;
        }
        JSCContext* context = jsc_value_get_context(deliver);
        Owned<JSCValue> value(jsc_value_new_from_json(context, text));
        if (!value) {
            jsc_context_clear_exception(context);
            return TRUE;
        }
        Owned<JSCValue> ignored(
            jsc_value_function_call(deliver, G_TYPE_UINT, id, JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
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
        Owned<JSCContext> owned(webkit_frame_get_js_context_for_script_world(frame, world));
        JSCContext* context = owned.get();
        if (context == nullptr) return;
        forget_channels(page, frame);

        Owned<JSCValue> send(jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(on_send),
                                                             new CallSite(page, frame), release_site,
                                                             JSC_TYPE_VALUE));
        Owned<JSCValue> register_channel(jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(on_register),
                                                                         new CallSite(page, frame), release_site,
                                                                         JSC_TYPE_VALUE));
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
