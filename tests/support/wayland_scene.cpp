#include "support/wayland_scene.h"

#include "app/platform/credential_store.h"
#include "support/virtmic.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTest>
#include "test_paths.h"

namespace {

const QString PILL = QStringLiteral("^Sonavel$");
const QString KEY_SERVICE = QStringLiteral("Sonavel");
const QString KEY_ACCOUNT = QStringLiteral("api_key");

}  // namespace

WaylandDesktopScene::~WaylandDesktopScene() { _stop_programs(); }

QString WaylandDesktopScene::_start_programs(const QString &title, const std::function<bool()> &has_focus) {
    target_title = title;
    const QProcessEnvironment session = session_environment();
    _x_display = std::make_unique<EnvOverride>("DISPLAY", session.value(QStringLiteral("DISPLAY")).toUtf8());
    if (session.contains(QStringLiteral("XAUTHORITY"))) {
        _x_authority = std::make_unique<EnvOverride>("XAUTHORITY", session.value(QStringLiteral("XAUTHORITY")).toUtf8());
    }
    if (!server.start(_work_dir)) return QStringLiteral("the fake Gemini server did not start");
    const auto stored = system_credential_store()->write(KEY_SERVICE, KEY_ACCOUNT, QStringLiteral("wayland-test-key"));
    if (stored.status != CredentialStore::Status::Ok) return QStringLiteral("cannot store the key: ") + stored.error;
    _key_stored = true;

    QProcessEnvironment env = session;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    target = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/text_target"),
                                              QStringList{title, QDir(_work_dir).filePath(QStringLiteral("target.txt"))},
                                              env);
    if (!target->start()) return QStringLiteral("the text target did not start");
    if (!QTest::qWaitFor(has_focus, 15000)) {
        return QStringLiteral("the text window never got the keyboard:\n") + desktop_log();
    }
    return target_has_the_keyboard(QStringLiteral("w")) && clear_target()
               ? QString()
               : QStringLiteral("keys do not reach the text window:\n") + desktop_log();
}

void WaylandDesktopScene::_stop_programs() {
    if (sonavel) sonavel->terminate();
    if (target) target->terminate();
    if (_key_stored) {
        system_credential_store()->remove(KEY_SERVICE, KEY_ACCOUNT);
        _key_stored = false;
    }
}

WaylandScene::~WaylandScene() { stop(); }

QString WaylandScene::start(const QString &title) {
    if (const QString error = sway.start(_work_dir); !error.isEmpty()) return error;
    return _start_programs(title, [this, title] { return focused() == title; });
}

void WaylandScene::stop() {
    _stop_programs();
    sway.stop();
}

QProcessEnvironment WaylandDesktopScene::program_environment() const {
    QProcessEnvironment env = session_environment();
    env.insert(QStringLiteral("HOME"), QDir(_work_dir).filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("SONAVEL_GEMINI_BASE_URL"), server.base_url());
    return env;
}

QString WaylandDesktopScene::start_program(const QJsonObject &config) {
    if (sonavel) sonavel->terminate();
    const QString config_dir = QDir(_work_dir).filePath(QStringLiteral("home/.sonavel"));
    QDir().mkpath(config_dir);
    QFile file(QDir(config_dir).filePath(QStringLiteral("config.json")));
    file.remove();
    if (!config.isEmpty() && (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson()) < 0)) {
        return QStringLiteral("cannot write config.json");
    }
    file.close();
    if (!window_gone(PILL, 10000)) return QStringLiteral("the last pill did not go");
    sonavel = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/sonavel"), QStringList{},
                                               program_environment());
    if (!sonavel->start()) return QStringLiteral("sonavel did not start");
    const auto found = find_window(PILL, 15000, sonavel->pid());
    if (!found) return QStringLiteral("no pill appeared:\n") + diagnostics();
    pill = *found;
    return {};
}

int WaylandDesktopScene::command(const QString &option) {
    QProcess process;
    process.setProcessEnvironment(program_environment());
    process.start(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/sonavel"), {option});
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitCode();
}

bool WaylandScene::click(const QPoint &at) const {
    return sway.input({QStringLiteral("click"), QString::number(at.x()), QString::number(at.y())});
}

QString WaylandDesktopScene::target_text() const {
    QFile file(QDir(_work_dir).filePath(QStringLiteral("target.txt")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString WaylandScene::focused() const { return sway.focused_window_title().value_or(QStringLiteral("(nobody)")); }

bool WaylandDesktopScene::target_has_the_keyboard(const QString &letter) const {
    const QString before = target_text();
    return input({QStringLiteral("type"), letter}) &&
           QTest::qWaitFor([&] { return target_text() == before + letter; }, 5000);
}

bool WaylandDesktopScene::clear_target() const {
    return input({QStringLiteral("keys"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")}) &&
           QTest::qWaitFor([&] { return target_text().isEmpty(); }, 5000);
}

QString WaylandDesktopScene::dictate(const QString &start_option, const QString &sentence, const QString &stop_option) {
    const QString started = QStringLiteral("DEBUG: Recording started");
    const int before = sonavel->count_output(started);
    if (command(start_option) != 0) return start_option + QStringLiteral(" was not taken");
    if (!sonavel->wait_for_output(started, 10000, before + 1)) return QStringLiteral("no recording:\n") + diagnostics();
    QTest::qWait(300);  // a breath before speaking
    try {
        speak_into_virtmic(sentence, true);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    QTest::qWait(500);
    return command(stop_option) == 0 ? QString() : stop_option + QStringLiteral(" was not taken");
}

QString WaylandDesktopScene::diagnostics() const { return sonavel ? sonavel->debug_lines() : QString(); }

int WaylandDesktopScene::deliveries() const {
    if (!sonavel) return 0;
    int count = 0;
    for (const QString &line : {QStringLiteral("DEBUG: Paste operation performed"), QStringLiteral("DEBUG: Error during paste"),
                                QStringLiteral("DEBUG: No paste")}) {
        count += sonavel->count_output(line);
    }
    return count;
}

QString WaylandDesktopScene::dictate_until_delivered(const QString &start_option, const QString &sentence,
                                                     const QString &stop_option, int timeout_ms) {
    const int before = deliveries();
    if (const QString error = dictate(start_option, sentence, stop_option); !error.isEmpty()) return error;
    return QTest::qWaitFor([&] { return deliveries() > before; }, timeout_ms)
               ? QString()
               : QStringLiteral("nothing delivered:\n") + diagnostics();
}
