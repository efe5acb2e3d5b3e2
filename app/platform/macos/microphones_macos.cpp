#include "app/platform/microphones.h"

// PortAudio names the devices as the system's sound settings do.
std::shared_ptr<Microphones> system_microphones() { return portaudio_device_microphones(); }
