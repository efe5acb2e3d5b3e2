#include "support/shell_words.h"

#include <glib.h>

QStringList shell_words(const QString &command) {
    gchar **argv = nullptr;
    GError *error = nullptr;
    if (!g_shell_parse_argv(command.toUtf8().constData(), nullptr, &argv, &error)) {
        const QString message = QString::fromUtf8(error->message);
        g_error_free(error);
        return {QStringLiteral("(unparsable: %1)").arg(message)};
    }
    QStringList words;
    for (gchar **word = argv; *word; ++word) words << QString::fromUtf8(*word);
    g_strfreev(argv);
    return words;
}
