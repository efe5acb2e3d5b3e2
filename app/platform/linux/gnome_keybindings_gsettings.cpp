#include "app/platform/linux/gnome_keybindings_gsettings.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstring>
#include <memory>

namespace {

// Where the desktop keeps keys bound to its own actions; each key of these
// schemas holds one accelerator or a list of them.
constexpr const char *BINDING_SCHEMAS[] = {
    "org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings",          "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings", GNOME_MEDIA_KEYS_SCHEMA,
};
// The media-keys key that lists the custom entries' paths, not keys.
constexpr const char *CUSTOM_LIST_KEY = "custom-keybindings";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, GObjectUnref>;
struct SchemaUnref {
    void operator()(GSettingsSchema *schema) const { g_settings_schema_unref(schema); }
};
using Schema = std::unique_ptr<GSettingsSchema, SchemaUnref>;
struct SchemaKeyUnref {
    void operator()(GSettingsSchemaKey *key) const { g_settings_schema_key_unref(key); }
};
struct StrvFree {
    void operator()(gchar **strv) const { g_strfreev(strv); }
};
using Strv = std::unique_ptr<gchar *, StrvFree>;

// A schema that is not installed makes g_settings_new abort the program, so
// each is looked up first.
Schema lookup(const char *id) {
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    return Schema(source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr);
}

Settings open_settings(const char *id, const char *path = nullptr) {
    const Schema schema = lookup(id);
    return Settings(schema ? g_settings_new_full(schema.get(), nullptr, path) : nullptr);
}

std::string take_string(gchar *text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

std::vector<std::string> strings(gchar **strv) {
    std::vector<std::string> result;
    for (gchar **item = strv; item && *item; ++item) result.emplace_back(*item);
    g_strfreev(strv);
    return result;
}

// A desktop whose settings land nowhere (no dconf module: GLib falls back to
// memory and only warns) would take our entries and lose them.
std::string backend_problem() {
    GSettingsBackend *backend = g_settings_backend_get_default();
    const bool in_memory = backend && std::strcmp(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend") == 0;
    if (backend) g_object_unref(backend);
    return in_memory ? "GNOME's settings store (dconf) is not available to this program" : "";
}

std::string unwritable(const char *what) { return std::string("GNOME's settings refused to change ") + what; }

std::string write_entry(const GnomeKeybindingEntry &entry) {
    const Settings settings = open_settings(GNOME_CUSTOM_KEYBINDING_SCHEMA, entry.path.c_str());
    if (!settings) return "gsd-media-keys' custom-keybinding schema is not installed";
    // One change for the three keys, so the daemon never sees a new key with
    // an old command.
    g_settings_delay(settings.get());
    const bool set = g_settings_set_string(settings.get(), "name", entry.name.c_str()) &&
                     g_settings_set_string(settings.get(), "command", entry.command.c_str()) &&
                     g_settings_set_string(settings.get(), "binding", entry.binding.c_str());
    if (!set) {
        g_settings_revert(settings.get());
        return unwritable(entry.path.c_str());
    }
    g_settings_apply(settings.get());
    return {};
}

void clear_entry(const std::string &path) {
    const Settings settings = open_settings(GNOME_CUSTOM_KEYBINDING_SCHEMA, path.c_str());
    if (!settings) return;
    for (const char *key : {"name", "command", "binding"}) g_settings_reset(settings.get(), key);
}

std::string set_list(const std::vector<std::string> &paths) {
    const Settings media_keys = open_settings(GNOME_MEDIA_KEYS_SCHEMA);
    if (!media_keys) return "gsd-media-keys' schema is not installed";
    std::vector<const gchar *> strv;
    for (const std::string &path : paths) strv.push_back(path.c_str());
    strv.push_back(nullptr);
    if (!g_settings_set_strv(media_keys.get(), CUSTOM_LIST_KEY, strv.data())) return unwritable(CUSTOM_LIST_KEY);
    return {};
}

}  // namespace

bool gnome_keybindings_schemas_installed() {
    return lookup(GNOME_MEDIA_KEYS_SCHEMA) && lookup(GNOME_CUSTOM_KEYBINDING_SCHEMA);
}

std::vector<std::string> gnome_custom_keybinding_paths() {
    const Settings media_keys = open_settings(GNOME_MEDIA_KEYS_SCHEMA);
    return media_keys ? strings(g_settings_get_strv(media_keys.get(), CUSTOM_LIST_KEY)) : std::vector<std::string>{};
}

GnomeKeybindingEntry gnome_custom_keybinding(const std::string &path) {
    GnomeKeybindingEntry entry;
    entry.path = path;
    const Settings settings = open_settings(GNOME_CUSTOM_KEYBINDING_SCHEMA, path.c_str());
    if (!settings) return entry;
    entry.name = take_string(g_settings_get_string(settings.get(), "name"));
    entry.command = take_string(g_settings_get_string(settings.get(), "command"));
    entry.binding = take_string(g_settings_get_string(settings.get(), "binding"));
    return entry;
}

std::vector<GnomeBindingUse> gnome_binding_uses() {
    std::vector<GnomeBindingUse> uses;
    for (const char *id : BINDING_SCHEMAS) {
        const Schema schema = lookup(id);
        if (!schema) continue;  // a desktop without that part (no shell, say)
        const Settings settings(g_settings_new_full(schema.get(), nullptr, nullptr));
        const Strv keys(g_settings_schema_list_keys(schema.get()));
        for (gchar **key = keys.get(); *key; ++key) {
            if (std::strcmp(id, GNOME_MEDIA_KEYS_SCHEMA) == 0 && std::strcmp(*key, CUSTOM_LIST_KEY) == 0) continue;
            const std::unique_ptr<GSettingsSchemaKey, SchemaKeyUnref> schema_key(
                g_settings_schema_get_key(schema.get(), *key));
            const GVariantType *type = g_settings_schema_key_get_value_type(schema_key.get());
            GnomeBindingUse use;
            if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING_ARRAY)) {
                use.accelerators = strings(g_settings_get_strv(settings.get(), *key));
            } else if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING)) {
                use.accelerators.push_back(take_string(g_settings_get_string(settings.get(), *key)));
            } else {
                continue;
            }
            const char *summary = g_settings_schema_key_get_summary(schema_key.get());
            use.action = summary && *summary ? "\"" + std::string(summary) + "\" (" + *key + ")" : std::string(*key);
            uses.push_back(std::move(use));
        }
    }
    for (const std::string &path : gnome_custom_keybinding_paths()) {
        const GnomeKeybindingEntry entry = gnome_custom_keybinding(path);
        uses.push_back({"the custom shortcut \"" + entry.name + "\"", {entry.binding}, path});
    }
    return uses;
}

std::string write_gnome_keybindings(const GnomeKeybindingPlan &plan) {
    if (!plan.ok()) return plan.error;
    if (std::string problem = backend_problem(); !problem.empty()) return problem;
    // The entries first, so the daemon finds them whole when the list names them.
    for (const GnomeKeybindingEntry &entry : plan.entries) {
        if (std::string error = write_entry(entry); !error.empty()) return error;
    }
    std::string error = set_list(plan.paths);
    if (error.empty()) {
        for (const std::string &path : plan.cleared) clear_entry(path);
    }
    g_settings_sync();
    return error;
}

std::string remove_gnome_keybindings(const std::vector<std::string> &ours) {
    if (std::string problem = backend_problem(); !problem.empty()) return problem;
    // The list first: the daemon lets a key go when its path leaves the list.
    std::string error = set_list(gnome_paths_without(gnome_custom_keybinding_paths(), ours));
    if (error.empty()) {
        for (const std::string &path : ours) clear_entry(path);
    }
    g_settings_sync();
    return error;
}
