// The desktop's answers about the focused window, read without a desktop:
// sway's layout tree (a Wayland view, an XWayland view, a floating one, a
// focused workspace that is no view) and Hyprland's active window.

#include "app/platform/focused_application.h"

#include <QtTest>

class TestFocusedApplicationReplies : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sway_tree_data() {
        QTest::addColumn<QByteArray>("tree");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("a Wayland view deep in the tree")
            << QByteArray(R"({"type": "root", "focused": false, "nodes": [{"type": "output", "nodes": [)"
                          R"({"type": "workspace", "nodes": [{"type": "con", "focused": false, "app_id": "org.gnome.Terminal"},)"
                          R"( {"type": "con", "focused": true, "app_id": "foot", "name": "sh"}]}]}]})")
            << QStringList{"foot"};
        QTest::newRow("an XWayland view: instance and class")
            << QByteArray(R"({"nodes": [{"nodes": [{"focused": true, "app_id": null,)"
                          R"( "window_properties": {"class": "URxvt", "instance": "urxvt", "title": "x"}}]}]})")
            << QStringList{"urxvt", "URxvt"};
        QTest::newRow("a floating view") << QByteArray(R"({"nodes": [{"nodes": [], "floating_nodes": [)"
                                                       R"({"focused": true, "app_id": "kitty"}]}]})")
                                         << QStringList{"kitty"};
        QTest::newRow("an empty workspace has the focus")
            << QByteArray(R"({"nodes": [{"type": "workspace", "focused": true, "nodes": []}]})") << QStringList{};
        QTest::newRow("not JSON") << QByteArray("i3-ipc\x01") << QStringList{};
    }
    void sway_tree() {
        QFETCH(QByteArray, tree);
        QFETCH(QStringList, names);
        QCOMPARE(sway_focused_names(tree), names);
    }

    void hyprland_window_data() {
        QTest::addColumn<QByteArray>("window");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("class and initial class")
            << QByteArray(R"({"address": "0x1", "class": "kitty", "initialClass": "kitty-dropdown", "title": "t"})")
            << QStringList{"kitty", "kitty-dropdown"};
        QTest::newRow("the same twice counts once")
            << QByteArray(R"({"class": "Alacritty", "initialClass": "Alacritty"})") << QStringList{"Alacritty"};
        QTest::newRow("no window has the focus") << QByteArray("Invalid") << QStringList{};
    }
    void hyprland_window() {
        QFETCH(QByteArray, window);
        QFETCH(QStringList, names);
        QCOMPARE(hyprland_window_names(window), names);
    }
};

QTEST_GUILESS_MAIN(TestFocusedApplicationReplies)
#include "test_focused_application_replies.moc"
