#include "app/utils/ogg_vorbis.h"

#include "app/utils/wav_file.h"

#include <QtEndian>

#include <vorbis/vorbisenc.h>

#include <string>

namespace {

// Frames handed to the encoder at a time: small enough to stay in cache.
constexpr qint64 FRAMES_PER_WRITE = 1024;
// A fixed stream serial number keeps the output of one take the same from run
// to run; the file holds a single logical stream, so no other serial can clash.
constexpr int STREAM_SERIAL = 0x536f6e61;

// libvorbis and libogg state, cleared in the reverse order of its making
// whatever way the encoding ends.
struct Encoder {
    vorbis_info info;
    vorbis_comment comment;
    vorbis_dsp_state dsp;
    vorbis_block block;
    ogg_stream_state stream;
    bool dsp_ready = false;
    bool block_ready = false;
    bool stream_ready = false;

    Encoder() {
        vorbis_info_init(&info);
        vorbis_comment_init(&comment);
    }
    ~Encoder() {
        if (stream_ready) ogg_stream_clear(&stream);
        if (block_ready) vorbis_block_clear(&block);
        if (dsp_ready) vorbis_dsp_clear(&dsp);
        vorbis_comment_clear(&comment);
        vorbis_info_clear(&info);
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;
};

[[noreturn]] void refuse(const std::string &why) { throw OggVorbisError(why); }

void append_page(QByteArray &out, const ogg_page &page) {
    out.append(reinterpret_cast<const char *>(page.header), page.header_len);
    out.append(reinterpret_cast<const char *>(page.body), page.body_len);
}

// Hands every packet the encoder has ready to the stream, and every full page
// of the stream to `out`.
void drain(Encoder &e, QByteArray &out) {
    ogg_packet packet;
    ogg_page page;
    while (vorbis_analysis_blockout(&e.dsp, &e.block) == 1) {
        if (vorbis_analysis(&e.block, nullptr) != 0) refuse("the Vorbis encoder failed on a block");
        vorbis_bitrate_addblock(&e.block);
        while (vorbis_bitrate_flushpacket(&e.dsp, &packet) == 1) {
            ogg_stream_packetin(&e.stream, &packet);
            while (ogg_stream_pageout(&e.stream, &page) != 0) append_page(out, page);
        }
    }
}

}  // namespace

QByteArray encode_ogg_vorbis(const QByteArray &wav_bytes, int band_hz, float quality) {
    WavLayout wav;
    try {
        wav = read_wav_layout(wav_bytes);
    } catch (const WavError &e) {
        refuse(e.what());  // the reader says what is wrong
    }
    if (wav.sample_width != 2) refuse("only 16-bit samples are encoded, not " + std::to_string(wav.sample_width * 8) + "-bit");

    Encoder e;
    if (vorbis_encode_setup_vbr(&e.info, wav.channels, wav.frame_rate, quality) != 0) {
        refuse("the Vorbis encoder does not take " + std::to_string(wav.channels) + " channel(s) at " +
               std::to_string(wav.frame_rate) + " Hz");
    }
    if (band_hz > 0 && 2 * qint64(band_hz) < wav.frame_rate) {
        double lowpass_khz = band_hz / 1000.0;
        vorbis_encode_ctl(&e.info, OV_ECTL_LOWPASS_SET, &lowpass_khz);
    }
    if (vorbis_encode_setup_init(&e.info) != 0) refuse("the Vorbis encoder could not be set up");
    if (vorbis_analysis_init(&e.dsp, &e.info) != 0) refuse("the Vorbis encoder could not be started");
    e.dsp_ready = true;
    if (vorbis_block_init(&e.dsp, &e.block) != 0) refuse("the Vorbis encoder could not be started");
    e.block_ready = true;
    if (ogg_stream_init(&e.stream, STREAM_SERIAL) != 0) refuse("the Ogg stream could not be started");
    e.stream_ready = true;

    QByteArray out;
    // Speech at the chosen quality takes about a tenth of the PCM bytes.
    out.reserve(wav.data_size / 8 + 8192);

    ogg_packet identification, comment, codebooks;
    if (vorbis_analysis_headerout(&e.dsp, &e.comment, &identification, &comment, &codebooks) != 0)
        refuse("the Vorbis headers could not be written");
    ogg_stream_packetin(&e.stream, &identification);
    ogg_stream_packetin(&e.stream, &comment);
    ogg_stream_packetin(&e.stream, &codebooks);
    // The audio starts on a page of its own, as the Vorbis mapping of Ogg asks.
    ogg_page page;
    while (ogg_stream_flush(&e.stream, &page) != 0) append_page(out, page);

    const int channels = wav.channels;
    const char *data = wav_bytes.constData() + wav.data_offset;
    for (qint64 done = 0; done < wav.frame_count;) {
        const qint64 frames = qMin(FRAMES_PER_WRITE, wav.frame_count - done);
        float **buffer = vorbis_analysis_buffer(&e.dsp, int(frames));
        const char *from = data + done * channels * 2;
        for (qint64 i = 0; i < frames; ++i) {
            for (int c = 0; c < channels; ++c) {
                const qint16 sample = qFromLittleEndian<qint16>(from + (i * channels + c) * 2);
                buffer[c][i] = float(sample) / 32768.0f;
            }
        }
        vorbis_analysis_wrote(&e.dsp, int(frames));
        done += frames;
        drain(e, out);
    }
    vorbis_analysis_wrote(&e.dsp, 0);  // end of the take
    drain(e, out);
    while (ogg_stream_flush(&e.stream, &page) != 0) append_page(out, page);
    return out;
}
