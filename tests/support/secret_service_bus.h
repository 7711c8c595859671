#pragma once

#include <QProcess>
#include <QTemporaryDir>

#include <string>

// A private D-Bus session bus (dbus-daemon) with the stand-in Secret Service
// (fake_secret_service.py) on it. The service keeps its items in a file of its
// own, so it can be stopped and started again with the same keyring: stopped,
// it stands for a session whose keyring is not there.
class SecretServiceBus {
public:
    SecretServiceBus();
    ~SecretServiceBus();
    SecretServiceBus(const SecretServiceBus &) = delete;
    SecretServiceBus &operator=(const SecretServiceBus &) = delete;

    // The DBUS_SESSION_BUS_ADDRESS of the bus.
    std::string address() const { return address_; }

    void start_service();
    void stop_service();

private:
    QTemporaryDir dir_;
    QProcess bus_;
    QProcess service_;
    std::string address_;
};
