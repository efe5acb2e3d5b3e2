// The floor of the program's start-up, for bench_startup: the least a Qt program
// that starts PortAudio (as the recorder does before the window may show) and
// shows a window of the pill's size can do. Runs until it is ended.
#include <QApplication>
#include <QWidget>

#include <portaudio.h>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (Pa_Initialize() != paNoError) return 1;
    QWidget window;
    window.setFixedSize(160, 70);
    window.show();
    const int code = app.exec();
    Pa_Terminate();
    return code;
}
