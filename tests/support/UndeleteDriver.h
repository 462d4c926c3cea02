#ifndef ROZI_UNDELETEDRIVER_H
#define ROZI_UNDELETEDRIVER_H

class MainWindow;

// Drives the main window's undelete as an operator who takes everything:
// shared by the window's tests and the batch benchmark, so both press the
// same button the same way.
namespace UndeleteDriver {

// Runs the window's undelete and presses OK in the collector it shows,
// importing every entry; the number of entries offered, or -1 when no
// collector showed (undelete found nothing, or failed).
int undeleteAll(MainWindow &mw);

} // namespace UndeleteDriver

#endif
