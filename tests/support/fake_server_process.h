#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QString>

// The fake Gemini server run as a process of its own (build/tools/
// fake_gemini_server), driven through its admin interface on loopback.
class FakeServerProcess {
public:
    FakeServerProcess();
    ~FakeServerProcess();

    bool start(const QString &work_dir);
    QString base_url() const;
    bool set_script(const QJsonArray &answers);
    QJsonArray requests();
    bool clear_requests();
    bool release_held();
    // Connections opened from now on are read at this many bits a second.
    bool set_read_rate(qint64 bits_per_second);
    // Waits until the server has recorded at least `count` model requests.
    bool wait_for_requests(int count, int timeout_ms);

private:
    QJsonDocument _call(const QByteArray &method, const QString &path, const QByteArray &body = {});

    QProcess _process;
    int _port = 0;
};
