#pragma once

#include <QString>

// A throw-away certificate authority and a server certificate for localhost
// and 127.0.0.1, made with openssl in `dir` (ca.pem, server.pem, server.key).
struct TestTls {
    QString ca;
    QString cert;
    QString key;
};
TestTls make_test_tls(const QString &dir);
