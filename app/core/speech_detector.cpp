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

// A frame's energy is taken from every (rate / 4000)-th sample: a fair estimate
// of it for half the work at 8000 Hz and an eighth at 32000 Hz. What lies above
// 2000 Hz folds down into the band rather than being lost, so fricatives and
// whispers still count.
constexpr int ENERGY_RATE = 4000;
// The filter's feedback makes each output wait for the one before, so the
// recording is cut into this many stretches that are filtered side by side, in
// single precision, which the processor does several at a time.
constexpr int LANES = 8;

// The mean energy of each 10 ms frame after a second-order Butterworth
// high-pass (the audio-EQ cookbook's form). Every stretch but the first is
// started one frame early and that frame thrown away: by then the filter has
// forgotten its start, which is 70 dB down after 10 ms.
std::vector<float> band_energies(const qint16 *samples, qsizetype frames, qsizetype frame, int rate) {
    const int step = std::max(1, rate / ENERGY_RATE);
    const qsizetype taken = (frame + step - 1) / step;  // samples taken from each frame
    const double w0 = 2.0 * std::acos(-1.0) * HIGH_PASS_HZ * step / rate;
    const double alpha = std::sin(w0) / std::sqrt(2.0);
    const double c = std::cos(w0);
    const double a0 = 1.0 + alpha;
    const float b0 = float((1.0 + c) / 2.0 / a0);  // b2 equals b0
    const float b1 = float(-(1.0 + c) / a0);
    const float a1 = float(-2.0 * c / a0);
    const float a2 = float((1.0 - alpha) / a0);

    std::vector<float> energy(static_cast<size_t>(frames));
    const qsizetype per_lane = (frames + LANES - 1) / LANES;
    // One step's frames, interleaved lane by lane, so the lanes' samples lie side by side.
    std::vector<float> block(static_cast<size_t>(taken * LANES));
    float x1[LANES] = {}, x2[LANES] = {}, y1[LANES] = {}, y2[LANES] = {};
    for (qsizetype at = -1; at < per_lane; ++at) {
        for (int l = 0; l < LANES; ++l) {
            const qsizetype k = l * per_lane + at;
            const bool real = k >= 0 && k < frames;  // else the lane is fed silence
            for (qsizetype i = 0; i < taken; ++i) {
                block[size_t(i * LANES + l)] = real ? float(samples[k * frame + i * step]) : 0.0f;
            }
        }
        float sum[LANES] = {};
        for (qsizetype i = 0; i < taken; ++i) {
            const float *x = block.data() + i * LANES;
            for (int l = 0; l < LANES; ++l) {
                const float y = b0 * (x[l] + x2[l]) + b1 * x1[l] - a1 * y1[l] - a2 * y2[l];
                x2[l] = x1[l];
                x1[l] = x[l];
                y2[l] = y1[l];
                y1[l] = y;
                sum[l] += y * y;
            }
        }
        for (int l = 0; l < LANES; ++l) {
            // The tail of a sound fading into digital silence would otherwise run
            // into denormal numbers, which are many times slower to compute with.
            if (std::abs(y1[l]) < 1e-9f && std::abs(y2[l]) < 1e-9f) y1[l] = y2[l] = 0;
            const qsizetype k = l * per_lane + at;
            if (at >= 0 && k < frames) energy[size_t(k)] = sum[l] / float(taken);
        }
    }
    return energy;
}

}  // namespace

bool contains_speech(const qint16 *samples, qsizetype count, int sample_rate) {
    if (sample_rate < LOWEST_RATE) return true;
    if (!samples || count <= 0) return false;
    const qsizetype frame = sample_rate / FRAMES_PER_SECOND;
    const qsizetype frames = count / frame;  // a last part under 10 ms is left out
    if (frames < MIN_SPEECH_FRAMES) return false;

    const std::vector<float> energy = band_energies(samples, frames, frame, sample_rate);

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
        if (run == MIN_RUN_FRAMES) {
            counted += MIN_RUN_FRAMES;
        } else if (run > MIN_RUN_FRAMES) {
            ++counted;
        }
        if (counted >= MIN_SPEECH_FRAMES) return true;
    }
    return false;
}
