/*
 * Turns the repository's sample site into a configuration for a throwaway nginx, runs that nginx
 * as a child process and stops it when the object goes. The constructor makes certificates,
 * rewrites the HTTPS block by text substitution, writes nginx.conf into the work folder and
 * returns only once the port accepts a connection; otherwise it throws. http::EXTRA_CA_ENV is
 * state of the whole process: the constructor sets it and the destructor unsets it.
 */
#include "support/nginx_proxy.h"

#include "support/test_tls.h"
#include "tools/http.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <stdexcept>

namespace {

QString sample_site()
{
    QFile f(QString(KORTAVO_SOURCE_DIR) + "/host/deploy/nginx-kortavo-host.conf");
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("sample nginx configuration missing");
    const QString text = QString::fromUtf8(f.readAll());
    // The HTTPS server block (the one on port 80 only redirects).
    const qsizetype second = text.indexOf("server {", text.indexOf("server {") + 1);
    // With no "server {" at all, the inner search gives -1, the outer one then starts at 0 and
    // gives -1 too, so this one test covers both cases.
    if (second < 0)
        throw std::runtime_error("sample nginx configuration has no HTTPS block");
    return text.mid(second);
}

} // namespace

int free_loopback_port()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The probe closes on return, so the number is released, not
    // reserved: use it soon.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool nginx_available() { return QFile::exists("/usr/sbin/nginx"); }

NginxProxy::NginxProxy(const std::filesystem::path &work_dir, int port, int upstream_port,
                       const std::filesystem::path &data_dir)
    : dir_(work_dir), port_(port)
{
    std::filesystem::create_directories(dir_ / "tls");
    const QString dir = QString::fromStdString(dir_.string());
    const TestTls tls = make_test_tls(dir + "/tls");
    ::setenv(http::EXTRA_CA_ENV, tls.ca.toLocal8Bit().constData(), 1);

    QString site = sample_site();
    site.replace(QRegularExpression(R"(\n\s*listen \[::\]:443[^\n]*)"), "");
    site.replace(QRegularExpression(R"(listen 443 ssl( http2)?;)"), QString("listen 127.0.0.1:%1 ssl%2;").arg(port_).arg("\\1"));
    site.replace(QRegularExpression(R"(server_name [^;]+;)"), "server_name localhost;");
    // The space after the directive's name keeps this pattern off the ssl_certificate_key line.
    site.replace(QRegularExpression(R"(ssl_certificate [^;]+;)"), "ssl_certificate " + tls.cert + ";");
    site.replace(QRegularExpression(R"(ssl_certificate_key [^;]+;)"), "ssl_certificate_key " + tls.key + ";");
    // This replacement and the ones below match literal text: if the sample's wording changes,
    // they replace nothing and report nothing.
    site.replace("/var/lib/kortavo-host", QString::fromStdString(data_dir.string()));
    site.replace("http://127.0.0.1:8080", QString("http://127.0.0.1:%1").arg(upstream_port));
    // A route to an upstream that is down: nginx's own 502 page.
    site.replace("    location / {", QString("    location /down/ {\n        proxy_pass http://127.0.0.1:%1/;\n    }\n\n"
                                          "    location / {")
                                          .arg(free_loopback_port()));
    // In the foreground and without a master process, the QProcess child is the nginx that serves,
    // so terminate() reaches it. The site is appended after arg(), which therefore cannot mistake
    // a percent sign in it for a placeholder; the last brace closes "http {".
    const QString conf = QString("daemon off;\nmaster_process off;\npid %1/nginx.pid;\nerror_log %1/error.log;\n"
                                 "events {}\nhttp {\n    include /etc/nginx/mime.types;\n    access_log off;\n"
                                 "    client_body_temp_path %1/body;\n    proxy_temp_path %1/proxy;\n"
                                 "    fastcgi_temp_path %1/fastcgi;\n    uwsgi_temp_path %1/uwsgi;\n"
                                 "    scgi_temp_path %1/scgi;\n")
                             .arg(dir) + site + "}\n";
    {
        // The block closes the file, and so flushes it, before nginx reads it.
        QFile f(dir + "/nginx.conf");
        f.open(QIODevice::WriteOnly);
        f.write(conf.toUtf8());
    }
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start("/usr/sbin/nginx", {"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
    if (!process_.waitForStarted(10000))
        throw std::runtime_error("nginx did not start");
    // A refused connection fails at once, so the 50 ms wait at the end paces the loop: 100 tries
    // take about 5 seconds, or up to 15 if each connection attempt also times out.
    for (int i = 0; i < 100; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port_));
        if (probe.waitForConnected(100))
            return;
        // An nginx that rejects its configuration exits, and more tries would be pointless.
        if (process_.state() != QProcess::Running)
            break;
        process_.waitForFinished(50);
    }
    QFile log(dir + "/error.log");
    log.open(QIODevice::ReadOnly);
    throw std::runtime_error("nginx did not listen: " + process_.readAll().toStdString() + log.readAll().toStdString());
}

NginxProxy::~NginxProxy()
{
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
    ::unsetenv(http::EXTRA_CA_ENV);
}

std::string NginxProxy::url(const std::string &path) const
{
    // No slash is added: the path brings its own, as in "/down/".
    return "https://localhost:" + std::to_string(port_) + path;
}
