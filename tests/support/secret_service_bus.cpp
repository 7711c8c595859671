/*
 * Runs a dbus-daemon of its own in a temporary folder and, on request, a Python service connected
 * to it. The constructor starts only the bus and takes its address from the daemon's first output
 * line; start_service passes that address on through the service's environment and waits for
 * READY. Both throw on failure. The keyring file lies in the temporary folder, so it outlasts
 * stop_service but not the object.
 */
#include "support/secret_service_bus.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>

#include <stdexcept>

namespace {

// Only what a session bus needs, and no service folders: a name nobody owns
// fails at once instead of being started from the machine's .service files.
const char *BUS_CONFIG = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Returns an empty line when the time is up or the process has ended, which both callers treat as
// a failed start.
QByteArray read_line(QProcess &process, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return {};
        process.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    return process.readLine().trimmed();
}

// A process that never started counts as not running, so the destructor can call this even if
// start_service was never used.
void end(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

SecretServiceBus::SecretServiceBus()
{
    if (!dir_.isValid())
        throw std::runtime_error("no temporary folder for the test bus");
    const QString config = dir_.filePath("bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the test bus configuration");
    file.write(QString(BUS_CONFIG).arg(dir_.path()).toUtf8());
    file.close();

    // --nofork keeps the daemon as this object's child, so that end() can stop it.
    bus_.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address=1"});
    address_ = read_line(bus_, 10000).toStdString();
    if (address_.empty())
        throw std::runtime_error("dbus-daemon did not start: " + bus_.readAllStandardError().toStdString());
}

SecretServiceBus::~SecretServiceBus()
{
    // The service goes first, while its bus is still there.
    end(service_);
    end(bus_);
}

void SecretServiceBus::start_service()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the child sees this address; the test's own environment stays as it was.
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(address_));
    service_.setProcessEnvironment(env);
    service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service_.start("/usr/bin/python3", {QString(KORTAVO_SOURCE_DIR) + "/tests/support/fake_secret_service.py", "--store",
                                        dir_.filePath("keyring.json")});
    if (read_line(service_, 15000) != "READY")
        throw std::runtime_error("the stand-in Secret Service did not start");
}

void SecretServiceBus::stop_service()
{
    end(service_);
}
