#pragma once

// For a test program that starts other programs (pactl, wl-paste) through
// QProcess while other threads run. ThreadSanitizer kills the child of such a
// fork, and with it the test, when the child starts a thread before it
// executes its program; the child here only executes its program. Read by
// ThreadSanitizer at start-up, before TSAN_OPTIONS; include it in the test's
// one source file. Without ThreadSanitizer nothing calls it.
extern "C" const char *__tsan_default_options() { return "die_after_fork=0"; }
