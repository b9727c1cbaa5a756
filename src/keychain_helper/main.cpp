// obrisk-keychain-helper SERVICE read|write|remove KEY: one operation on the
// system's credential store, for obrisk-service (KeychainHelperStore). The
// value to write is read from standard input; the answer goes to standard
// output. Not meant to be run by hand.

#include "platform/core_dumps.h"
#include "platform/keychain_helper.h"
#include "platform/keychain_store.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

int usage() {
    std::fputs("usage: obrisk-keychain-helper SERVICE read|write|remove KEY\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    // The token passes through this process's memory too.
    obrisk::keepMemoryOutOfCoreDumps();
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty()) return usage();
    obrisk::KeychainStore store(arguments.takeFirst());
    QFile in;
    (void)in.open(stdin, QIODevice::ReadOnly);
    const std::optional<QByteArray> answer =
        QCoro::waitFor(obrisk::answerKeychainRequest(store, arguments, in.readAll()));
    if (!answer) return usage();
    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly) || out.write(*answer) != answer->size() || !out.flush()) return 1;
    return 0;
}
