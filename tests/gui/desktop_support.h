// The desktop as GUI tests see it from outside the program: the session bus (a tray indicator's properties and its
// dbusmenu) and the notification daemon dunst (what it shows and keeps, and its default action).
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/tool.h"

namespace harlume::testing {

// Deleters so that std::unique_ptr can own a GVariant, a GError and a GObject (here the bus
// connection).
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// Synchronous session-bus client. Each failure, whether in connecting or in a call, overwrites
// message_, and a success never clears it, so message() tells only of the latest error.
class Bus {
public:
    Bus() {
        GError* raw = nullptr;
        connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
        ErrorPtr error(raw);
        if (error) message_ = error->message;
    }
    [[nodiscard]] bool connected() const { return connection_ != nullptr; }
    [[nodiscard]] const std::string& message() const { return message_; }

    // Blocks for up to 5000 ms. A D-Bus error, a timeout or a reply that is not of reply_type,
    // such as "(b)", gives null and sets message_.
    VariantPtr call(const std::string& name, const std::string& path, const char* interface, const char* method,
                    GVariant* arguments, const char* reply_type) {
        GError* raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(connection_.get(), name.c_str(), path.c_str(), interface, method,
                                                     arguments, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                     5000, nullptr, &raw));
        ErrorPtr error(raw);
        if (error) message_ = error->message;
        return reply;
    }
    // One property, unwrapped from its variant.
    VariantPtr property(const std::string& name, const std::string& path, const char* interface, const char* property) {
        auto reply = call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property),
                          "(v)");
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        // Unpacking "(v)" yields a new reference to the inner value, which the returned pointer
        // owns.
        g_variant_get(reply.get(), "(v)", &value);
        return VariantPtr(value);
    }
    bool has_owner(const char* name) {
        auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          g_variant_new("(s)", name), "(b)");
        gboolean owned = FALSE;
        // A failed call leaves owned FALSE, so an unreachable bus reads the same as a name with no
        // owner.
        if (reply) g_variant_get(reply.get(), "(b)", &owned);
        return owned != FALSE;
    }

private:
    ConnectionPtr connection_;
    std::string message_;
};

inline std::string string_of(const VariantPtr& value) {
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(value.get(), nullptr)
                                                                              : std::string("<none>");
}

// One entry of a dbusmenu layout.
struct MenuEntry {
    // These defaults stand for any property that the layout leaves out.
    std::int32_t id = 0;
    std::string type = "standard";
    std::string label;
    bool enabled = true;
    bool visible = true;
    std::string toggle_type;
    std::int32_t toggle_state = -1;
};

inline std::vector<MenuEntry> top_level_entries(GVariant* layout) {
    // (ia{sv}av): the root; its children are variants of the same shape.
    std::vector<MenuEntry> entries;
    // Child 2 of the root is its av of children; submenus below them are not read.
    VariantPtr children(g_variant_get_child_value(layout, 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        VariantPtr boxed(g_variant_get_child_value(children.get(), i));
        VariantPtr child(g_variant_get_variant(boxed.get()));
        MenuEntry entry;
        VariantPtr properties;
        GVariant* raw_properties = nullptr;
        // Passing null for the third member skips the entry's own children.
        g_variant_get(child.get(), "(i@a{sv}@av)", &entry.id, &raw_properties, nullptr);
        properties.reset(raw_properties);
        GVariantDict dict;
        g_variant_dict_init(&dict, properties.get());
        const gchar* text = nullptr;
        // "&s" borrows the string from the dictionary, so each one is copied at once, before
        // g_variant_dict_clear frees it.
        if (g_variant_dict_lookup(&dict, "type", "&s", &text)) entry.type = text;
        if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = text;
        if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &text)) entry.toggle_type = text;
        // A key that is absent, or one of another type, makes the lookup fail and keeps the
        // default.
        gboolean flag = TRUE;
        if (g_variant_dict_lookup(&dict, "enabled", "b", &flag)) entry.enabled = flag != FALSE;
        if (g_variant_dict_lookup(&dict, "visible", "b", &flag)) entry.visible = flag != FALSE;
        g_variant_dict_lookup(&dict, "toggle-state", "i", &entry.toggle_state);
        g_variant_dict_clear(&dict);
        entries.push_back(entry);
    }
    return entries;
}

// dunstctl with these arguments (split at spaces), within its limit: its standard output when it succeeded.
inline std::optional<std::string> dunstctl_output(const std::string& arguments) {
    std::vector<std::string> argv{"dunstctl"};
    for (std::size_t at = 0; at < arguments.size();) {
        // Splits at spaces and skips empty pieces, so "count  displayed" gives dunstctl, count,
        // displayed; no single argument can hold a space.
        const auto end = std::min(arguments.find(' ', at), arguments.size());
        if (end > at) argv.push_back(arguments.substr(at, end - at));
        at = end + 1;
    }
    auto run = run_tool(argv, std::chrono::seconds(10));
    if (!run.ok()) return std::nullopt;
    return std::move(run.output);
}

inline bool dunstctl(const std::string& arguments) { return dunstctl_output(arguments).has_value(); }

inline std::optional<int> displayed() {
    const auto text = dunstctl_output("count displayed");
    if (!text) return std::nullopt;
    try {
        // stoi skips leading whitespace and stops at the newline, so "1\n" gives 1. Text with no
        // number, or one out of int range, throws and gives nullopt, which equals no count.
        return std::stoi(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct Shown {
    std::string summary;
    std::string body;
    std::string app_name;
    // in_history relies on this to match all three texts exactly.
    friend bool operator==(const Shown&, const Shown&) = default;
};

// What the daemon keeps of the notifications it has closed, newest first.
inline std::vector<Shown> daemon_history() {
    std::vector<Shown> shown;
    const auto text = dunstctl_output("history");
    if (!text) return shown;
    const auto history = nlohmann::json::parse(*text, nullptr, false);
    // The output is parsed without exceptions. Invalid output becomes a discarded value and, like
    // a missing or empty "data", yields an empty list.
    if (history.is_discarded() || !history.contains("data") || history["data"].empty()) return shown;
    // Only data[0] is read as the list of entries; a field without a "data" member becomes an
    // empty string.
    for (const auto& entry : history["data"][0]) {
        shown.push_back({entry.value("/summary/data"_json_pointer, ""), entry.value("/body/data"_json_pointer, ""),
                         entry.value("/appname/data"_json_pointer, "")});
    }
    return shown;
}

inline bool in_history(const Shown& notification) {
    // The history is fetched anew on each call, so this can be polled.
    const auto history = daemon_history();
    return std::find(history.begin(), history.end(), notification) != history.end();
}

}  // namespace harlume::testing
