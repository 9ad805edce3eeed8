// Runs one keyring request in a process of its own, so that a test can give each case
// its own session bus (or none) and time the request from outside:
//   keyring_probe store|load|remove KEY TIMEOUT_MS [PASSWORD_HEX [TIMES]]
// prints "<status> <elapsed ms> <password hex>" for each of TIMES requests (one unless
// given), status being done, notfound, noanswer or nokeyring.

#include "settings/passwordstore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

using namespace tolvane::settings;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 2;
    const PasswordStore store{std::chrono::milliseconds(args[3].toInt())};
    const int times = args.size() > 5 ? args[5].toInt() : 1;
    for (int i = 0; i < times; ++i) {
        QElapsedTimer timer;
        timer.start();
        KeyringReply reply;
        if (args[1] == QLatin1String("store"))
            reply = store.store(args[2], QByteArray::fromHex(args.value(4).toLatin1()));
        else if (args[1] == QLatin1String("load"))
            reply = store.load(args[2]);
        else if (args[1] == QLatin1String("remove"))
            reply = store.remove(args[2]);
        else
            return 2;
        const char *status = reply.status == KeyringStatus::Done       ? "done"
                             : reply.status == KeyringStatus::NotFound ? "notfound"
                             : reply.status == KeyringStatus::NoAnswer ? "noanswer"
                                                                       : "nokeyring";
        std::printf("%s %lld %s\n", status, static_cast<long long>(timer.elapsed()),
                    reply.password.toHex().constData());
    }
    return 0;
}
