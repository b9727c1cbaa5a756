#pragma once

// What each command of obrisk-service does. Each gives the exit code:
// 0 done, 1 failed (the reason went to `err`).

#include "service/cli.h"

#include <ostream>

namespace obrisk::service {

struct Streams {
    std::ostream& out;
    std::ostream& err;
};

int runAgent(Streams io);
int runWorker(Streams io);
int pair(Streams io, const Pair& command);
int share(Streams io, const Share& command);
int unshare(Streams io, const Unshare& command);
int status(Streams io);
int unpair(Streams io);
int checkConfinement(Streams io, const ConfinementCheck& command);

}  // namespace obrisk::service
