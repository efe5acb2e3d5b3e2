#pragma once

#include <QString>
#include <QtGlobal>
#include <QStringList>

// A recordings folder that behaves like a full disk, without root: the names
// "rec_{seconds}.wav" of the next `seconds` seconds are links to /dev/full, so
// opening one works and every write fails with ENOSPC ("No space left on
// device"), as on a file system with no room left.
class FullDisk {
public:
    explicit FullDisk(const QString &folder, int seconds = 120);
    ~FullDisk();
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    bool ok() const { return _ok; }
    // Puts back the links the program removed (the file a failed write leaves
    // is deleted): the disk is still full.
    void fill();
    // The links still in place.
    QStringList links() const;
    // The user makes room: the links go, writes work again.
    void make_room();

private:
    QStringList _paths;
    bool _ok = false;
};

// A full disk for a file that must stay a regular file (the store refuses a
// link to /dev/full): no file of this process may grow past `bytes` bytes, so
// a write that crosses the line writes what fits and then fails, as one does
// on a file system that runs out of room (its reason reads "File too large"
// where a full disk says "No space left on device"). It holds for the whole
// process, so keep it around the writes under test only.
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool ok() const { return _ok; }
    // The user makes room: the limit goes, writes work again.
    void make_room();

private:
    bool _ok = false;
    bool _held = false;
    unsigned long long _soft_before = 0;
    void (*_signal_before)(int) = nullptr;
};
