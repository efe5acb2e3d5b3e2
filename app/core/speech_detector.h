#pragma once

#include <QtGlobal>

// Whether a recording of 16-bit mono samples holds speech, so that a take with
// nothing said in it is not sent to the model. Speech is sound in the voice band
// that comes and goes at the pace of syllables: at least 100 ms of it, in runs of
// 50 ms or more, rising 6 dB or more above the recording's own background. Hum,
// fans and room noise stay at their background; a click or a keystroke is over
// too soon. WebRTC's detector (Debian's libwebrtc-audio-processing-dev) did not
// do: measured, it called every frame of a 50 Hz hum voice at every
// aggressiveness, and every frame of normalised noise (the recorder brings every
// take to the same peak), while the voiced frames of a quiet take fell with its
// level.
//
// The answer does not depend on the level (only sound below one quantisation
// step counts as none), so the samples may be taken before or after
// normalisation. Doubt leans towards speech: a rate below 8000 Hz, which this
// rule was not made for, counts as speech. No samples, or too few to hold 100 ms
// of sound, are not speech.
bool contains_speech(const qint16 *samples, qsizetype count, int sample_rate);
