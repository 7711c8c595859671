/*
 * Makes a test authority and a server certificate signed by it, by running openssl in the given
 * folder. The steps depend on each other's files, so their order is fixed.
 */
#include "support/test_tls.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <stdexcept>

namespace {

void run_openssl(const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start("openssl", args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + p.readAllStandardError().toStdString());
}

} // namespace

TestTls make_test_tls(const QString &d)
{
    {
        // The block closes the file, which flushes it before openssl reads it.
        QFile ext(d + "/ext.cnf");
        ext.open(QIODevice::WriteOnly);
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    }
    // With -nodes the keys carry no passphrase, so nothing stops to ask for one.
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    run_openssl(QStringList{"req", "-x509"} + ec +
                    QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Kortavo Test CA"},
                d);
    run_openssl(QStringList{"req"} + ec + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
                d);
    // The host names come from ext.cnf, not from the signing request.
    run_openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                 "server.pem", "-days", "2", "-extfile", "ext.cnf"},
                d);
    return {d + "/ca.pem", d + "/server.pem", d + "/server.key"};
}
