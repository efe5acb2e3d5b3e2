#pragma once

#include "app/platform/audio_backend.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// The microphones the user's desktop offers, and the way a capture through the
// audio backend reaches the one the user chose. Linux asks the sound server
// (PulseAudio, or PipeWire through its PulseAudio interface); Windows and macOS
// take PortAudio's own device list.

struct Microphone {
    // Stays the same when devices are plugged in or out: the sound server's
    // source name on Linux, the device's name elsewhere. This is what is stored.
    QString id;
    // What the desktop's own sound settings call it.
    QString name;
};

class MicrophoneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// While a route lives, the streams the backend opens on `device` capture from
// the chosen microphone.
class MicrophoneRoute {
public:
    virtual ~MicrophoneRoute() = default;
    // The backend's device to open; none means its default input.
    std::optional<int> device;
};

// Watches one microphone during a recording; destroying it stops the watch,
// and once the destructor has returned the callback is not called any more.
class MicrophoneWatch {
public:
    virtual ~MicrophoneWatch() = default;
};

class Microphones {
public:
    virtual ~Microphones() = default;
    // The inputs in the desktop's order, by name; the monitors of outputs (the
    // speakers' loopback) are no microphones and are left out. Throws
    // MicrophoneError when the list cannot be had. GUI thread.
    std::vector<Microphone> list(AudioBackend &audio);
    // Throws MicrophoneError when the microphone cannot be reached this way.
    virtual std::unique_ptr<MicrophoneRoute> route(const Microphone &microphone, AudioBackend &audio) = 0;
    // Calls `lost` once, on a thread of its own, when the microphone goes away
    // (unplugged); it must be quick and thread-safe. Null where the system
    // cannot tell.
    virtual std::unique_ptr<MicrophoneWatch> watch(const Microphone &microphone, std::function<void()> lost) = 0;

    // The microphone `id` if it is there now. Remembers every name it has
    // listed, so that one unplugged since can still be named.
    std::optional<Microphone> find(const QString &id, AudioBackend &audio);
    // The name `id` was last listed under in this run, or the id itself.
    QString name_of(const QString &id) const;

protected:
    virtual std::vector<Microphone> _list(AudioBackend &audio) = 0;

private:
    std::vector<Microphone> _seen;
};

// The backend's first device with input channels named `name`. Throws
// MicrophoneError when the backend cannot list its devices.
std::optional<int> input_device_named(const QString &name, AudioBackend &audio);

// This system's microphones.
std::shared_ptr<Microphones> system_microphones();

// PortAudio's devices with input channels, by their names (Windows and macOS).
std::shared_ptr<Microphones> portaudio_device_microphones();
