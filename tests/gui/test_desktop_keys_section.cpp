// The settings panel's row for GNOME's keyboard shortcuts, on GSettings'
// keyfile backend in a private folder with the installed schemas: the button
// adds and removes our entries, a key GNOME uses is told in a box and changes
// nothing, and Apply's keys are followed only where our entries are.
#include "app/components/desktop_keys_section.h"
#include "app/platform/desktop_keybindings.h"
#include "app/platform/linux/core/gnome_keybindings_core.h"
#include "app/platform/linux/gnome_keybindings_gsettings.h"
#include "support/keyfile_gsettings.h"
#include "support/message_boxes.h"

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

std::string dictation_binding() {
    return gnome_custom_keybinding(gnome_entry_path("sonavel-dictation")).binding;
}

}  // namespace

class TestDesktopKeysSection : public QObject {
    Q_OBJECT

    std::unique_ptr<KeyfileGSettings> config;
    DesktopKeysSection::Keys keys;

    std::unique_ptr<DesktopKeysSection> section() {
        return std::make_unique<DesktopKeysSection>([this] { return keys; });
    }

private Q_SLOTS:
    void initTestCase() {
        config = std::make_unique<KeyfileGSettings>();
        QVERIFY(config->ok());
        QVERIFY2(gnome_keybindings_schemas_installed(), "gnome-settings-daemon's schemas are missing");
    }

    void init() { QCOMPARE(remove_desktop_keybindings(), QString()); }

    // One button: "Add" while ours are not there, "Remove" while they are,
    // its accessible name following its text.
    void the_button_adds_and_removes() {
        keys = {QStringLiteral("alt+x"), QStringLiteral("ctrl+shift+d")};
        const auto row = section();
        QPushButton *button = row->button();
        QCOMPARE(button->text(), DesktopKeysSection::ADD_TEXT);
        button->click();
        QVERIFY(desktop_keybindings_present());
        QCOMPARE(dictation_binding(), std::string("<Primary><Shift>d"));
        QCOMPARE(button->text(), DesktopKeysSection::REMOVE_TEXT);
        QCOMPARE(button->accessibleName(), DesktopKeysSection::REMOVE_TEXT);
        // A row made later (the panel opened again) knows they are there.
        QCOMPARE(section()->button()->text(), DesktopKeysSection::REMOVE_TEXT);
        button->click();
        QVERIFY(!desktop_keybindings_present());
        QCOMPARE(button->text(), DesktopKeysSection::ADD_TEXT);
    }

    void a_key_gnome_uses_is_told_and_nothing_changes() {
        keys = {QStringLiteral("alt+x"), QStringLiteral("alt+tab")};
        const auto row = section();
        MessageBoxRecorder boxes;
        row->button()->click();
        QTRY_COMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes.front().title, QStringLiteral("GNOME Keyboard Shortcuts"));
        QVERIFY2(boxes.boxes.front().text.contains(QLatin1String("Switch applications")),
                 qPrintable(boxes.boxes.front().text));
        QVERIFY(!desktop_keybindings_present());
        QCOMPARE(row->button()->text(), DesktopKeysSection::ADD_TEXT);
    }

    // Apply's keys reach GNOME only where the user has added ours; a refused
    // key leaves the entries as they were and says why.
    void apply_is_followed_only_where_ours_are() {
        const auto row = section();
        QCOMPARE(row->follow({QStringLiteral("alt+x"), QStringLiteral("meta+d")}), QString());
        QVERIFY(!desktop_keybindings_present());

        keys = {QStringLiteral("alt+x"), QStringLiteral("ctrl+shift+d")};
        row->button()->click();
        QVERIFY(desktop_keybindings_present());
        QCOMPARE(row->follow({QStringLiteral("alt+x"), QStringLiteral("meta+d")}), QString());
        QCOMPARE(dictation_binding(), std::string("<Super>d"));
        const QString refused = row->follow({QStringLiteral("alt+x"), QStringLiteral("alt+tab")});
        QVERIFY2(refused.contains(QLatin1String("Switch applications")), qPrintable(refused));
        QCOMPARE(dictation_binding(), std::string("<Super>d"));
        QCOMPARE(row->button()->text(), DesktopKeysSection::REMOVE_TEXT);
    }
};

QTEST_MAIN(TestDesktopKeysSection)
#include "test_desktop_keys_section.moc"
