#include "support/dictation_scene.h"

#include "app/platform/credential_store.h"
#include "support/virtmic.h"
#include "support/x11_tools.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTest>

#include <exception>
#include "test_paths.h"

namespace {

const QString KEY_SERVICE = QStringLiteral("Sonavel");
const QString KEY_ACCOUNT = QStringLiteral("api_key");

QString read_text(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

qint64 now_ms() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

QJsonObject fake_text_answer(const QString &text) {
    return {{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("text"), text}};
}

QJsonObject fake_answer_of_kind(const QString &kind) { return {{QStringLiteral("kind"), kind}}; }

DictationScene::DictationScene(const QString &work_dir, const QString &target_title)
    : _work_dir(work_dir),
      _target_title(target_title),
      _home(QDir(work_dir).filePath(QStringLiteral("home"))),
      _target_file(QDir(work_dir).filePath(QStringLiteral("target.txt"))) {}

DictationScene::~DictationScene() { stop(); }

QString DictationScene::start(const QJsonObject &config) {
    if (!QDir().mkpath(_home)) return QStringLiteral("cannot create the program's HOME ") + _home;
    if (!focus.ok()) return QStringLiteral("no window manager publishes the active window; is openbox running?");
    if (!server.start(_work_dir)) return QStringLiteral("the fake Gemini server did not start");

    // The key lives in the Secret Service, where the program looks for it.
    const auto stored =
        system_credential_store()->write(KEY_SERVICE, KEY_ACCOUNT, QStringLiteral("e2e-test-key-0123456789"));
    if (stored.status != CredentialStore::Status::Ok) {
        return QStringLiteral("cannot store the API key in the Secret Service: ") + stored.error;
    }
    _key_stored = true;

    target = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/text_target"),
                                              QStringList{_target_title, _target_file},
                                              QProcessEnvironment::systemEnvironment());
    if (!target->start()) return QStringLiteral("the text target did not start");
    auto found_target = find_window(QStringLiteral("^") + _target_title + QStringLiteral("$"), 15000);
    if (!found_target) return QStringLiteral("the text target's window did not appear");
    target_window = *found_target;
    return _start_program(config);
}

QString DictationScene::restart_program(const QJsonObject &config) {
    if (sonavel) sonavel->terminate();
    // The next window titled "Sonavel" must be the new program's.
    if (!window_gone(QStringLiteral("^Sonavel$"), 10000)) return QStringLiteral("the program's window did not go");
    return _start_program(config);
}

QString DictationScene::_start_program(const QJsonObject &config) {
    const QString config_dir = QDir(_home).filePath(QStringLiteral(".sonavel"));
    const QString config_file = QDir(config_dir).filePath(QStringLiteral("config.json"));
    QFile::remove(config_file);
    if (!config.isEmpty()) {
        QFile file(config_file);
        if (!QDir().mkpath(config_dir) || !file.open(QIODevice::WriteOnly) ||
            file.write(QJsonDocument(config).toJson(QJsonDocument::Compact)) < 0) {
            return QStringLiteral("cannot write ") + config_file;
        }
    }
    sonavel = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/sonavel"), QStringList{},
                                               _program_environment());
    if (!sonavel->start()) return QStringLiteral("sonavel did not start");
    // The pill by its size too: a tray icon of the program is titled alike.
    auto found_pill = find_window(QStringLiteral("^Sonavel$"), 15000, sonavel->pid(), QSize(160, 70));
    if (!found_pill) return QStringLiteral("sonavel's window did not appear:\n") + diagnostics();
    pill = *found_pill;
    return QString();
}

QProcessEnvironment DictationScene::_program_environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), _home);
    env.insert(QStringLiteral("SONAVEL_GEMINI_BASE_URL"), server.base_url());
    for (auto it = program_environment.cbegin(); it != program_environment.cend(); ++it) env.insert(it.key(), it.value());
    return env;
}

std::unique_ptr<QProcess> DictationScene::start_program_command(const QStringList &arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(_program_environment());
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/sonavel"), arguments);
    return process;
}

int DictationScene::run_program_command(const QStringList &arguments, QString *printed) {
    const std::unique_ptr<QProcess> started = start_program_command(arguments);
    QProcess &process = *started;
    // The running program answers while this one waits: keep reading its output.
    const bool ended = process.waitForStarted(10000) &&
                       QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    if (printed) *printed = QString::fromUtf8(process.readAll());
    if (!ended || process.exitStatus() != QProcess::NormalExit) return -1;
    return process.exitCode();
}

void DictationScene::stop() {
    if (sonavel) sonavel->terminate();
    if (target) target->terminate();
    if (_key_stored) {
        system_credential_store()->remove(KEY_SERVICE, KEY_ACCOUNT);
        _key_stored = false;
    }
}

QString DictationScene::audios_dir() const { return QDir(_home).filePath(QStringLiteral(".sonavel/audios")); }

QStringList DictationScene::recordings() const {
    return QDir(audios_dir()).entryList({QStringLiteral("*.wav")}, QDir::Files);
}

QStringList DictationScene::audios_dir_entries() const {
    return QDir(audios_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QString DictationScene::target_text() const { return read_text(_target_file); }

qint64 DictationScene::target_changed_ms() const {
    bool ok = false;
    const qint64 ms = read_text(_target_file + QStringLiteral(".time")).toLongLong(&ok);
    return ok ? ms : -1;
}

bool DictationScene::focus_target() {
    if (focus.active() == target_window.id) return true;
    return click_at(target_window.geometry.center()) && focus.wait_for(target_window.id, 5000);
}

bool DictationScene::clear_target() {
    if (!focus_target()) return false;
    if (!xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("ctrl+a"),
                  QStringLiteral("BackSpace")})) {
        return false;
    }
    return QTest::qWaitFor([this] { return target_text().isEmpty(); }, 5000);
}

QPoint DictationScene::mic_centre() const { return pill.geometry.topLeft() + QPoint(80, 35); }

// The gear: the pill's first control, 26 pixels wide after a 12-pixel margin.
QPoint DictationScene::gear_centre() const { return pill.geometry.topLeft() + QPoint(12 + 13, 35); }

// The retry "Cancel" stands where the support button stands: at the pill's
// right end, inside its 12 px margin, 26 px wide.
QPoint DictationScene::retry_cancel_centre() const { return pill.geometry.topLeft() + QPoint(160 - 12 - 13, 35); }

std::nullopt_t DictationScene::_fail(const QString &error) {
    _last_error = error;
    return std::nullopt;
}

QString DictationScene::_trigger(Trigger trigger, bool start) {
    switch (trigger) {
        case Trigger::Click:
            // The pointer stands over the microphone, or the waveform in its place.
            return click_at(mic_centre()) ? QString() : QStringLiteral("the click on the microphone failed");
        case Trigger::ShortcutPress:
            return run_xdotool({QStringLiteral("key"), dictation_keys});
        case Trigger::ShortcutHold:
            return run_xdotool({start ? QStringLiteral("keydown") : QStringLiteral("keyup"), dictation_keys});
        case Trigger::Command:
        case Trigger::CommandHold: {
            const QString option = trigger == Trigger::Command ? QStringLiteral("--toggle")
                                   : start                     ? QStringLiteral("--start")
                                                               : QStringLiteral("--stop");
            QString printed;
            const int status = run_program_command({option}, &printed);
            return status == 0 ? QString() : QStringLiteral("sonavel %1 ended with %2: %3").arg(option).arg(status).arg(printed);
        }
    }
    return QStringLiteral("unknown trigger");
}

template <typename Speak>
std::optional<DictationScene::Recording> DictationScene::_record(Speak speak, Trigger trigger, int recording_ms) {
    _last_error.clear();
    Recording recording;
    const QString started = QStringLiteral("DEBUG: Recording started");
    const int started_before = sonavel->count_output(started);
    if (!focus_target()) return _fail(QStringLiteral("cannot click into the text window"));
    recording.start_ms = now_ms();
    if (const QString error = _trigger(trigger, true); !error.isEmpty()) return _fail(error);
    if (!sonavel->wait_for_output(started, 10000, started_before + 1)) {
        return _fail(QStringLiteral("the recording did not start"));
    }
    recording.started_seen_ms = now_ms();
    QTest::qWait(400);  // a breath of silence before speaking
    try {
        recording.speech_seconds = speak();
    } catch (const std::exception &e) {
        return _fail(QStringLiteral("no speech on the virtual microphone: ") + QString::fromUtf8(e.what()));
    }
    QTest::qWait(600);  // and after
    const qint64 wait_more = recording.start_ms + recording_ms - now_ms();
    if (wait_more > 0) QTest::qWait(int(wait_more));
    recording.stop_ms = now_ms();
    if (const QString error = _trigger(trigger, false); !error.isEmpty()) return _fail(error);
    return recording;
}

std::optional<DictationScene::Recording> DictationScene::record(const QString &sentence, Trigger trigger,
                                                                int recording_ms) {
    return _record([&sentence] { return speak_into_virtmic(sentence, true); }, trigger, recording_ms);
}

std::optional<DictationScene::Recording> DictationScene::record_samples(const QByteArray &samples, Trigger trigger,
                                                                        int recording_ms, const QString &queue) {
    return _record([&samples, &queue] { return play_into_virtmic(samples, true, queue); }, trigger, recording_ms);
}

QString DictationScene::active_windows_since(size_t mark, bool skip_nobody) {
    QStringList names;
    for (const QString &id : focus.since(mark)) {
        if (id.isEmpty() && skip_nobody) continue;
        names << (id.isEmpty()                  ? QStringLiteral("nobody")
                  : id == target_window.id ? QStringLiteral("the text window")
                  : id == pill.id          ? QStringLiteral("the pill")
                                           : QStringLiteral("window ") + id);
    }
    return names.join(QStringLiteral(", "));
}

QString DictationScene::diagnostics(int last_lines) {
    if (!sonavel) return QString();
    QStringList lines;
    for (const QString &line : sonavel->output().split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("DEBUG")) || line.startsWith(QLatin1String("Warning")) ||
            line.contains(QLatin1String(" - INFO - ")) || line.contains(QLatin1String(" - ERROR - ")) ||
            line.contains(QLatin1String(" - WARNING - "))) {
            lines << line;
        }
    }
    return lines.mid(qMax(0, lines.size() - last_lines)).join(QLatin1Char('\n'));
}
