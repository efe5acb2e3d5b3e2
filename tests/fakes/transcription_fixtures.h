#pragma once

#include "app/core/transcriber.h"
#include "fakes/fake_gemini_server.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

// Small helpers shared by the transcription tests: recordings to feed the
// worker and a harness that runs one worker and keeps what it said.

// `count` 16-bit samples that differ from each other (a ramp), so a dropped or
// doubled sample shows in a byte comparison.
QByteArray ramp_samples(qsizetype count, int start = 1);

// Writes `bytes` to `path`; fails the test (via qFatal) when it cannot.
void write_file(const QString &path, const QByteArray &bytes);

// A model handle that talks to the service at `base_url` (or to `server`),
// configured as ModelManager makes it.
std::shared_ptr<GenerativeModel> model_for(const QString &base_url,
                                           const QString &api_key = QStringLiteral("test-key-123"));
std::shared_ptr<GenerativeModel> model_for(const FakeGeminiServer &server,
                                           const QString &api_key = QStringLiteral("test-key-123"));

// The columns "enhance" and "json" (bool) and one row for each of the four
// modes, for a test's _data() function.
void add_mode_rows();

// A loopback port where nothing listens (it was free a moment ago), so a
// connection to it is refused.
quint16 refused_port();

struct WorkerOutcome {
    QStringList progress;
    QList<QPair<QString, QString>> finished;  // (status, text), in order
    QList<QPair<QString, QString>> logs;      // (level, message), in order
    bool ended = false;                       // run() returned within the limit

    QStringList log_messages(const QString &level) const;
};

// Starts the worker, waits (spinning the event loop) until run() has returned
// and the queued signals have arrived, and returns what it emitted. When
// `stop_after_ms` is set, stop() is called that long after the start.
WorkerOutcome run_worker(TranscriberThread &worker, int limit_ms = 20000, int stop_after_ms = -1);
