#pragma once

#include <QLabel>

// What a screen reader needs beyond Qt's own widget descriptions: the status
// bubble as a live status whose announcements it hears, and the pill's
// click-only areas (the waveform that stops a recording, the spinner that
// offers to cancel) as buttons it can name and press. Qt consults the factory
// for every accessible object it builds; installing it twice is harmless.
void install_accessible_factory();

// The spinner shown while the model works. A class of its own so that the
// accessibility factory knows it: to a screen reader it is the button that
// offers to cancel the transcription.
class SpinnerLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
};
