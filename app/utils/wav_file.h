#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

// Canonical PCM WAV files: the 44-byte header the recorder writes, and a reader
// that walks the RIFF chunks and refuses anything it would have to guess at.

class WavError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The format of a WAV file and where its samples lie within the file's bytes.
struct WavLayout {
    int channels = 0;
    int sample_width = 0;  // bytes per sample
    int frame_rate = 0;
    qint64 frame_count = 0;
    qsizetype data_offset = 0;
    qsizetype data_size = 0;  // frame_count * channels * sample_width bytes
};

struct WavData {
    int channels = 0;
    int sample_width = 0;  // bytes per sample
    int frame_rate = 0;
    qint64 frame_count = 0;
    QByteArray frames;  // the sample data, frame_count * channels * sample_width bytes
};

// Parses WAV bytes. Throws WavError with a message that says what is wrong:
// not RIFF/WAVE, a chunk running past the end, no "fmt " or "data" chunk, a
// format other than PCM, zero channels, a zero rate or sample width, or data
// whose length is not a whole number of frames. The layout leaves the samples
// where they are, which matters for recordings of tens of megabytes.
WavLayout read_wav_layout(const QByteArray &bytes);
WavData read_wav(const QByteArray &bytes);
// The whole file; throws WavError when it cannot be read.
QByteArray read_wav_bytes(const QString &path);
WavData read_wav_file(const QString &path);

// The 44-byte header for `data_bytes` bytes of PCM samples.
QByteArray wav_header(int channels, int frame_rate, int sample_width, quint32 data_bytes);
QByteArray encode_wav(int channels, int frame_rate, int sample_width, const QByteArray &data);
// Writes header and data, replacing the file. Throws WavError when it cannot.
void write_wav_file(const QString &path, int channels, int frame_rate, int sample_width, const QByteArray &data);
