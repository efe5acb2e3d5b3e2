#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The transcripts delivered lately, so that one the paste lost (it went to a
// window that did not take it, or the clipboard was overwritten before the user
// pasted by hand) can still be had. They live in memory; when the user asks
// for it they are also kept in a file in the settings folder, one JSON object
// a line, readable by the owner only.

struct Transcript {
    QDateTime time;  // when it was delivered, in UTC
    QString mode;    // "plain", "enhanced" or "json"
    QString text;    // exactly as it was put on the clipboard
};

// The mode of a transcript from the two settings that shaped it: the JSON
// object is built from the enhanced text when both are on.
QString transcript_mode(bool enhance_mode, bool json_prompt_mode);

// The start of `text` on one line: line breaks and tabs shown as spaces, the
// white space around it dropped, at most `limit` code points, cut only between
// whole characters as the reader sees them (an emoji made of several code
// points is kept whole or left out), and "…" when something was cut.
QString transcript_preview(const QString &text, int limit = 60);

// "14:05  Meet me at noon…": the local time of delivery and the preview.
QString transcript_label(const Transcript &entry);

// One line of the history file (without its line end), and back. A line that
// is not an object with a string "text", a valid ISO 8601 "time" and a string
// "mode" gives no entry.
QByteArray history_line(const Transcript &entry);
std::optional<Transcript> parse_history_line(const QByteArray &line);

class RecentTranscripts {
public:
    // How many are kept, in memory and in the file alike.
    static constexpr int LIMIT = 100;
    // The file is never read beyond this many bytes (its newest lines are).
    static constexpr qint64 FILE_SIZE_LIMIT = 16 * 1024 * 1024;

    // `file_path` is where the transcripts are kept while `set_kept(true)`.
    explicit RecentTranscripts(const QString &file_path);

    // On: what the file holds joins the list (a regular file only, within the
    // size limit, a damaged line skipped with a diagnostic line), and the list
    // is written to it. Off: the file is deleted; the list stays in memory.
    void set_kept(bool keep);
    bool kept() const { return _kept; }

    // A transcript just delivered: first in the list, and appended to the file
    // while it is kept; the oldest goes once there are more than LIMIT.
    void add(const QString &text, const QString &mode, const QDateTime &time = QDateTime::currentDateTimeUtc());
    // Empties the list, and the file while it is kept.
    void clear();

    // What to tell the user when the file could not be written ("History not
    // saved: No space left on device"): given the first time a write fails,
    // and again only once a write has worked since, so a full disk is told
    // once, not at every transcript. Empty otherwise; reading it takes it.
    QString take_write_failure();

    // Newest first.
    const QList<Transcript> &entries() const { return _entries; }
    QString file_path() const { return _path; }

private:
    // Reads the file into a list, newest first; empty when it is missing,
    // refused or unreadable (each said in a diagnostic line).
    QList<Transcript> _read_file();
    // Whether the file's name may be written through: missing, or a plain
    // regular file (not a link, a FIFO, a device or a folder).
    bool _writable_name();
    void _append(const Transcript &entry);
    // Writes the whole list to a new file that replaces the old one at once.
    void _rewrite();
    void _delete_file();
    void _write_failed(const QString &error);
    void _write_worked();

    QString _path;
    bool _kept = false;
    QList<Transcript> _entries;
    // Lines in the file, damaged ones included, and whether its last line
    // lacks its line end (a write cut short).
    int _file_lines = 0;
    bool _file_unterminated = false;
    // A write failed since the file last matched the list: it lacks entries.
    bool _file_behind = false;
    bool _failure_told = false;
    QString _failure_notice;
};
