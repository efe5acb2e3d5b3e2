#pragma once

#include "app/core/paste_rules.h"
#include "app/platform/credential_store.h"

#include <QString>
#include <QStringList>

#include <memory>

// The user's settings for the whole run. The fields are read directly by the
// rest of the program and written only by the settings dialog, which then calls
// save_settings. Everything but the API key lives in config.json in the settings
// folder; the key lives in the system's credential store.
class SettingsManager {
public:
    // When the API key is read: before the constructor returns, or later, at
    // read_api_key_if_due() or when the user needs the key (reload_unread_api_key),
    // so that the window can show before the credential store is asked (asking
    // it loads its library and waits for its answers). Until then
    // `api_key_unread` holds.
    enum class KeyRead { AtConstruction, Later };
    explicit SettingsManager(std::shared_ptr<CredentialStore> credentials = system_credential_store(),
                             KeyRead key_read = KeyRead::AtConstruction);

    QString shortcut;
    QString language;
    bool run_at_startup;
    bool pin_on_top;
    QString api_key;
    bool enhance_mode;
    bool json_prompt_mode;
    QString audio_quality;
    bool auto_enter_after_paste;
    // The dictation shortcut: empty, none (the default); otherwise a press of it
    // acts as a click on the microphone, or, with `dictation_hold`, recording
    // runs while it is held. Written to config.json only when set away from
    // their defaults, so a file of defaults keeps its eight members.
    QString dictation_shortcut;
    bool dictation_hold;
    // Recent transcripts are also kept in history.jsonl in the settings folder,
    // so they outlive the run. Off by default, and written only when on.
    bool keep_history;
    // The microphone to record from, by its stable id (the sound server's
    // source name on Linux); empty, the system default. Written only when set.
    QString microphone;
    // Names and terms the model is to spell exactly as written; written only
    // when there are any.
    QStringList vocabulary;
    // Send the take as Ogg Vorbis, about a twelfth of the WAV's bytes, for slow
    // or metered connections. Off by default, and then not in config.json.
    bool compact_upload;
    // After a paste, put back what the clipboard held before the transcript
    // (see ClipboardKeeper). Off by default, and written only when on.
    bool restore_clipboard;
    // How each application is pasted into (see paste_rules.h); written only
    // when the user has rules of their own or turned a built-in one off.
    PasteRules paste_rules;

    QString config_dir;
    QString config_path;
    QString api_path;  // the legacy key file, read but never written

    // Why the credential store could not be used the last time it was asked,
    // or empty while it works; lets a missing key be explained to the user.
    QString credential_store_error;
    // The store could not be read (it failed, or did not answer in time), so a
    // key may well be stored that `api_key` does not hold. Until a read, a save
    // or a delete succeeds, an empty key field is no reason to delete it.
    bool api_key_unread = false;
    // The key in use was read from the legacy key file, the store holding
    // none: the next Apply moves it into the store.
    bool api_key_from_legacy_file = false;

    // What a change of the key or of run at login came to: done, or why not.
    struct ChangeResult {
        bool ok = true;
        QString error;
    };

    void load_settings();
    void save_settings();
    ChangeResult save_api_key(const QString &api_key);
    ChangeResult delete_api_key();
    // Asks the store again when no key is known because it could not be read;
    // for the moments the user needs the key.
    void reload_unread_api_key();
    // Reads the key if it was left for later and has not been read since.
    void read_api_key_if_due();
    bool api_key_read_due() const { return _key_read_due; }

    void update_startup_registry();
    void update_startup_macos();
    // Turns run at login on or off now and, when that worked, sets
    // `run_at_startup`; otherwise gives the reason and changes nothing.
    ChangeResult apply_run_at_startup(bool enabled);

    // The exact text save_settings writes for the current fields.
    QString settings_json() const;

    // The settings files are small; anything longer is not one of ours.
    static constexpr qint64 SETTINGS_FILE_LIMIT = 1024 * 1024;

private:
    // After the store was asked to save (`key`) or delete (empty): on success
    // the legacy key file goes and `api_key` follows; every failure is told
    // as "Error {doing} API key: {error}".
    ChangeResult _finish_key_change(bool stored, const QString &store_error, const QString &doing, const QString &key);
    void _init_config_paths();
    void _reset_file_fields();
    void _load_config_file();
    void _load_api_key();
    void _take_late_key(const CredentialStore::Result &late);
    void _replace_unusable_config();

    // A config.json that could not be used and will be kept beside the new one
    // when the settings are next written.
    bool _set_aside_config = false;

    std::shared_ptr<CredentialStore> _credentials;
    bool _key_read_due = false;  // KeyRead::Later, and not read yet
    // A read's late answer may come after this store is gone; it looks here first.
    std::shared_ptr<const bool> _alive = std::make_shared<const bool>(true);
};
