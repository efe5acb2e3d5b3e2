#include "app/core/recent_transcripts.h"

#include "app/utils/diagnostics.h"
#include "app/utils/invisible_characters.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <utility>

namespace {

constexpr QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Writes all of `data` or fails. A short write is followed by another, so a
// failure comes back with the system's reason ("No space left on device")
// rather than as a bare count.
bool write_all(QFileDevice &file, const QByteArray &data) {
    qint64 done = 0;
    while (done < data.size()) {
        const qint64 n = file.write(data.constData() + done, data.size() - done);
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

}  // namespace

QString transcript_mode(bool enhance_mode, bool json_prompt_mode) {
    if (json_prompt_mode) return QStringLiteral("json");
    return enhance_mode ? QStringLiteral("enhanced") : QStringLiteral("plain");
}

QString transcript_preview(const QString &text, int limit) {
    // One line, and nothing in it that a menu would show as a box or that
    // would turn the line around: breaks, ESC and the invisible controls are spaces.
    const QString line = replace_invisible_controls(text, QLatin1Char(' ')).trimmed();

    // Whole characters as the reader sees them (a flag, a skin-toned or joined
    // emoji is several code points), as many as fit in `limit` code points.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, line);
    qsizetype end = 0;
    qsizetype points = 0;
    for (qsizetype next = graphemes.toNextBoundary(); next > 0; next = graphemes.toNextBoundary()) {
        const qsizetype count = QStringView(line).mid(end, next - end).toUcs4().size();
        if (points + count > limit) break;
        points += count;
        end = next;
    }
    if (end >= line.size()) return line;
    // A first character longer than the whole preview (a letter under a heap
    // of combining marks) is cut between its code points rather than lost:
    // the preview never shows nothing but "…".
    if (end == 0) end = code_point_prefix_end(line, limit);
    QString cut = line.left(end);
    while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
    return cut + QStringLiteral("…");
}

QString transcript_label(const Transcript &entry) {
    return entry.time.toLocalTime().toString(QStringLiteral("HH:mm")) + QStringLiteral("  ") +
           transcript_preview(entry.text);
}

QByteArray history_line(const Transcript &entry) {
    const QJsonObject object{{QStringLiteral("time"), entry.time.toUTC().toString(Qt::ISODateWithMs)},
                             {QStringLiteral("mode"), entry.mode},
                             {QStringLiteral("text"), entry.text}};
    // Compact JSON escapes line breaks, so an entry is always one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<Transcript> parse_history_line(const QByteArray &line) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();
    const QJsonValue time = object.value(QStringLiteral("time"));
    const QJsonValue mode = object.value(QStringLiteral("mode"));
    const QJsonValue text = object.value(QStringLiteral("text"));
    if (!time.isString() || !mode.isString() || !text.isString()) return std::nullopt;
    const QDateTime when = QDateTime::fromString(time.toString(), Qt::ISODateWithMs);
    if (!when.isValid()) return std::nullopt;
    return Transcript{when.toUTC(), mode.toString(), text.toString()};
}

RecentTranscripts::RecentTranscripts(const QString &file_path) : _path(file_path) {}

void RecentTranscripts::set_kept(bool keep) {
    if (keep == _kept) return;
    _kept = keep;
    if (!keep) {
        // Whatever stands under the name goes, but never a folder.
        const QFileInfo info(_path);
        if ((info.exists() || info.isSymLink()) && !info.isDir()) _delete_file();
        return;
    }
    const bool had_entries = !_entries.isEmpty();
    _entries += _read_file();
    // Newest first, whichever list an entry came from.
    std::stable_sort(_entries.begin(), _entries.end(),
                     [](const Transcript &a, const Transcript &b) { return a.time > b.time; });
    if (_entries.size() > LIMIT) _entries.resize(LIMIT);
    // This run's transcripts are written at once, so quitting keeps them too.
    if (had_entries) _rewrite();
}

void RecentTranscripts::add(const QString &text, const QString &mode, const QDateTime &time) {
    const Transcript entry{time.toUTC(), mode, text};
    _entries.prepend(entry);
    if (_entries.size() > LIMIT) _entries.resize(LIMIT);
    if (_kept) _append(entry);
}

void RecentTranscripts::clear() {
    _entries.clear();
    if (_kept && _writable_name() && QFileInfo::exists(_path)) _delete_file();
}

void RecentTranscripts::_delete_file() {
    QFile file(_path);
    if (!file.remove()) print_line(QStringLiteral("DEBUG: Cannot delete %1: %2").arg(_path, file.errorString()));
    _file_lines = 0;
    _file_unterminated = false;
    _file_behind = false;
}

QString RecentTranscripts::take_write_failure() { return std::exchange(_failure_notice, QString()); }

void RecentTranscripts::_write_failed(const QString &error) {
    print_line(QStringLiteral("DEBUG: Cannot write %1: %2").arg(_path, error));
    _file_behind = true;
    if (_failure_told) return;
    _failure_told = true;
    _failure_notice = QStringLiteral("History not saved: %1").arg(error);
}

void RecentTranscripts::_write_worked() {
    _file_behind = false;
    _failure_told = false;
    _failure_notice.clear();
}

bool RecentTranscripts::_writable_name() {
    const QFileInfo info(_path);
    if (!info.exists() && !info.isSymLink()) return true;
    if (info.isFile() && !info.isSymLink()) return true;
    print_line(QStringLiteral("DEBUG: %1 is not a regular file; transcripts are not kept in it").arg(_path));
    return false;
}

QList<Transcript> RecentTranscripts::_read_file() {
    _file_lines = 0;
    _file_unterminated = false;
    const QFileInfo info(_path);
    if (!info.exists() && !info.isSymLink()) return {};
    // Opening a FIFO would wait for a writer that never comes, and a link to a
    // device such as /dev/zero would never end.
    if (!_writable_name()) return {};
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly)) {
        print_line(QStringLiteral("DEBUG: Cannot read %1: %2").arg(_path, file.errorString()));
        return {};
    }
    // A file grown past the limit is not one this program wrote; its newest
    // lines are read all the same, from the first whole line within reach.
    const qint64 size = file.size();
    const bool cut = size > FILE_SIZE_LIMIT;
    if (cut) file.seek(size - FILE_SIZE_LIMIT);
    QByteArray bytes = file.read(FILE_SIZE_LIMIT);
    if (file.error() != QFileDevice::NoError) {
        print_line(QStringLiteral("DEBUG: Cannot read %1: %2").arg(_path, file.errorString()));
        return {};
    }
    if (cut) {
        print_line(QStringLiteral("DEBUG: %1 is larger than %2 bytes; only its end is read")
                       .arg(_path, QString::number(FILE_SIZE_LIMIT)));
        bytes.remove(0, bytes.indexOf('\n') + 1);
    }
    _file_unterminated = !bytes.isEmpty() && !bytes.endsWith('\n');

    QList<Transcript> read;
    int number = 0;
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.trimmed().isEmpty()) continue;
        ++number;
        if (auto entry = parse_history_line(line)) {
            read.prepend(*entry);  // the file is oldest first
        } else {
            print_line(QStringLiteral("DEBUG: Skipped damaged line %1 of %2").arg(number).arg(_path));
        }
    }
    _file_lines = number;
    return read;
}

void RecentTranscripts::_append(const Transcript &entry) {
    if (!_writable_name()) return;
    // Full: the whole list, the oldest now left out, replaces the file. So it
    // does after a failed write, which brings back the entries the file missed.
    if (_file_lines >= LIMIT || _file_behind) {
        _rewrite();
        return;
    }
    QFile file(_path);
    // Created readable by the owner only: transcripts are what the user said.
    // Unbuffered, so that nothing of a failed write waits to go out on close.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, OWNER_ONLY)) {
        _write_failed(file.errorString());
        return;
    }
    file.setPermissions(OWNER_ONLY);
    const qint64 before = file.size();
    QByteArray data;
    // A line cut short by an earlier failed write stays a damaged line of its
    // own instead of swallowing this one.
    if (_file_unterminated) data += '\n';
    data += history_line(entry) + '\n';
    if (!write_all(file, data)) {
        const QString error = file.errorString();
        // Part of a line would stay a damaged line for good (a full disk writes
        // what fits): the file goes back to what it was.
        if (!file.resize(before)) {
            print_line(QStringLiteral("DEBUG: Cannot cut %1 back to its last whole line: %2").arg(_path, file.errorString()));
            _file_unterminated = true;
        }
        _write_failed(error);
        return;
    }
    _file_unterminated = false;
    ++_file_lines;
    _write_worked();
}

void RecentTranscripts::_rewrite() {
    if (!_writable_name()) return;
    {
        // The replacement takes the permissions of the file it replaces: make
        // sure there is one, and that it is private.
        QFile existing(_path);
        if (!existing.open(QIODevice::WriteOnly | QIODevice::Append, OWNER_ONLY) ||
            !existing.setPermissions(OWNER_ONLY)) {
            _write_failed(existing.errorString());
            return;
        }
    }
    QByteArray data;
    for (auto it = _entries.crbegin(); it != _entries.crend(); ++it) data += history_line(*it) + '\n';
    // A new file renamed over the old one: a crash or a full disk leaves the
    // old file whole, never half of the new one. Unbuffered and written to the
    // end by hand: a buffered write that the disk takes only in part is
    // flushed without an error, and the part would be committed.
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || !write_all(file, data)) {
        const QString error = file.errorString();
        file.cancelWriting();
        _write_failed(error);
        return;
    }
    if (!file.commit()) {
        _write_failed(file.errorString());
        return;
    }
    _file_lines = int(_entries.size());
    _file_unterminated = false;
    _write_worked();
}
