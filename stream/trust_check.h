#pragma once

// The check a stream server's certificate chain goes through.

#include <gio/gio.h>

#include "base/glib_ptr.h"

namespace kelvo {

// A TLS database that holds no certificates of its own: every chain is
// checked by `trusted`, whose verdict it returns unchanged.
GObjectPtr<GTlsDatabase> NewTrustCheck(GTlsDatabase* trusted);

// Makes a trust check over the system's trusted certificates the process's
// default TLS database, once per process; later calls do nothing. Loads the
// system's certificates if nothing has yet (tens of ms): not for the main loop.
//
// Why: with the system's database itself as the default, glib-networking
// 2.74 parses the whole trusted bundle again for every new connection (a
// second trust list, for GnuTLS's credentials, which a client does not need:
// the chain is checked through the database), 15-20 ms between connect and
// ClientHello. A database of another kind gets plain credentials; the check
// is the same, by the same database.
void InstallTrustCheck();

}  // namespace kelvo
