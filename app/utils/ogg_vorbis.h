#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

// Ogg Vorbis for the compact upload: the take the request would carry as WAV,
// encoded with libvorbis at the same rate and channel count, about a twelfth of
// the bytes. The service reduces every audio input to 16 kbps anyway; what is
// asked of the encoder here stays above that.

class OggVorbisError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// libvorbis's VBR quality 0: nominally 24 kbps for one channel at 16 kHz
// (libvorbis reports the nominal rate of its set-up); speech recorded at 8 kHz
// and sent at 16 kHz comes out at about 17 kbps with the band limit below.
inline constexpr float COMPACT_VORBIS_QUALITY = 0.0f;

// The samples of a 16-bit PCM WAV (`wav_bytes`, any rate the encoder takes,
// one channel or more), encoded as one Ogg Vorbis stream of the same rate,
// channels and length. `band_hz`, when above zero and below half the rate, is
// the highest frequency the take really holds (half the rate it was recorded
// at before it was doubled to the upload rate): the encoder then spends no
// bits above it. Throws OggVorbisError saying why: not a WAV, not 16-bit PCM,
// or a format the encoder refuses.
QByteArray encode_ogg_vorbis(const QByteArray &wav_bytes, int band_hz = 0,
                             float quality = COMPACT_VORBIS_QUALITY);
