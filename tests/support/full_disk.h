#pragma once

#include <QString>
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
