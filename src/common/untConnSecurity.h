// Connection security on the way to the driver (untOdbcConnection.cpp uses
// it for every connection).
#pragma once

#include "untDBAccess.h"

#include <QList>
#include <QString>

#include <optional>

// What a FreeTDS connection needs before it is made: refuses Strict where the
// driver cannot, and for a checked certificate writes the section and
// returns its name (empty when none is needed, and for other drivers).
QString PrepareFreeTds(const QString& driver, const TDBConnectionData& data);
// Loading a whole CA bundle costs FreeTDS about 30 ms per connection. The
// server's chain is checked once per instance in this process against the
// full set (untTlsProbe.h), and FreeTDS is then given only the CA that chain
// leads to: the same check against fewer CAs, never more. caFile is given
// back when the check cannot be made here (the driver then checks against
// all of them). ForgetNarrowedCaFile drops what was found for the instance.
QString NarrowedCaFile(const TDBConnectionData& data, const QString& caFile);
void ForgetNarrowedCaFile(const TDBConnectionData& data);

// After a failed connect that was to be encrypted, without a word from the
// server: asks the server (untTlsProbe.h) whether it encrypts and whether its
// certificate passes, and names the cause and the way out.
std::optional<EDBError> EncryptionRefusal(const TDBConnectionData& data, const QList<TDBMessage>& messages,
                                          int loginTimeout);
