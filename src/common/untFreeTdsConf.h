// FreeTDS before 1.5 takes no CA file and no certificate name in its ODBC
// connection string: only a freetds.conf section does ("ca file",
// "check certificate hostname"), reached with Servername=<section>. This
// process keeps a private freetds.conf (FREETDSCONF points at it) in a
// temporary folder of its own (0700, removed at exit), with one section per
// distinct connection that checks the server's certificate, and the CA
// bundles those sections name. Connections with Server= do not use it: their
// server names are not section names, so FreeTDS goes on to the user's and
// the system's files as before.
#pragma once

#include <QString>

struct TDBConnectionData;

// The section that asks FreeTDS for an encrypted connection with the
// certificate checked against `caFile` ("system" or a PEM bundle) and the
// name it connects to. Throws EDBError for a host name that cannot be written
// into the file.
QString FreeTdsSectionBody(const TDBConnectionData& data, const QString& caFile);

// The section's name, made from its body, so that equal bodies share one.
QString FreeTdsSectionName(const QString& body);

// The CA file for FreeTDS: "system" without an extra CA file, else a bundle
// of the system's CAs and the extra file's (written to the private folder).
// Throws EDBError when the extra file cannot be read or holds no certificate.
QString FreeTdsCaFile(const QString& extraCAFile);

// Makes the private folder and file and points FREETDSCONF at it. Called
// once, when the process first uses ODBC, so that the environment changes
// before any connection reads it. Throws EDBError when the folder or file
// cannot be written.
void PointFreeTdsAtPrivateConf();

// A CA file of the private folder holding just this CA (PEM); throws
// EDBError when it cannot be written.
QString FreeTdsAnchorFile(const QByteArray& pem);

// Adds the section to the private freetds.conf when it is not there yet.
// Throws EDBError when the file cannot be written.
void EnsureFreeTdsSection(const QString& name, const QString& body);

// The system's CA bundle (Debian's ca-certificates).
extern const char* const SystemCaBundle;
