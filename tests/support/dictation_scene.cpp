#include "support/dictation_scene.h"

#include "app/platform/credential_store.h"
#include "support/virtmic.h"
#include "support/x11_tools.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTest>

#include <exception>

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

QString DictationScene::start() {
    if (!QDir().mkpath(_home)) return QStringLiteral("cannot create the program's HOME ") + _home;
    if (!server.start(_work_dir)) return QStringLiteral("the fake Gemini server did not start");

    // The key lives in the Secret Service, where the program looks for it.
    const auto stored =
        system_credential_store()->write(KEY_SERVICE, KEY_ACCOUNT, QStringLiteral("e2e-test-key-0123456789"));
    if (stored.status != CredentialStore::Status::Ok) {
        return QStringLiteral("cannot store the API key in the Secret Service: ") + stored.error;
    }
    _key_stored = true;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    target = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/text_target"),
                                              QStringList{_target_title, _target_file}, env);
    if (!target->start()) return QStringLiteral("the text target did not start");
    auto found_target = find_window(QStringLiteral("^") + _target_title + QStringLiteral("$"), 15000);
    if (!found_target) return QStringLiteral("the text target's window did not appear");
    target_window = *found_target;

    env.insert(QStringLiteral("HOME"), _home);
    env.insert(QStringLiteral("SONAVEL_GEMINI_BASE_URL"), server.base_url());
    sonavel =
        std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/sonavel"), QStringList{}, env);
    if (!sonavel->start()) return QStringLiteral("sonavel did not start");
    auto found_pill = find_window(QStringLiteral("^Sonavel$"), 15000, sonavel->pid());
    if (!found_pill) return QStringLiteral("sonavel's window did not appear:\n") + diagnostics();
    pill = *found_pill;
    return QString();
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

bool DictationScene::clear_target() {
    if (!focus_window(target_window.id)) return false;
    if (!xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("ctrl+a"),
                  QStringLiteral("BackSpace")})) {
        return false;
    }
    return QTest::qWaitFor([this] { return target_text().isEmpty(); }, 5000);
}

bool DictationScene::switch_to_target() {
    QTest::qWait(150);
    return click_at(target_window.geometry.center());
}

QPoint DictationScene::mic_centre() const { return pill.geometry.topLeft() + QPoint(80, 35); }

std::nullopt_t DictationScene::_fail(const QString &error) {
    _last_error = error;
    return std::nullopt;
}

template <typename Speak>
std::optional<DictationScene::Recording> DictationScene::_record(Speak speak, int recording_ms) {
    _last_error.clear();
    Recording recording;
    const int started_before = sonavel->count_output(QStringLiteral("DEBUG: Recording started"));
    if (!focus_window(target_window.id)) return _fail(QStringLiteral("cannot focus the text window"));
    recording.start_click_ms = now_ms();
    if (!click_at(mic_centre())) return _fail(QStringLiteral("the click on the microphone failed"));
    if (!sonavel->wait_for_output(QStringLiteral("DEBUG: Recording started"), 10000, started_before + 1)) {
        return _fail(QStringLiteral("the recording did not start"));
    }
    QTest::qWait(400);  // a breath of silence before speaking
    try {
        recording.speech_seconds = speak();
    } catch (const std::exception &e) {
        return _fail(QStringLiteral("no speech on the virtual microphone: ") + QString::fromUtf8(e.what()));
    }
    QTest::qWait(600);  // and after
    const qint64 wait_more = recording.start_click_ms + recording_ms - now_ms();
    if (wait_more > 0) QTest::qWait(int(wait_more));
    // The pointer is still over the microphone (now the waveform): click again.
    recording.stop_click_ms = now_ms();
    if (!click_at(mic_centre())) return _fail(QStringLiteral("the click that stops the recording failed"));
    // Clicking the pill gave it focus; the person goes back to the text window
    // while the transcription runs, and the paste lands there.
    if (!switch_to_target()) return _fail(QStringLiteral("cannot go back to the text window"));
    return recording;
}

std::optional<DictationScene::Recording> DictationScene::record(const QString &sentence, int recording_ms) {
    return _record([&sentence] { return speak_into_virtmic(sentence, true); }, recording_ms);
}

std::optional<DictationScene::Recording> DictationScene::record_samples(const QByteArray &samples, int recording_ms) {
    return _record([&samples] { return play_into_virtmic(samples, true); }, recording_ms);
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
