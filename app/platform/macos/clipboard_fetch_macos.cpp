// The system hands the clipboard's contents to the pasting program without
// asking us, so the moment of the fetch is not seen here.

#include "app/platform/clipboard_fetch.h"

std::unique_ptr<ClipboardFetchWatch> system_clipboard_fetch_watch() { return std::make_unique<BlindClipboardFetchWatch>(); }
