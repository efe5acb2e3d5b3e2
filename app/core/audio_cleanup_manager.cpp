#include "app/core/audio_cleanup_manager.h"

#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"

#include <QFile>
#include <QFileInfo>
#include <QOperatingSystemVersion>

#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path to_path(const QString &path) { return fs::path(path.toStdU16String()); }

QString to_qstring(const fs::path &path) { return QString::fromStdU16String(path.u16string()); }

// Names of the entries directly inside `dir`, taken in one go so deletions while
// we work don't disturb the listing. Throws std::runtime_error when the folder
// cannot be read.
std::vector<QString> list_names(const fs::path &dir) {
    std::vector<QString> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(to_qstring(it->path().filename()));
    }
    if (ec) throw std::runtime_error("cannot list " + dir.string() + ": " + ec.message());
    return names;
}

// Age in milliseconds of the file at `path`; throws when it cannot be read.
qint64 age_ms(const QString &path, const QDateTime &now) {
    const QFileInfo info(path);
    const QDateTime modified = info.lastModified();
    if (!info.exists() || !modified.isValid()) throw std::runtime_error("No such file or directory: " + path.toStdString());
    return modified.msecsTo(now);
}

bool older_than(qint64 age_in_ms, qint64 limit_sec) { return age_in_ms > limit_sec * 1000; }

bool folder_exists(const QString &folder) {
    std::error_code ec;
    return fs::exists(to_path(folder), ec) && !ec;
}

}  // namespace

bool wav_pattern_is_case_sensitive() {
    return QOperatingSystemVersion::currentType() != QOperatingSystemVersion::Windows;
}

bool matches_wav_pattern(const QString &file_name, bool case_sensitive) {
    // As with shell patterns, "*" does not match a leading dot.
    if (file_name.startsWith(QLatin1Char('.'))) return false;
    return file_name.endsWith(QLatin1String(".wav"), case_sensitive ? Qt::CaseSensitive : Qt::CaseInsensitive);
}

void cleanup_audios() { cleanup_audios(AUDIOS_DIR(), QDateTime::currentDateTimeUtc()); }

void cleanup_audios(const QString &audio_dir, const QDateTime &now) {
    try {
        const fs::path dir = to_path(audio_dir);
        std::error_code ec;
        // Also brings the folder back when it was deleted while we run.
        fs::create_directories(dir, ec);
        if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
        for (const QString &name : list_names(dir)) {
            const QString lower = name.toLower();
            if (!lower.endsWith(QLatin1String(".wav")) && !lower.endsWith(QLatin1String(".opus"))) continue;
            const QString path = to_qstring(dir / to_path(name));
            try {
                if (older_than(age_ms(path, now), MAX_AUDIO_AGE_SEC)) QFile::remove(path);
            } catch (const std::exception &) {
                // Vanished, open elsewhere or a folder: not ours to worry about.
            }
        }
    } catch (const std::exception &e) {
        print_line(QStringLiteral("Error during audio cleanup: ") + exception_text(e));
    }
}

AudioCleanupManager::AudioCleanupManager(const QString &audio_folder_path) : audio_folder(audio_folder_path) {
    schedule = [this](int delay_ms, std::function<void()> attempt) {
        QTimer::singleShot(delay_ms, this, std::move(attempt));
    };
    cleanup_timer.setInterval(SWEEP_INTERVAL_MS);
    connect(&cleanup_timer, &QTimer::timeout, this, &AudioCleanupManager::_periodic_cleanup);
    cleanup_timer.start();
}

AudioCleanupManager::~AudioCleanupManager() = default;

void AudioCleanupManager::stop_periodic_cleanup() {
    if (cleanup_timer.isActive()) cleanup_timer.stop();
}

void AudioCleanupManager::_periodic_cleanup() {
    // The sweep gets its own copies, so it may outlive this object.
    try {
        std::thread([folder = audio_folder, sweep_clock = clock, case_sensitive = case_sensitive_pattern] {
            _sweep(folder, sweep_clock, case_sensitive);
        }).detach();
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error during periodic cleanup: ") + exception_text(e));
    }
}

void AudioCleanupManager::_sweep(const QString &folder, const std::function<QDateTime()> &clock, bool case_sensitive,
                                 const std::function<void(const QString &name)> &before_entry) {
    if (!folder_exists(folder)) return;
    print_line(QStringLiteral("DEBUG: Starting periodic audio folder cleanup..."));
    try {
        const QDateTime now = clock();
        int removed = 0;
        const fs::path dir = to_path(folder);
        for (const QString &name : list_names(dir)) {
            if (!matches_wav_pattern(name, case_sensitive)) continue;
            if (before_entry) before_entry(name);
            const QString path = to_qstring(dir / to_path(name));
            try {
                if (older_than(age_ms(path, now), SWEEP_MAX_AGE_SEC)) {
                    _remove_one_file(path);
                    ++removed;
                    print_line(QStringLiteral("DEBUG: Cleaned up old audio file: ") + name);
                }
            } catch (const std::exception &e) {
                print_line(QStringLiteral("DEBUG: Error cleaning up %1: %2").arg(name, exception_text(e)));
            }
        }
        if (removed > 0) {
            print_line(QStringLiteral("DEBUG: Periodic cleanup completed - removed %1 old audio files").arg(removed));
        } else {
            print_line(QStringLiteral("DEBUG: Periodic cleanup completed - no old files to remove"));
        }
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error during periodic cleanup: ") + exception_text(e));
    }
}

void AudioCleanupManager::remove_file_async(const QString &file_path) {
    if (file_path.isEmpty() || !QFileInfo::exists(file_path)) return;
    schedule(first_removal_delay_ms, [this, file_path] { _remove_file_background(file_path, 1); });
}

void AudioCleanupManager::_remove_file_background(const QString &file_path, int attempt) {
    if (!QFileInfo::exists(file_path)) {
        print_line(QStringLiteral("DEBUG: File no longer exists: ") + file_path);
        return;
    }
    print_line(QStringLiteral("DEBUG: Removing audio file asynchronously: %1 (attempt %2)").arg(file_path).arg(attempt));
    try {
        remove_file(file_path);
        print_line(QStringLiteral("DEBUG: Successfully removed: ") + file_path);
    } catch (const std::exception &e) {
        const QString error = exception_text(e);
        if (is_sharing_violation(error) && attempt < MAX_REMOVE_ATTEMPTS) {
            const int delay = retry_base_delay_ms * (1 << (attempt - 1));
            print_line(QStringLiteral("DEBUG: File locked, retrying in %1ms (attempt %2/%3): %4")
                           .arg(delay)
                           .arg(attempt)
                           .arg(MAX_REMOVE_ATTEMPTS)
                           .arg(file_path));
            schedule(delay, [this, file_path, attempt] { _remove_file_background(file_path, attempt + 1); });
            return;
        }
        print_line(QStringLiteral("DEBUG: Error removing file %1 after %2 attempts: %3")
                       .arg(file_path)
                       .arg(attempt)
                       .arg(error));
    }
}

void AudioCleanupManager::cleanup_all_files() {
    try {
        if (!folder_exists(audio_folder)) return;
        const fs::path dir = to_path(audio_folder);
        int removed = 0;
        for (const QString &name : list_names(dir)) {
            if (!matches_wav_pattern(name, case_sensitive_pattern)) continue;
            try {
                _remove_one_file(to_qstring(dir / to_path(name)));
                ++removed;
            } catch (const std::exception &) {
            }
        }
        if (removed > 0) print_line(QStringLiteral("DEBUG: Shutdown cleanup - removed %1 audio files").arg(removed));
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error during shutdown cleanup: ") + exception_text(e));
    }
}

void AudioCleanupManager::_remove_one_file(const QString &path) {
    QFile file(path);
    // QFile::remove unlinks; it refuses folders rather than deleting an empty one.
    if (!file.remove()) throw std::runtime_error(file.errorString().toStdString());
}

bool AudioCleanupManager::_is_sharing_violation(const QString &error) {
    return error.contains(QLatin1String("being used by another process"));
}
