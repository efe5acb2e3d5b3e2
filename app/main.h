#pragma once

#include <QMainWindow>

class DictationWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit DictationWindow(QWidget *parent = nullptr) : QMainWindow(parent) {}
};
