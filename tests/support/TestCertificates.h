// Certificates for TLS tests, made with the openssl command in a temporary
// folder of the test: a test CA, server certificates it signs, and a
// self-signed one. Nothing of the system's configuration is touched.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <stdexcept>

class TTestCertificates {
public:
    TTestCertificates()
    {
        if (!FDir.isValid())
            throw std::runtime_error("cannot make a temporary folder for the test certificates");
        Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 Path("ca.key"), "-out", Path("ca.pem"), "-days", "2", "-subj", "/CN=Orvexa Test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    }

    QString CaFile() const { return Path("ca.pem"); }

    // A server certificate signed by the test CA for the given subject
    // alternative names ("IP:127.0.0.1", "DNS:localhost"); returns the stem:
    // <stem>.pem and <stem>.key.
    QString Signed(const QString& stem, const QString& altNames)
    {
        QFile ext(Path(stem + ".ext"));
        if (!ext.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the certificate extensions");
        ext.write(("subjectAltName=" + altNames + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n").toUtf8());
        ext.close();
        Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 Path(stem + ".key"), "-out", Path(stem + ".csr"), "-subj", "/CN=" + stem});
        Openssl({"x509", "-req", "-in", Path(stem + ".csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
                 "-CAcreateserial", "-out", Path(stem + ".pem"), "-days", "2", "-extfile", Path(stem + ".ext")});
        return Path(stem);
    }

    // A self-signed certificate (no CA vouches for it) for the names given.
    QString SelfSigned(const QString& stem, const QString& altNames)
    {
        Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 Path(stem + ".key"), "-out", Path(stem + ".pem"), "-days", "2", "-subj", "/CN=" + stem, "-addext",
                 "subjectAltName=" + altNames});
        return Path(stem);
    }

    // The sandbox's arguments for a certificate made above.
    static QStringList SandboxArgs(const QString& stem)
    {
        return {QStringLiteral("--tls-cert"), stem + ".pem", QStringLiteral("--tls-key"), stem + ".key"};
    }

    QString Path(const QString& name) const { return FDir.filePath(name); }

private:
    void Openssl(const QStringList& args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            throw std::runtime_error(("openssl " + args.join(' ') + " failed: " + QString::fromLocal8Bit(p.readAll()))
                                         .toStdString());
    }

    QTemporaryDir FDir;
};
