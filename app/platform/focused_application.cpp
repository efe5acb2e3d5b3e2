#include "app/platform/focused_application.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace {

void add_name(QStringList &names, const QJsonValue &value) {
    const QString name = value.toString();
    if (!name.isEmpty() && !names.contains(name)) names << name;
}

// Depth-first through tiled and floating children alike; the tree is a few
// hundred nodes at most.
// A focused workspace or output is not a view: only views carry an app_id
// or X11 window properties.
std::optional<QJsonObject> find_focused(const QJsonObject &node) {
    if (node.value(QStringLiteral("focused")).toBool() &&
        (node.contains(QStringLiteral("app_id")) || node.contains(QStringLiteral("window_properties")))) {
        return node;
    }
    for (const char *list : {"nodes", "floating_nodes"}) {
        for (const QJsonValue &child : node.value(QLatin1String(list)).toArray()) {
            if (auto found = find_focused(child.toObject())) return found;
        }
    }
    return std::nullopt;
}

}  // namespace

QStringList sway_focused_names(const QByteArray &tree_json) {
    const auto view = find_focused(QJsonDocument::fromJson(tree_json).object());
    QStringList names;
    if (!view) return names;
    add_name(names, view->value(QStringLiteral("app_id")));
    const QJsonObject x11 = view->value(QStringLiteral("window_properties")).toObject();
    add_name(names, x11.value(QStringLiteral("instance")));
    add_name(names, x11.value(QStringLiteral("class")));
    return names;
}

QStringList hyprland_window_names(const QByteArray &window_json) {
    const QJsonObject window = QJsonDocument::fromJson(window_json).object();
    QStringList names;
    add_name(names, window.value(QStringLiteral("class")));
    add_name(names, window.value(QStringLiteral("initialClass")));
    return names;
}

QByteArray i3_ipc_message(quint32 type, const QByteArray &payload) {
    QByteArray message("i3-ipc");
    const quint32 length = quint32(payload.size());
    message.append(reinterpret_cast<const char *>(&length), sizeof length);
    message.append(reinterpret_cast<const char *>(&type), sizeof type);
    return message + payload;
}
