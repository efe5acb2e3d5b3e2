#include "app/platform/linux/core/gnome_keybindings_core.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The modifier names mutter's and GTK's accelerator parsers accept, as the
// program's flags. <Meta> is a virtual modifier that standard keymaps put on
// the Alt keys, so it counts as Alt. Names the program never binds map to 0
// and make the accelerator someone else's.
std::optional<unsigned> modifier_flag(const std::string &name) {
    static const struct {
        const char *name;
        unsigned flag;
    } MODIFIERS[] = {
        {"control", HOTKEY_CTRL}, {"ctrl", HOTKEY_CTRL}, {"ctl", HOTKEY_CTRL}, {"primary", HOTKEY_CTRL},
        {"shift", HOTKEY_SHIFT},  {"shft", HOTKEY_SHIFT}, {"alt", HOTKEY_ALT},  {"mod1", HOTKEY_ALT},
        {"meta", HOTKEY_ALT},     {"super", HOTKEY_META}, {"mod4", HOTKEY_META}, {"hyper", 0u},
        {"mod2", 0u},             {"mod3", 0u},           {"mod5", 0u},          {"release", 0u},
    };
    const std::string n = lower(name);
    for (const auto &m : MODIFIERS) {
        if (n == m.name) return m.flag;
    }
    return std::nullopt;
}

// One number per key: the lower case of a letter (shortcuts do not tell
// cases apart: <Super>L is <Super>l), and the legacy keysym of a character
// that has one, which is what keymaps hold (Cyrillic_zhe, not U0436), so GNOME
// finds the key on the keyboard.
xkb_keysym_t canonical(xkb_keysym_t keysym) {
    if ((keysym & 0xff000000u) == 0x01000000u) {
        if (const xkb_keysym_t legacy = xkb_utf32_to_keysym(keysym & 0x00ffffffu); legacy != XKB_KEY_NoSymbol)
            keysym = legacy;
    }
    return xkb_keysym_to_lower(keysym);
}

bool plain_word_character(unsigned char c) {
    // Bytes of UTF-8 sequences are letters to g_shell_parse_argv.
    return std::isalnum(c) || c >= 0x80 || std::strchr("/._+,:@=-", c) != nullptr;
}

bool is_ours(const std::string &path, const std::vector<std::string> &ours) {
    return std::find(ours.begin(), ours.end(), path) != ours.end();
}

}  // namespace

std::optional<std::string> gnome_accelerator(const HotkeyStep &step) {
    if (step.keysym == 0 || step.keysym > 0x1fffffffu) return std::nullopt;
    char name[64] = "";
    if (xkb_keysym_get_name(canonical(step.keysym), name, sizeof name) <= 0) return std::nullopt;
    std::string text;
    if (step.modifiers & HOTKEY_CTRL) text += "<Primary>";
    if (step.modifiers & HOTKEY_SHIFT) text += "<Shift>";
    if (step.modifiers & HOTKEY_ALT) text += "<Alt>";
    if (step.modifiers & HOTKEY_META) text += "<Super>";
    return text + name;
}

std::optional<HotkeyStep> parse_gnome_accelerator(const std::string &accelerator) {
    HotkeyStep step;
    size_t i = 0;
    while (i < accelerator.size() && accelerator[i] == '<') {
        const size_t close = accelerator.find('>', i);
        if (close == std::string::npos) return std::nullopt;
        const auto flag = modifier_flag(accelerator.substr(i + 1, close - i - 1));
        if (!flag || *flag == 0) return std::nullopt;
        step.modifiers |= *flag;
        i = close + 1;
    }
    const std::string key = accelerator.substr(i);
    // "disabled", "" and keycodes ("0x2a" is a keysym to xkbcommon, but
    // GNOME's own entries never write one) are not keys the program can have.
    if (key.empty() || lower(key) == "disabled" || key.rfind("0x", 0) == 0) return std::nullopt;
    xkb_keysym_t keysym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (keysym == XKB_KEY_NoSymbol) keysym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    step.keysym = canonical(keysym);
    return step;
}

std::string gnome_command_argument(const std::string &argument) {
    if (!argument.empty() &&
        std::all_of(argument.begin(), argument.end(), [](unsigned char c) { return plain_word_character(c); })) {
        return argument;
    }
    std::string quoted = "'";
    for (const char c : argument) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string gnome_command(const std::string &program, const std::string &option) {
    return gnome_command_argument(program) + ' ' + gnome_command_argument(option);
}

std::string gnome_entry_path(const std::string &id) { return GNOME_CUSTOM_KEYBINDINGS_DIR + id + '/'; }

std::vector<std::string> gnome_paths_with(const std::vector<std::string> &current, const std::vector<std::string> &ours) {
    std::vector<std::string> paths = gnome_paths_without(current, ours);
    paths.insert(paths.end(), ours.begin(), ours.end());
    return paths;
}

std::vector<std::string> gnome_paths_without(const std::vector<std::string> &current,
                                             const std::vector<std::string> &ours) {
    std::vector<std::string> paths;
    for (const std::string &path : current) {
        // A path listed twice is kept once, as gsd-media-keys keeps it.
        if (!is_ours(path, ours) && !is_ours(path, paths)) paths.push_back(path);
    }
    return paths;
}

std::optional<std::string> gnome_binding_conflict(const HotkeyStep &step, const std::vector<GnomeBindingUse> &uses) {
    HotkeyStep wanted = step;
    wanted.keysym = canonical(wanted.keysym);
    for (const GnomeBindingUse &use : uses) {
        for (const std::string &accelerator : use.accelerators) {
            if (parse_gnome_accelerator(accelerator) == wanted) return use.action;
        }
    }
    return std::nullopt;
}

GnomeKeybindingPlan plan_gnome_keybindings(const std::string &program, const std::vector<GnomeShortcut> &shortcuts,
                                           const std::vector<std::string> &current,
                                           const std::vector<GnomeBindingUse> &uses) {
    GnomeKeybindingPlan plan;
    const auto fail = [&plan](const std::string &why) {
        plan = GnomeKeybindingPlan{};
        plan.error = why;
        return plan;
    };
    if (program.empty() || program[0] != '/') return fail("the program's own path is not known");

    std::vector<std::string> ours;
    for (const GnomeShortcut &shortcut : shortcuts) ours.push_back(gnome_entry_path(shortcut.id));
    std::vector<GnomeBindingUse> others;
    for (const GnomeBindingUse &use : uses) {
        if (!is_ours(use.path, ours)) others.push_back(use);
    }

    std::vector<std::string> written;
    std::vector<HotkeyStep> taken;
    for (const GnomeShortcut &shortcut : shortcuts) {
        const std::string path = gnome_entry_path(shortcut.id);
        if (shortcut.steps.empty()) {
            plan.cleared.push_back(path);
            continue;
        }
        const std::string what = shortcut.name + " (" + shortcut.keys + ")";
        if (shortcut.steps.size() > 1) return fail(what + ": GNOME binds one key combination, not a sequence of keys");
        const HotkeyStep &step = shortcut.steps.front();
        const auto accelerator = gnome_accelerator(step);
        if (!accelerator) return fail(what + ": GNOME has no name for this key");
        if (const auto action = gnome_binding_conflict(step, others))
            return fail(what + ": GNOME already uses this key for " + *action);
        if (std::find(taken.begin(), taken.end(), step) != taken.end())
            return fail(what + ": it is the same key as another of the program's shortcuts");
        taken.push_back(step);
        plan.entries.push_back({path, shortcut.name, gnome_command(program, shortcut.option), *accelerator});
        written.push_back(path);
    }
    if (plan.entries.empty()) return fail("there is no shortcut to add: set the program's shortcuts first");
    plan.paths = gnome_paths_with(gnome_paths_without(current, ours), written);
    return plan;
}

bool is_gnome_desktop(const std::string &current_desktop) {
    size_t start = 0;
    while (start <= current_desktop.size()) {
        size_t end = current_desktop.find(':', start);
        if (end == std::string::npos) end = current_desktop.size();
        if (lower(current_desktop.substr(start, end - start)) == "gnome") return true;
        start = end + 1;
    }
    return false;
}
