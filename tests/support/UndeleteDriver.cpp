#include "UndeleteDriver.h"

#include <QApplication>
#include <QTimer>

#include "ImportMulti.h"
#include "MainWindow.h"

namespace UndeleteDriver {

int undeleteAll(MainWindow &mw)
{
    int offered = -1;
    // The collector is modal: it is looked for while undelete runs.
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto *im = qobject_cast<ImportMulti *>(QApplication::activeModalWidget())) {
            poll.stop();
            offered = im->entries();
            im->butOk->click();
        }
    });
    poll.start();
    QMetaObject::invokeMethod(&mw, "undelete");
    poll.stop();
    return offered;
}

} // namespace UndeleteDriver
