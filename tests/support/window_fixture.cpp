#include "support/window_fixture.h"

#include "app/core/audio_manager.h"
#include "app/core/recording_workflow_manager.h"
#include "app/core/settings_manager.h"
#include "app/core/delivery.h"
#include "app/main.h"

#include "app/components/audio_visualizer.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <random>

void RecordingKeystrokes::send_chord(const QStringList &keys) {
    if (!failure.isEmpty()) throw std::runtime_error(failure.toStdString());
    events.append({QStringLiteral("chord"), keys, clock.elapsed()});
}

void RecordingKeystrokes::press_key(const QString &key) {
    if (!failure.isEmpty()) throw std::runtime_error(failure.toStdString());
    events.append({QStringLiteral("key"), {key}, clock.elapsed()});
}

void FakeWorker::Control::release(const QString &new_status, const QString &new_text) {
    std::lock_guard<std::mutex> guard(lock);
    status = new_status;
    text = new_text;
    released = true;
    changed.notify_all();
}

FakeWorker::FakeWorker(std::shared_ptr<Control> control, const QString &filename, const QString &prompt,
                       bool enhance_mode, bool json_prompt_mode)
    : TranscriberThread(filename, nullptr, prompt, enhance_mode, json_prompt_mode), _control(std::move(control)) {}

void FakeWorker::run() {
    {
        std::lock_guard<std::mutex> guard(_control->lock);
        _control->compact_upload = compact_upload;
    }
    ++_control->started;
    QString status;
    QString text;
    {
        std::unique_lock<std::mutex> guard(_control->lock);
        // Like the real worker: the stop flag is looked at while waiting for the
        // model, unless this worker plays one that is already past that point.
        while (!_control->released) {
            if (is_terminated.load() && !_control->ignore_stop) return;
            _control->changed.wait_for(guard, std::chrono::milliseconds(10));
        }
        _control->released = false;
        status = _control->status;
        text = _control->text;
    }
    ++_control->runs;
    Q_EMIT finished(status, text);
}

WindowFixture::WindowFixture(const QString &api_key) {
    if (!api_key.isEmpty()) keys->entries.insert(QStringLiteral("Sonavel/api_key"), api_key);
    _build(keys);
}

WindowFixture::WindowFixture(std::shared_ptr<CredentialStore> credentials) { _build(std::move(credentials)); }

void WindowFixture::_build(std::shared_ptr<CredentialStore> credentials) {
    audio->devices = {{QStringLiteral("default"), 2}};
    audio->default_input = 0;
    window = std::make_unique<DictationWindow>(std::make_unique<Recorder>(make_fake_audio_backend(audio)),
                                               std::move(credentials));
    auto sender = std::make_unique<RecordingKeystrokes>();
    keystrokes = sender.get();
    window->delivery->keystroke_sender = std::move(sender);
    window->delivery->clipboard_writer = [this](const QString &text) {
        clipboard_writes.append(text);
        return clipboard_works;
    };
    auto control = worker;
    window->recording_workflow->worker_factory = [control](const QString &filename, std::shared_ptr<GenerativeModel>,
                                                           const QString &prompt, bool enhance, bool json) {
        {
            std::lock_guard<std::mutex> guard(control->lock);
            control->filename = filename;
            control->prompt = prompt;
            control->enhance_mode = enhance;
            control->json_prompt_mode = json;
            ++control->made;
        }
        return new FakeWorker(control, filename, prompt, enhance, json);
    };
    QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 5000);
    // The shortcuts are registered from the event loop right after the first
    // show, and the key is read once the window has been painted.
    QCoreApplication::processEvents();
    QTRY_VERIFY_WITH_TIMEOUT(!window->settings->api_key_read_due(), CREDENTIAL_STORE_TIMEOUT_MS + 5000);
}

WindowFixture::~WindowFixture() {
    if (window && window->worker) {
        worker->release(QStringLiteral("error"), QStringLiteral("test over"));
        window->worker->wait(5000);
    }
    window.reset();
}

void WindowFixture::speak(int count, double gain) {
    const int chunk = window->recorder->chunk;
    const int rate = window->recorder->rate;
    qsizetype said = 0;
    for (int i = 0; i < count; ++i) {
        // Speech in the middle, silence around it, so trimming has work to do.
        const bool voiced = i > count / 4 && i < count - count / 4;
        if (voiced) {
            audio->deliver(pcm16_voice(said, chunk, rate, gain));
            said += chunk;
        } else {
            audio->deliver(pcm16_constant(chunk, 0));
        }
    }
}

void WindowFixture::stay_silent(int count) {
    for (int i = 0; i < count; ++i) audio->deliver(pcm16_constant(window->recorder->chunk, 0));
}

void WindowFixture::room_noise(int count) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> hiss(-30, 30);
    std::vector<qint16> samples(size_t(window->recorder->chunk));
    for (int i = 0; i < count; ++i) {
        for (qint16 &v : samples) v = qint16(hiss(rng));
        audio->deliver(pcm16(samples));
    }
}

void WindowFixture::record_and_stop() {
    window->recording_workflow->handle_record_click();
    speak();
    window->recording_workflow->handle_record_click();
}

bool WindowFixture::drive_to(const QString &state) {
    DictationWindow &w = *window;
    if (state == QLatin1String("Recording")) {
        w.recording_workflow->handle_record_click();
        return w.is_recording;
    }
    if (state == QLatin1String("Processing") || state == QLatin1String("Retry")) {
        record_and_stop();
        if (!w.is_processing) return false;
        if (state == QLatin1String("Processing")) return true;
        worker->release(QStringLiteral("error"), QStringLiteral("HTTP 503: The model is overloaded."));
        return QTest::qWaitFor([&w] { return w.retry_mode; }, 5000);
    }
    if (state == QLatin1String("No speech")) {
        w.recording_workflow->handle_record_click();
        stay_silent();
        w.recording_workflow->handle_record_click();
        return w.retry_mode && !w.is_processing;
    }
    return state == QLatin1String("Idle");
}

namespace {

const char *const CONTROL_NAMES[] = {"settings", "record", "waveform", "spinner", "support", "cancel"};

}  // namespace

QWidget *control_named(const DictationWindow &w, const QString &name) {
    if (name == QLatin1String("settings")) return w.settings_btn;
    if (name == QLatin1String("record")) return w.record_btn;
    if (name == QLatin1String("waveform")) return w.visualizer;
    if (name == QLatin1String("spinner")) return w.spinner_lbl;
    if (name == QLatin1String("support")) return w.coffee_btn;
    if (name == QLatin1String("cancel")) return w.cancel_retry_btn;
    return nullptr;
}

QStringList visible_controls(const DictationWindow &w) {
    QStringList names;
    for (const char *name : CONTROL_NAMES) {
        // Also while the window itself is hidden: what it shows when shown.
        if (control_named(w, QLatin1String(name))->isVisibleTo(&w)) names << QLatin1String(name);
    }
    return names;
}

QString state_name(const DictationWindow &w) {
    if (w.is_recording && !w.is_processing && !w.retry_mode) return QStringLiteral("Recording");
    if (!w.is_recording && w.is_processing && !w.retry_mode) return QStringLiteral("Processing");
    if (!w.is_recording && !w.is_processing && w.retry_mode) return QStringLiteral("Retry");
    if (!w.is_recording && !w.is_processing && !w.retry_mode) return QStringLiteral("Idle");
    return QStringLiteral("mixed");
}

QStringList controls_of_state(const QString &state) {
    if (state == QLatin1String("Idle")) return {"settings", "record", "support"};
    if (state == QLatin1String("Recording")) return {"settings", "waveform", "support"};
    if (state == QLatin1String("Processing")) return {"spinner"};
    if (state == QLatin1String("Retry")) return {"settings", "record", "cancel"};
    return {};
}

void answer_next_modal(std::shared_ptr<ModalRecord> record, std::function<void(QWidget *)> action, int timeout_ms) {
    auto *timer = new QTimer(qApp);
    timer->setObjectName(QStringLiteral("modal-watcher"));
    auto deadline = std::make_shared<QDeadlineTimer>(timeout_ms);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, record, action, deadline] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal) {
            if (deadline->hasExpired()) timer->deleteLater();
            return;
        }
        timer->stop();
        timer->deleteLater();
        record->title = modal->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            record->text = box->text();
        } else {
            QStringList labels;
            for (QLabel *label : modal->findChildren<QLabel *>()) labels << label->text();
            record->text = labels.join(QLatin1Char('\n'));
        }
        ++record->seen;
        action(modal);
    });
    timer->start(20);
}

void forget_modal_watchers() {
    for (QTimer *timer : qApp->findChildren<QTimer *>(QStringLiteral("modal-watcher"), Qt::FindDirectChildrenOnly)) {
        timer->stop();
        timer->deleteLater();
    }
}
