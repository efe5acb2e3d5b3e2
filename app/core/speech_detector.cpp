#include "app/core/speech_detector.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Frames of 10 ms: a syllable spans several, a click one or two.
constexpr int FRAMES_PER_SECOND = 100;
constexpr int LOWEST_RATE = 8000;
// Below 200 Hz lie mains hum, rumble and handling noise; a voice keeps its
// formants above it.
constexpr double HIGH_PASS_HZ = 200.0;
// The background is the level that a tenth of the sounding frames stay under:
// the pauses between words, or the noise the words stand on.
constexpr double BACKGROUND_QUANTILE = 0.10;
// A frame stands out when its energy is 6 dB (x 3.98) above the background.
// Steady noise and fans hardly ever get there, a hum only in the odd frame that
// catches its peaks; syllables rise 20 dB and more, and some still get there
// under noise as loud as the speech itself.
constexpr double RISE = 3.981;
// A syllable holds its level for 50 ms and more; a click or a keystroke fades sooner.
constexpr int MIN_RUN_FRAMES = 5;
// 100 ms in such runs: less than one short word.
constexpr int MIN_SPEECH_FRAMES = 10;
// Mean energy per sample, in squared sample units, under which a frame holds no
// sound: below one quantisation step there is nothing to hear, and a constant
// offset filtered away must not become a background of almost nothing.
constexpr double SILENT_ENERGY = 1.0;

// A second-order Butterworth high-pass (the audio-EQ cookbook's form).
class HighPass {
public:
    HighPass(double cutoff_hz, int rate) {
        const double w0 = 2.0 * std::acos(-1.0) * cutoff_hz / rate;
        const double alpha = std::sin(w0) / std::sqrt(2.0);
        const double c = std::cos(w0);
        const double a0 = 1.0 + alpha;
        _b0 = (1.0 + c) / 2.0 / a0;
        _b1 = -(1.0 + c) / a0;
        _a1 = -2.0 * c / a0;
        _a2 = (1.0 - alpha) / a0;
    }

    // The mean energy of the filtered samples.
    double energy(const qint16 *p, qsizetype n) {
        double sum = 0;
        for (qsizetype i = 0; i < n; ++i) {
            const double x = p[i];
            const double y = _b0 * (x + _x2) + _b1 * _x1 - _a1 * _y1 - _a2 * _y2;
            _x2 = _x1;
            _x1 = x;
            _y2 = _y1;
            _y1 = y;
            sum += y * y;
        }
        // The tail of a sound fading into digital silence would otherwise run
        // into denormal numbers, which are many times slower to compute with.
        if (std::abs(_y1) < 1e-9 && std::abs(_y2) < 1e-9) _y1 = _y2 = 0;
        return sum / double(n);
    }

private:
    double _b0 = 0, _b1 = 0, _a1 = 0, _a2 = 0;  // b2 equals b0
    double _x1 = 0, _x2 = 0, _y1 = 0, _y2 = 0;
};

}  // namespace

bool contains_speech(const qint16 *samples, qsizetype count, int sample_rate) {
    if (sample_rate < LOWEST_RATE) return true;
    if (!samples || count <= 0) return false;
    const qsizetype frame = sample_rate / FRAMES_PER_SECOND;
    const qsizetype frames = count / frame;  // a last part under 10 ms is left out
    if (frames < MIN_SPEECH_FRAMES) return false;

    std::vector<float> energy(static_cast<size_t>(frames));
    HighPass filter(HIGH_PASS_HZ, sample_rate);
    for (qsizetype k = 0; k < frames; ++k) energy[size_t(k)] = float(filter.energy(samples + k * frame, frame));

    std::vector<float> sounding;
    sounding.reserve(energy.size());
    for (float e : energy) {
        if (e >= SILENT_ENERGY) sounding.push_back(e);
    }
    if (qsizetype(sounding.size()) < MIN_SPEECH_FRAMES) return false;
    const auto at = sounding.begin() + qsizetype(BACKGROUND_QUANTILE * double(sounding.size() - 1));
    std::nth_element(sounding.begin(), at, sounding.end());
    const double threshold = double(*at) * RISE;

    int run = 0;
    int counted = 0;
    for (float e : energy) {
        if (e < threshold) {
            run = 0;
            continue;
        }
        ++run;
        // A run counts whole once it is long enough.
        if (run == MIN_RUN_FRAMES)
            counted += MIN_RUN_FRAMES;
        else if (run > MIN_RUN_FRAMES)
            ++counted;
        if (counted >= MIN_SPEECH_FRAMES) return true;
    }
    return false;
}
