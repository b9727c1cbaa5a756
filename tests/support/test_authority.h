#pragma once

// Certificates made with the openssl tool for tests: a self-signed one, and
// an authority of the test's own that issues server certificates.

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>
#include <string>

namespace obrisk::test {

// Runs the openssl tool in `folder`; throws with its complaint when it fails.
inline void runOpenssl(const QStringList& args, const QString& folder) {
    QProcess openssl;
    openssl.setWorkingDirectory(folder);
    openssl.start("openssl", args);
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        throw std::runtime_error("openssl " + args.join(' ').toStdString() +
                                 " failed: " + openssl.readAllStandardError().toStdString());
    }
}

// A server certificate and its key, in a folder of their own.
struct CertificateFiles {
    QTemporaryDir dir;
    std::string certFile = (dir.path() + "/cert.pem").toStdString();
    std::string keyFile = (dir.path() + "/key.pem").toStdString();
};

// A self-signed certificate for 127.0.0.1.
struct SelfSignedCertificate : CertificateFiles {
    SelfSignedCertificate() {
        runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1", "-keyout", "key.pem", "-out", "cert.pem"},
                   dir.path());
    }
};

// A certificate authority of the test's own, which issues server
// certificates for chosen names and dates.
class TestAuthority {
public:
    // `name` is the authority's common name: two authorities of one name
    // would share a subject hash in a certificate folder.
    explicit TestAuthority(const QString& name = "Obrisk Test CA") {
        runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout",
                    "ca.key", "-out", "ca.pem"},
                   _dir.path());
        QFile config(_dir.path() + "/ca.cnf");
        config.open(QIODevice::WriteOnly);
        config.write(
            "[ca]\ndefault_ca = test\n"
            "[test]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
            "default_md = sha256\npolicy = any\ncopy_extensions = copy\nunique_subject = no\n"
            "[any]\ncommonName = supplied\n");
    }

    QString certificateFile() const { return _dir.path() + "/ca.pem"; }

    // A certificate for `subjectAltName` (as "IP:127.0.0.1" or "DNS:name"),
    // valid from `start` to `end` (YYMMDDHHMMSSZ).
    std::unique_ptr<CertificateFiles> issue(const QString& subjectAltName, const QString& start, const QString& end) {
        auto files = std::make_unique<CertificateFiles>();
        const QString request = files->dir.path() + "/request.csr";
        runOpenssl(
            {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + subjectAltName.section(':', 1), "-addext",
             "subjectAltName=" + subjectAltName, "-keyout", QString::fromStdString(files->keyFile), "-out", request},
            _dir.path());
        QFile::remove(_dir.path() + "/index.txt");
        QFile index(_dir.path() + "/index.txt");
        index.open(QIODevice::WriteOnly);
        index.close();
        QFile serial(_dir.path() + "/serial");
        serial.open(QIODevice::WriteOnly);
        serial.write(QByteArray::number(++_issued, 16).rightJustified(2, '0') + "\n");
        serial.close();
        runOpenssl({"ca", "-batch", "-notext", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in",
                    request, "-out", QString::fromStdString(files->certFile), "-startdate", start, "-enddate", end},
                   _dir.path());
        return files;
    }

private:
    QTemporaryDir _dir;
    int _issued = 0;
};

}  // namespace obrisk::test
