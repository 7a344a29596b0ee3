#pragma once
// Shortens the program-wide SSH timeout for the life of the object, then puts the previous one back: a test
// of a stalled server then tells one timeout from several in seconds.

#include "Ssh.h"

namespace qv {

class TScopedSshTimeout {
public:
    explicit TScopedSshTimeout(int seconds) : Previous(TSSH::TimeoutSeconds()) {
        TSSH::SetTimeoutSeconds(seconds);
    }
    ~TScopedSshTimeout() { TSSH::SetTimeoutSeconds(Previous); }
    TScopedSshTimeout(const TScopedSshTimeout&) = delete;
    TScopedSshTimeout& operator=(const TScopedSshTimeout&) = delete;

private:
    int Previous;
};

} // namespace qv
