#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// Deletes ".wav" and ".opus" recordings older than MAX_AUDIO_AGE_SEC from
// AUDIOS_DIR(), creating the folder again when it is missing.
void cleanup_audios();
// The same on any folder, at a given moment.
void cleanup_audios(const QString &audio_dir, const QDateTime &now);

// Whether a name matches "*.wav": the platform's rule for name patterns is
// case-insensitive on Windows and case-sensitive elsewhere.
bool matches_wav_pattern(const QString &file_name, bool case_sensitive);
bool wav_pattern_is_case_sensitive();

// Periodic removal of recordings more than an hour old, on a background thread,
// plus two deletion helpers.
class AudioCleanupManager : public QObject {
    Q_OBJECT
public:
    static constexpr int SWEEP_INTERVAL_MS = 1800000;
    static constexpr qint64 SWEEP_MAX_AGE_SEC = 3600;
    static constexpr int MAX_REMOVE_ATTEMPTS = 5;

    explicit AudioCleanupManager(const QString &audio_folder_path);
    ~AudioCleanupManager() override;

    void stop_periodic_cleanup();
    void remove_file_async(const QString &file_path);
    void cleanup_all_files();

    QString audio_folder;
    QTimer cleanup_timer;

    // Seams. `clock` gives "now" to the sweeps. `remove_file` deletes one file and
    // throws std::runtime_error with the system's message when it cannot.
    // `is_sharing_violation` tells from such a message that another process holds
    // the file open. `schedule` runs a removal attempt after a delay on this
    // object's thread.
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
    std::function<void(const QString &path)> remove_file = &AudioCleanupManager::_remove_one_file;
    std::function<bool(const QString &error)> is_sharing_violation = &AudioCleanupManager::_is_sharing_violation;
    std::function<void(int delay_ms, std::function<void()> attempt)> schedule;
    int first_removal_delay_ms = 1000;
    int retry_base_delay_ms = 500;
    bool case_sensitive_pattern = wav_pattern_is_case_sensitive();

    // One sweep over `folder`, synchronously (the periodic cleanup runs it on a
    // thread of its own). `before_entry` is called with each entry's name just
    // before that entry is handled; tests use it to change the folder under it.
    static void _sweep(const QString &folder, const std::function<QDateTime()> &clock, bool case_sensitive,
                       const std::function<void(const QString &name)> &before_entry = {});
    void _periodic_cleanup();
    void _remove_file_background(const QString &file_path, int attempt);

    static void _remove_one_file(const QString &path);
    static bool _is_sharing_violation(const QString &error);
};
