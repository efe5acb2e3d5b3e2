// What the worker costs locally before the network takes over: from the start of
// a run to the moment the request body is handed to the network (reading the
// file, 16 kHz conversion, base64, JSON), for a 60 s and a 900 s recording at
// 8000 Hz, as a ratio to a plain copy of the final body's bytes. Also the peak
// memory of the 900 s run relative to the body size, and how many model calls
// a plain dictation makes. The fake service runs as its own process, so its
// memory is not counted here.
#include "app/core/model_manager.h"
#include "app/core/transcriber.h"
#include "app/utils/wav_file.h"
#include "fakes/transcription_fixtures.h"
#include "support/fake_server_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A line of /proc/self/status, in kB; -1 when it cannot be read.
qint64 status_kb(const char *field) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

bool reset_peak_rss() {
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

struct Measurement {
    double local_ms = 0;
    qsizetype body_bytes = 0;
    QByteArray body;  // shares the bytes handed to the network
    QString status;
};

Measurement run_once(const std::shared_ptr<GenerativeModel> &model, const QString &path) {
    struct Seen {
        std::mutex lock;
        Clock::time_point started, handed;
        QByteArray body;
    };
    auto seen = std::make_shared<Seen>();
    model->set_request_observer([seen](const QByteArray &body) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> guard(seen->lock);
        if (seen->body.isNull()) {
            seen->handed = now;
            seen->body = body;
        }
    });
    TranscriberThread worker(path, model, QStringLiteral("Transcribe this audio."));
    QObject::connect(
        &worker, &QThread::started, &worker,
        [seen] {
            std::lock_guard<std::mutex> guard(seen->lock);
            seen->started = Clock::now();
        },
        Qt::DirectConnection);
    Measurement m;
    QEventLoop loop;
    QObject::connect(&worker, &TranscriberThread::finished, &loop,
                     [&](const QString &status, const QString &) { m.status = status; });
    QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit);
    worker.start();
    loop.exec();
    worker.wait();
    model->set_request_observer({});
    std::lock_guard<std::mutex> guard(seen->lock);
    m.local_ms = ms_between(seen->started, seen->handed);
    m.body = seen->body;
    m.body_bytes = seen->body.size();
    return m;
}

// A plain copy into new memory, as any copy of the body would be.
double plain_copy_ms(const QByteArray &body) {
    QList<double> times;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        QByteArray copy(body.constData(), body.size());
        const auto t1 = Clock::now();
        if (copy.size() != body.size() || copy.back() != body.back()) std::abort();  // keeps the copy alive
        times.append(ms_between(t0, t1));
    }
    return median(times);
}

// The same bytes copied into memory that is already mapped: the floor set by
// memory bandwidth alone.
double warm_copy_ms(const QByteArray &body) {
    QByteArray target(body.size(), '\0');
    QList<double> times;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        std::memcpy(target.data(), body.constData(), size_t(body.size()));
        const auto t1 = Clock::now();
        times.append(ms_between(t0, t1));
    }
    if (target.back() != body.back()) std::abort();
    return median(times);
}

}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;

    // The fake runs as a process of its own, so its work on the request does
    // not count as ours.
    FakeServerProcess fake;
    if (!fake.start(dir.path())) {
        std::fprintf(stderr, "bench: cannot start the fake service\n");
        return 1;
    }
    const auto model = model_for(fake.base_url(), QStringLiteral("bench-key"));

    std::printf("bench_transcriber_request: worker's local cost before the network, 8000 Hz mono recordings\n");
    qint64 peak_kb = -1;
    qsizetype long_body_bytes = 0;
    for (const int seconds : {60, 900}) {
        const QString path = dir.filePath(QStringLiteral("rec_%1.wav").arg(seconds));
        write_wav_file(path, 1, 8000, 2, ramp_samples(qsizetype(seconds) * 8000));
        const qint64 file_bytes = QFileInfo(path).size();
        const int runs = seconds == 60 ? 7 : 3;

        // The 900 s case measures the peak of its first run from a fresh mark.
        const qint64 rss_before_kb = status_kb("VmRSS:");
        const bool peak_reset = seconds == 900 && reset_peak_rss();
        QList<double> local, copy, ratios, warm;
        Measurement m;
        for (int i = 0; i < runs; ++i) {
            m = run_once(model, path);
            if (m.status != QLatin1String("success") || m.body.isEmpty()) {
                std::fprintf(stderr, "bench: run failed (%s)\n", qPrintable(m.status));
                return 1;
            }
            if (i == 0 && seconds == 900) {
                peak_kb = status_kb("VmHWM:");
                long_body_bytes = m.body_bytes;
            }
            const double c = plain_copy_ms(m.body);
            local.append(m.local_ms);
            copy.append(c);
            ratios.append(m.local_ms / c);
            warm.append(warm_copy_ms(m.body));
        }
        std::printf("  %4d s: file %lld bytes, request body %lld bytes\n", seconds, static_cast<long long>(file_bytes),
                    static_cast<long long>(m.body_bytes));
        std::printf("          run start -> body handed over: median %.1f ms (runs: %d)\n", median(local), runs);
        std::printf("          plain copy of the body:        median %.2f ms into new memory, %.2f ms into mapped memory\n",
                    median(copy), median(warm));
        std::printf("          ratio local cost / plain copy: median %.1f (min %.1f, max %.1f)\n", median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
        std::printf("          ratio to the copy into mapped memory: %.1f\n", median(local) / median(warm));
        {
            // The same steps alone on this thread, to see where the time goes.
            const auto t0 = Clock::now();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) return 1;
            const QByteArray bytes = file.readAll();
            const auto t1 = Clock::now();
            const QByteArray converted = transcription::convert_to_16khz(bytes);
            const auto t2 = Clock::now();
            const QByteArray body = model->request_body(
                {ContentPart::from_text(transcription::build_instructions("Transcribe this audio.", false, false)
                                            .first_request_text()),
                 ContentPart::from_inline_data(QStringLiteral("audio/wav"), converted)},
                transcription::first_call_config(QStringLiteral("text/plain"), false));
            const auto t3 = Clock::now();
            std::printf("          the steps alone: read %.1f ms, 16 kHz %.1f ms, base64 + JSON body %.1f ms\n",
                        ms_between(t0, t1), ms_between(t1, t2), ms_between(t2, t3));
            if (body.size() != m.body_bytes) std::printf("          (body size differs: %lld)\n", static_cast<long long>(body.size()));
        }
        if (seconds == 900) {
            if (peak_reset && rss_before_kb > 0 && peak_kb > 0) {
                const double extra = double(peak_kb - rss_before_kb) * 1024.0;
                std::printf("          peak memory of the first run: +%.1f MB over the %.1f MB before it = %.2f x the body\n",
                            extra / 1048576.0, double(rss_before_kb) / 1024.0, extra / double(long_body_bytes));
            } else {
                std::printf("          peak memory: not measurable here (/proc/self/clear_refs unavailable)\n");
            }
        }
    }

    // A plain dictation against the fake: how many model calls it makes.
    fake.clear_requests();
    const Measurement plain = run_once(model, dir.filePath(QStringLiteral("rec_60.wav")));
    const QJsonArray requests = fake.requests();
    std::printf("  model calls for one plain dictation: %lld (status %s)\n", static_cast<long long>(requests.size()),
                qPrintable(plain.status));

    return 0;
}
