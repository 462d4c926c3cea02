#ifndef ROZI_MAINWINDOWBRIDGE_H
#define ROZI_MAINWINDOWBRIDGE_H

#include "ShellBridge.h"

// Hands the lower layers' requests for passwords, the error box and the
// working directory to the main window's class-wide services.
class MainWindowBridge : public ShellBridge
{
public:
    int askPassword(char *buf, int size, pass_info *p) override;
    int askNewPassword(char *buf, int size, pass_info *p) override;
    void showError(const errorEx &err) override;
    QString getWorkingDir() override;
    void setWorkingDir(const QString &dir) override;
};

#endif
