#include "app/core/settings_manager.h"

#include "app/core/paste_rules.h"

#include "app/core/mac_startup.h"
#include "app/platform/startup_registry.h"
#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <stdexcept>

namespace {

const QString KEY_ACCOUNT = QStringLiteral("api_key");

// Why a settings file could not be used. `keep` tells whether the file is
// worth keeping beside the new one: a regular file of a sensible size holds
// what the user wrote, a FIFO, a device or a huge file does not.
struct LoadError : std::runtime_error {
    LoadError(const QString &what, bool keep) : std::runtime_error(what.toStdString()), keep(keep) {}
    bool keep;
};

// Creates the settings folder; a new one is readable by its owner only, since it
// holds the user's preferences.
void make_private_dir(const QString &path) {
    if (QFileInfo(path).isDir()) return;
    if (!QDir().mkpath(path)) throw std::runtime_error("cannot create folder " + path.toStdString());
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The bytes of a settings file. Only a regular file is opened, and only so much
// is read: opening a FIFO waits for a writer that never comes, and a link to a
// device such as /dev/zero never ends.
QByteArray read_settings_file(const QString &path) {
    if (!QFileInfo(path).isFile()) throw LoadError(path + QStringLiteral(" is not a regular file"), false);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw LoadError(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()), true);
    }
    const QByteArray bytes = file.read(SettingsManager::SETTINGS_FILE_LIMIT + 1);
    if (file.error() != QFileDevice::NoError) {
        throw LoadError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()), true);
    }
    if (bytes.size() > SettingsManager::SETTINGS_FILE_LIMIT) {
        throw LoadError(QStringLiteral("%1 is larger than %2 bytes")
                            .arg(path, QString::number(SettingsManager::SETTINGS_FILE_LIMIT)),
                        false);
    }
    return bytes;
}

QJsonObject read_json_object(const QString &path) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(read_settings_file(path), &error);
    if (error.error != QJsonParseError::NoError) {
        throw LoadError(QStringLiteral("%1 is not valid JSON: %2 at offset %3")
                            .arg(path, error.errorString(), QString::number(error.offset)),
                        true);
    }
    if (!doc.isObject()) throw LoadError(path + QStringLiteral(" does not hold a JSON object"), true);
    return doc.object();
}

// Removes the legacy key file if there is one; what went wrong, or empty text.
QString remove_legacy_key_file(const QString &path) {
    if (!QFileInfo::exists(path)) return {};
    QFile legacy(path);
    return legacy.remove() ? QString() : QStringLiteral("cannot remove %1: %2").arg(path, legacy.errorString());
}

// A member of the wrong JSON type falls back to the default rather than
// poisoning the field with a value of another kind.
QString string_member(const QJsonObject &o, const char *name, const QString &fallback) {
    const QJsonValue v = o.value(QLatin1String(name));
    return v.isString() ? v.toString() : fallback;
}

bool bool_member(const QJsonObject &o, const char *name, bool fallback) {
    const QJsonValue v = o.value(QLatin1String(name));
    return v.isBool() ? v.toBool() : fallback;
}

// The strings of an array member; anything but an array gives none, and an
// element that is not a string is passed over.
QStringList string_list_member(const QJsonObject &o, const char *name) {
    QStringList out;
    const QJsonValue v = o.value(QLatin1String(name));
    if (!v.isArray()) return out;
    for (const QJsonValue &element : v.toArray()) {
        if (element.isString()) out << element.toString();
    }
    return out;
}

// JSON string with every character outside ASCII as a \u escape (surrogate
// pairs beyond the BMP), so the file is pure ASCII.
QString ascii_json_string(const QString &text) {
    QString out = QStringLiteral("\"");
    for (const QChar ch : text) {
        const ushort u = ch.unicode();
        switch (u) {
            case '"': out += QLatin1String("\\\""); break;
            case '\\': out += QLatin1String("\\\\"); break;
            case '\n': out += QLatin1String("\\n"); break;
            case '\r': out += QLatin1String("\\r"); break;
            case '\t': out += QLatin1String("\\t"); break;
            case '\b': out += QLatin1String("\\b"); break;
            case '\f': out += QLatin1String("\\f"); break;
            default:
                if (u < 0x20 || u > 0x7e) {
                    out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
                } else {
                    out += ch;
                }
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString json_bool(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// The user's own rules in the order they are tried, then the built-in ones
// turned off; members at their default are left out.
QString paste_rules_text(const PasteRules &rules) {
    QStringList objects;
    for (const PasteRule &rule : rules.own) {
        QStringList members = {QStringLiteral("\"match\": ") + ascii_json_string(rule.match),
                               QStringLiteral("\"method\": ") + ascii_json_string(paste_method_name(rule.method))};
        if (rule.enter != EnterChoice::Default) {
            members << QStringLiteral("\"enter\": ") + ascii_json_string(enter_choice_name(rule.enter));
        }
        if (!rule.mode.isEmpty()) members << QStringLiteral("\"mode\": ") + ascii_json_string(rule.mode);
        objects << QLatin1Char('{') + members.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    for (const QString &match : rules.builtins_off) {
        objects << QStringLiteral("{\"match\": %1, \"builtin\": \"off\"}").arg(ascii_json_string(match));
    }
    return QLatin1Char('[') + objects.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

SettingsManager::SettingsManager(std::shared_ptr<CredentialStore> credentials, KeyRead key_read)
    : _credentials(std::move(credentials)) {
    _reset_file_fields();
    _init_config_paths();
    if (key_read == KeyRead::AtConstruction) {
        load_settings();
        return;
    }
    _load_config_file();
    _key_read_due = true;
    // Not read yet: an empty key field is no reason to delete a stored key.
    api_key_unread = true;
}

void SettingsManager::_init_config_paths() {
    // The settings folder is the program's configuration folder on every system
    // (under Application Support on macOS, ~/.sonavel elsewhere).
    config_dir = CONFIG_DIR();
    config_path = QDir(config_dir).filePath(QStringLiteral("config.json"));
    api_path = QDir(config_dir).filePath(QStringLiteral("api_key.json"));
}

void SettingsManager::_reset_file_fields() {
    shortcut = DEFAULT_SHORTCUT;
    language = QStringLiteral("English");
    run_at_startup = false;
    pin_on_top = true;
    enhance_mode = false;
    json_prompt_mode = false;
    audio_quality = DEFAULT_AUDIO_QUALITY;
    auto_enter_after_paste = false;
    dictation_shortcut.clear();
    dictation_hold = false;
    keep_history = false;
    microphone.clear();
    vocabulary.clear();
    compact_upload = false;
    restore_clipboard = false;
    paste_rules = PasteRules();
}

void SettingsManager::load_settings() {
    _load_config_file();
    // The key is read whatever became of config.json: a key left unread would
    // show as an empty field in the settings dialog, and the next Apply would
    // delete it from the store.
    _load_api_key();
}

void SettingsManager::_load_config_file() {
    _set_aside_config = false;
    try {
        make_private_dir(config_dir);
        if (!QFileInfo::exists(config_path)) {
            save_settings();
            return;
        }
        const QJsonObject o = read_json_object(config_path);
        // A member missing from the file keeps its default.
        _reset_file_fields();
        shortcut = string_member(o, "shortcut", shortcut);
        language = string_member(o, "language", language);
        run_at_startup = bool_member(o, "run_at_startup", run_at_startup);
        pin_on_top = bool_member(o, "pin_on_top", pin_on_top);
        enhance_mode = bool_member(o, "enhance_mode", enhance_mode);
        json_prompt_mode = bool_member(o, "json_prompt_mode", json_prompt_mode);
        audio_quality = string_member(o, "audio_quality", audio_quality);
        auto_enter_after_paste = bool_member(o, "auto_enter_after_paste", auto_enter_after_paste);
        dictation_shortcut = string_member(o, "dictation_shortcut", dictation_shortcut);
        dictation_hold = bool_member(o, "dictation_hold", dictation_hold);
        keep_history = bool_member(o, "keep_history", keep_history);
        microphone = string_member(o, "microphone", microphone);
        vocabulary = string_list_member(o, "vocabulary");
        compact_upload = bool_member(o, "compact_upload", compact_upload);
        restore_clipboard = bool_member(o, "restore_clipboard", restore_clipboard);
        QStringList problems;
        paste_rules = paste_rules_from_json(o.value(QStringLiteral("paste_rules")), &problems);
        for (const QString &problem : problems) print_line(QStringLiteral("Settings: %1").arg(problem));
    } catch (const LoadError &e) {
        print_line(QStringLiteral("Error loading settings: %1").arg(exception_text(e)));
        _reset_file_fields();
        _set_aside_config = e.keep;
    } catch (const std::exception &e) {
        print_line(QStringLiteral("Error loading settings: %1").arg(exception_text(e)));
        _reset_file_fields();
    }
}

void SettingsManager::read_api_key_if_due() {
    if (_key_read_due) _load_api_key();
}

void SettingsManager::_load_api_key() {
    _key_read_due = false;
    // A store that cannot be reached (no Secret Service, locked, denied, no
    // answer) is reported, but what config.json gave is kept: resetting it here
    // would let the next save overwrite the user's file with defaults.
    // A keyring that is locked at login may answer only once its unlock prompt
    // has been dealt with, long after the bound: that answer still counts.
    const CredentialStore::Result stored =
        _credentials->read(APP_NAME, KEY_ACCOUNT, [this, alive = std::weak_ptr<const bool>(_alive)](
                                                      const CredentialStore::Result &late) {
            if (alive.lock()) _take_late_key(late);
        });
    api_key_unread = stored.status == CredentialStore::Status::Error;
    api_key_from_legacy_file = false;
    if (stored.status == CredentialStore::Status::Ok) {
        credential_store_error.clear();
        api_key = stored.value;
        return;
    }
    if (stored.status == CredentialStore::Status::Error) {
        print_line(QStringLiteral("Error loading settings: %1").arg(stored.error));
        credential_store_error = stored.error;
    } else {
        credential_store_error.clear();
    }
    // No key from the store, for whichever reason: the legacy file still counts.
    if (!QFileInfo::exists(api_path)) return;
    try {
        api_key = string_member(read_json_object(api_path), "api_key", QString());
        api_key_from_legacy_file = !api_key.isEmpty();
    } catch (const std::exception &e) {
        print_line(QStringLiteral("Error loading settings: %1").arg(exception_text(e)));
    }
}

void SettingsManager::_take_late_key(const CredentialStore::Result &late) {
    // A key saved or deleted meanwhile, or read by a later request, stands.
    if (!api_key_unread) return;
    if (late.status == CredentialStore::Status::Error) {
        // Still unread, and now the store has said why.
        print_line(QStringLiteral("Error loading settings: %1").arg(late.error));
        credential_store_error = late.error;
        return;
    }
    api_key_unread = false;
    credential_store_error.clear();
    if (late.status == CredentialStore::Status::Ok) {
        api_key = late.value;
        api_key_from_legacy_file = false;
        print_line(QStringLiteral("DEBUG: API key read from the credential store after a delay"));
    }
}

void SettingsManager::reload_unread_api_key() {
    if (_key_read_due) {
        _load_api_key();
        return;
    }
    if (api_key_unread && api_key.isEmpty()) _load_api_key();
}

QString SettingsManager::settings_json() const {
    QStringList members = {
        QStringLiteral("\"shortcut\": ") + ascii_json_string(shortcut),
        QStringLiteral("\"language\": ") + ascii_json_string(language),
        QStringLiteral("\"run_at_startup\": ") + json_bool(run_at_startup),
        QStringLiteral("\"pin_on_top\": ") + json_bool(pin_on_top),
        QStringLiteral("\"enhance_mode\": ") + json_bool(enhance_mode),
        QStringLiteral("\"json_prompt_mode\": ") + json_bool(json_prompt_mode),
        QStringLiteral("\"audio_quality\": ") + ascii_json_string(audio_quality),
        QStringLiteral("\"auto_enter_after_paste\": ") + json_bool(auto_enter_after_paste),
    };
    // Options beyond the eight follow them, and only away from their defaults.
    if (!dictation_shortcut.isEmpty())
        members << QStringLiteral("\"dictation_shortcut\": ") + ascii_json_string(dictation_shortcut);
    if (dictation_hold) members << QStringLiteral("\"dictation_hold\": ") + json_bool(dictation_hold);
    if (keep_history) members << QStringLiteral("\"keep_history\": ") + json_bool(keep_history);
    if (!microphone.isEmpty()) members << QStringLiteral("\"microphone\": ") + ascii_json_string(microphone);
    if (!vocabulary.isEmpty()) {
        QStringList terms;
        for (const QString &term : vocabulary) terms << ascii_json_string(term);
        members << QStringLiteral("\"vocabulary\": [") + terms.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    if (compact_upload) members << QStringLiteral("\"compact_upload\": ") + json_bool(compact_upload);
    if (restore_clipboard) members << QStringLiteral("\"restore_clipboard\": ") + json_bool(restore_clipboard);
    if (!paste_rules.empty()) members << QStringLiteral("\"paste_rules\": ") + paste_rules_text(paste_rules);
    return QLatin1Char('{') + members.join(QStringLiteral(", ")) + QLatin1Char('}');
}

void SettingsManager::save_settings() {
    try {
        make_private_dir(config_dir);
        _replace_unusable_config();
        // Written to a temporary file and renamed over the old one, so a crash
        // or a full disk never leaves a half-written config.json behind.
        QSaveFile file(config_path);
        if (!file.open(QIODevice::WriteOnly)) {
            throw std::runtime_error("cannot write " + config_path.toStdString() + ": " +
                                     file.errorString().toStdString());
        }
        file.write(settings_json().toLatin1());
        if (!file.commit()) {
            throw std::runtime_error("cannot write " + config_path.toStdString() + ": " +
                                     file.errorString().toStdString());
        }
    } catch (const std::exception &e) {
        print_line(QStringLiteral("Error saving settings: %1").arg(exception_text(e)));
        return;
    }
    update_startup_registry();
    update_startup_macos();
}

// Before config.json is written over: a damaged file is kept beside the new one,
// and a name that is not a regular file (a FIFO, a link to a device) is taken
// away, so that writing neither waits on it nor goes through it into the device.
void SettingsManager::_replace_unusable_config() {
    if (_set_aside_config) {
        if (QFileInfo(config_path).isFile()) {
            const QString kept = config_path + QStringLiteral(".bad");
            QFile::remove(kept);  // an older damaged file makes way for this one
            QFile file(config_path);
            if (!file.rename(kept)) {
                throw std::runtime_error(
                    QStringLiteral("cannot keep the damaged %1 as %2: %3").arg(config_path, kept, file.errorString())
                        .toStdString());
            }
            print_line(QStringLiteral("Damaged settings file kept as %1").arg(kept));
        }
        _set_aside_config = false;
    }
    const QFileInfo info(config_path);
    if (info.exists() && !info.isFile() && !info.isDir() && !QFile::remove(config_path)) {
        throw std::runtime_error("cannot replace " + config_path.toStdString() + ", which is not a regular file");
    }
}

SettingsManager::ChangeResult SettingsManager::save_api_key(const QString &key) {
    // Done now, it stands: a read left for later must not answer over it.
    _key_read_due = false;
    const CredentialStore::Result written = _credentials->write(APP_NAME, KEY_ACCOUNT, key);
    return _finish_key_change(written.status == CredentialStore::Status::Ok, written.error,
                              QStringLiteral("saving"), key);
}

SettingsManager::ChangeResult SettingsManager::delete_api_key() {
    // Done now, it stands: a read left for later must not answer over it.
    _key_read_due = false;
    // A key that was not there is deleted all the same.
    const CredentialStore::Result removed = _credentials->remove(APP_NAME, KEY_ACCOUNT);
    return _finish_key_change(removed.status != CredentialStore::Status::Error, removed.error,
                              QStringLiteral("deleting"), QString());
}

SettingsManager::ChangeResult SettingsManager::_finish_key_change(bool stored, const QString &store_error,
                                                               const QString &doing, const QString &key) {
    const auto failed = [&](const QString &error) {
        print_line(QStringLiteral("Error %1 API key: %2").arg(doing, error));
        return ChangeResult{false, error};
    };
    if (!stored) {
        credential_store_error = store_error;
        return failed(store_error);
    }
    credential_store_error.clear();
    api_key_unread = false;
    if (const QString error = remove_legacy_key_file(api_path); !error.isEmpty()) return failed(error);
    api_key = key;
    api_key_from_legacy_file = false;
    return {};
}

void SettingsManager::update_startup_registry() {
    try {
        apply_startup_registry_value(run_at_startup);
    } catch (const std::exception &e) {
        print_line(QStringLiteral("Error updating startup registry: %1").arg(exception_text(e)));
    }
}

SettingsManager::ChangeResult SettingsManager::apply_run_at_startup(bool enabled) {
    try {
        apply_startup_registry_value(enabled);
        if (_is_macos() && !(enabled ? enable_run_at_login() : disable_run_at_login())) {
            throw std::runtime_error(enabled ? "the launch agent could not be written"
                                             : "the launch agent could not be removed");
        }
    } catch (const std::exception &e) {
        const QString error = exception_text(e);
        print_line(QStringLiteral("Error updating startup registry: %1").arg(error));
        return {false, error};
    }
    run_at_startup = enabled;
    return {};
}

void SettingsManager::update_startup_macos() {
    if (!_is_macos()) return;
    try {
        if (run_at_startup) {
            enable_run_at_login();
        } else {
            disable_run_at_login();
        }
    } catch (const std::exception &e) {
        print_line(QStringLiteral("Error updating macOS LaunchAgent: %1").arg(exception_text(e)));
    }
}
