#include "app/utils/wav_file.h"

#include <QFile>
#include <QtEndian>

namespace {

quint32 u32_at(const QByteArray &b, qsizetype pos) {
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(b.constData()) + pos);
}

quint16 u16_at(const QByteArray &b, qsizetype pos) {
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(b.constData()) + pos);
}

void put_u32(QByteArray &b, quint32 v) {
    uchar raw[4];
    qToLittleEndian(v, raw);
    b.append(reinterpret_cast<const char *>(raw), 4);
}

void put_u16(QByteArray &b, quint16 v) {
    uchar raw[2];
    qToLittleEndian(v, raw);
    b.append(reinterpret_cast<const char *>(raw), 2);
}

}  // namespace

WavLayout read_wav_layout(const QByteArray &bytes) {
    if (bytes.size() < 12) throw WavError("not a WAV file: only " + std::to_string(bytes.size()) + " bytes");
    if (!bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") throw WavError("not a WAV file: no RIFF/WAVE header");

    bool have_fmt = false;
    quint16 format_tag = 0;
    WavLayout wav;
    qsizetype pos = 12;
    while (pos + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(pos, 4);
        const quint32 size = u32_at(bytes, pos + 4);
        const qsizetype body = pos + 8;
        // Compare against what is left rather than adding, so a huge size cannot wrap.
        if (size > static_cast<quint64>(bytes.size() - body)) {
            throw WavError("truncated WAV file: the \"" + id.toStdString() + "\" chunk claims " + std::to_string(size) +
                           " bytes but only " + std::to_string(bytes.size() - body) + " remain");
        }
        if (id == "fmt ") {
            if (size < 16) throw WavError("malformed WAV file: \"fmt \" chunk of " + std::to_string(size) + " bytes");
            format_tag = u16_at(bytes, body);
            wav.channels = u16_at(bytes, body + 2);
            wav.frame_rate = static_cast<int>(qMin<quint32>(u32_at(bytes, body + 4), 0x7fffffff));
            const quint16 bits = u16_at(bytes, body + 14);
            wav.sample_width = (bits + 7) / 8;
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt) throw WavError("malformed WAV file: \"data\" chunk before \"fmt \" chunk");
            if (format_tag != 1) throw WavError("unsupported WAV format " + std::to_string(format_tag) + " (only PCM)");
            if (wav.channels == 0) throw WavError("malformed WAV file: zero channels");
            if (wav.sample_width == 0) throw WavError("malformed WAV file: zero sample width");
            if (wav.frame_rate == 0) throw WavError("malformed WAV file: zero sample rate");
            const qsizetype frame_bytes = qsizetype(wav.channels) * wav.sample_width;
            if (size % frame_bytes != 0) {
                throw WavError("malformed WAV file: " + std::to_string(size) + " data bytes is not a whole number of " +
                               std::to_string(frame_bytes) + "-byte frames");
            }
            wav.data_offset = body;
            wav.data_size = size;
            wav.frame_count = size / frame_bytes;
            return wav;
        }
        pos = body + size + (size & 1);  // chunks are padded to even length
    }
    throw WavError(have_fmt ? "malformed WAV file: no \"data\" chunk" : "malformed WAV file: no \"fmt \" chunk");
}

WavData read_wav(const QByteArray &bytes) {
    const WavLayout layout = read_wav_layout(bytes);
    return WavData{layout.channels, layout.sample_width, layout.frame_rate, layout.frame_count,
                   bytes.mid(layout.data_offset, layout.data_size)};
}

QByteArray read_wav_bytes(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw WavError("cannot open " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    return file.readAll();
}

WavData read_wav_file(const QString &path) { return read_wav(read_wav_bytes(path)); }

QByteArray wav_header(int channels, int frame_rate, int sample_width, quint32 data_bytes) {
    QByteArray h;
    h.reserve(44);
    h.append("RIFF");
    put_u32(h, 36 + data_bytes);
    h.append("WAVEfmt ");
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, static_cast<quint16>(channels));
    put_u32(h, static_cast<quint32>(frame_rate));
    put_u32(h, static_cast<quint32>(channels * frame_rate * sample_width));
    put_u16(h, static_cast<quint16>(channels * sample_width));
    put_u16(h, static_cast<quint16>(sample_width * 8));
    h.append("data");
    put_u32(h, data_bytes);
    return h;
}

QByteArray encode_wav(int channels, int frame_rate, int sample_width, const QByteArray &data) {
    QByteArray out = wav_header(channels, frame_rate, sample_width, static_cast<quint32>(data.size()));
    out.append(data);
    return out;
}

void write_wav_file(const QString &path, int channels, int frame_rate, int sample_width, const QByteArray &data) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw WavError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    const QByteArray header = wav_header(channels, frame_rate, sample_width, static_cast<quint32>(data.size()));
    if (file.write(header) != header.size() || file.write(data) != data.size() || !file.flush()) {
        throw WavError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
}
