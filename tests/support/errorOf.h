#ifndef ROZI_TEST_ERROROF_H
#define ROZI_TEST_ERROROF_H

#include <QString>

#include <functional>

// The text of the errorEx that f throws; ifNone when it throws none. An
// empty text is a cancel: pass a non-empty ifNone where a cancel and a
// quiet success must be told apart.
QString errorOf(const std::function<void()> &f, const QString &ifNone = QString());

#endif
