#pragma once

#include <QString>

#include <functional>

// A dictated transcript of `length` UTF-16 units for the typing tests:
// sentences with characters a keymap lacks (accents, sharp s, euro, an emoji,
// CJK) and those it gives only with Shift, tabs and line breaks, cut at a
// whole character and ending with a line break (so a terminal hands its last
// line on too).
QString typing_transcript(int length);

// "" when `got` is `expected`, else where and how they first differ.
QString first_difference(const QString &got, const QString &expected);

// Waits until `read` gives at least `size` units, or gives nothing new for
// `quiet_ms`: a slow receiver may still be taking keys in when the typing
// returns, and one that lost keys never reaches the size.
QString wait_for_text(const std::function<QString()> &read, qsizetype size, int quiet_ms = 5000);
