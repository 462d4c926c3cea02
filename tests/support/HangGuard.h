#ifndef ROZI_HANGGUARD_H
#define ROZI_HANGGUARD_H

// Ends the test process when a test runs past its time: a test whose
// subject hangs on what it was given fails instead of hanging CTest.
class HangGuard
{
public:
    explicit HangGuard(unsigned seconds);
    ~HangGuard();
    HangGuard(const HangGuard &) = delete;
    HangGuard &operator=(const HangGuard &) = delete;
};

#endif
