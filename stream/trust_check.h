#pragma once

// The check a stream server's certificate chain goes through.

#include <gio/gio.h>

#include "base/glib_ptr.h"

namespace kelvo {

// A TLS database that checks every chain against `trusted`, or, when that is
// null, against the TLS backend's default database (the system's trusted
// certificates, parsed once per process). It holds no certificates itself:
// the verdict is always `trusted`'s.
//
// Why not hand the default database to the connection directly: with it,
// glib-networking 2.74 parses the whole trusted bundle again for every new
// connection (a second trust list for GnuTLS's credentials, which a client
// does not need: the chain is checked through the database), some 15-20 ms
// on the way from connect to ClientHello. A database of another kind gets
// plain credentials; the check is the same.
GObjectPtr<GTlsDatabase> NewTrustCheck(GTlsDatabase* trusted = nullptr);

}  // namespace kelvo
