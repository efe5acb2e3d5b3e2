// The floor of the program's start-up, for bench_startup: the least a faithful
// program can do before its pill shows. The application object is made,
// PortAudio starts on a thread of its own (as the recorder's does), and a
// window of the pill's size shows 100 ms after the application object was
// made, once that thread has been joined: a failed start must end the program
// before anything is shown. With --bare it is a bare Qt window shown at once,
// without PortAudio. Runs until it is ended.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <portaudio.h>

#include <cstring>
#include <thread>

int main(int argc, char **argv) {
    const bool bare = argc > 1 && std::strcmp(argv[1], "--bare") == 0;
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(160, 70);
    if (bare) {
        window.show();
        return app.exec();
    }
    PaError started = paNoError;
    std::thread audio([&started] { started = Pa_Initialize(); });
    QTimer::singleShot(100, &window, [&] {
        audio.join();
        if (started != paNoError) {
            QApplication::exit(1);
            return;
        }
        window.show();
    });
    const int code = app.exec();
    if (audio.joinable()) audio.join();
    if (started == paNoError) Pa_Terminate();
    return code;
}
