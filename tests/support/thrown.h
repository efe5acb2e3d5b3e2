#pragma once

#include <QString>

#include <optional>

// The message of the E that `call` throws, or no value when it returns. Any
// other exception goes on to QtTest, which fails the test with it.
template <class E, class Call>
std::optional<QString> thrown_message(Call &&call) {
    try {
        call();
    } catch (const E &e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}
