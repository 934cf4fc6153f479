/*
 * Makes a GObject subclass of GTlsDatabase whose every virtual method passes its arguments to a
 * wrapped `trusted` database and returns that database's result. NewTrustCheck builds one around a
 * given database, taking a reference that finalize drops. InstallTrustCheck, run once per process,
 * wraps the TLS backend's default database this way and makes the wrapper the new default.
 */
#include "stream/trust_check.h"

#include <mutex>

// A GObject type of our own: GTlsDatabase's virtual methods, each handed on.

struct KelvoTrustCheck {
  GTlsDatabase parent_instance;
  // Null from init until NewTrustCheck sets it; every forwarding method reads it, so an instance
  // not made by NewTrustCheck has nothing to forward to.
  GTlsDatabase* trusted;  // owned
};
struct KelvoTrustCheckClass {
  GTlsDatabaseClass parent_class;
};

// Defines kelvo_trust_check_get_type and kelvo_trust_check_parent_class, which NewTrustCheck and
// finalize use.
G_DEFINE_TYPE(KelvoTrustCheck, kelvo_trust_check, G_TYPE_TLS_DATABASE)

namespace {

// The database that decides.
GTlsDatabase* Trusted(GTlsDatabase* database) {
  // The cast holds because parent_instance is the struct's first member, so the GTlsDatabase
  // pointer is the KelvoTrustCheck's address.
  return reinterpret_cast<KelvoTrustCheck*>(database)->trusted;
}

// The flags and any GError are the wrapped database's own, returned as they are.
GTlsCertificateFlags VerifyChain(GTlsDatabase* database, GTlsCertificate* chain, const gchar* purpose,
                                 GSocketConnectable* identity, GTlsInteraction* interaction,
                                 GTlsDatabaseVerifyFlags flags, GCancellable* cancellable, GError** error) {
  return g_tls_database_verify_chain(Trusted(database), chain, purpose, identity, interaction, flags,
                                     cancellable, error);
}

gchar* CreateCertificateHandle(GTlsDatabase* database, GTlsCertificate* certificate) {
  return g_tls_database_create_certificate_handle(Trusted(database), certificate);
}

GTlsCertificate* LookupCertificateForHandle(GTlsDatabase* database, const gchar* handle,
                                            GTlsInteraction* interaction, GTlsDatabaseLookupFlags flags,
                                            GCancellable* cancellable, GError** error) {
  return g_tls_database_lookup_certificate_for_handle(Trusted(database), handle, interaction, flags,
                                                      cancellable, error);
}

GTlsCertificate* LookupCertificateIssuer(GTlsDatabase* database, GTlsCertificate* certificate,
                                         GTlsInteraction* interaction, GTlsDatabaseLookupFlags flags,
                                         GCancellable* cancellable, GError** error) {
  return g_tls_database_lookup_certificate_issuer(Trusted(database), certificate, interaction, flags,
                                                  cancellable, error);
}

GList* LookupCertificatesIssuedBy(GTlsDatabase* database, GByteArray* issuer, GTlsInteraction* interaction,
                                  GTlsDatabaseLookupFlags flags, GCancellable* cancellable, GError** error) {
  return g_tls_database_lookup_certificates_issued_by(Trusted(database), issuer, interaction, flags,
                                                      cancellable, error);
}

}  // namespace

static void kelvo_trust_check_init(KelvoTrustCheck* self) { self->trusted = nullptr; }

static void kelvo_trust_check_finalize(GObject* object) {
  // g_clear_object also copes with a null `trusted`. The parent's finalize runs last, after this
  // type's own field is released.
  g_clear_object(&reinterpret_cast<KelvoTrustCheck*>(object)->trusted);
  G_OBJECT_CLASS(kelvo_trust_check_parent_class)->finalize(object);
}

// The asynchronous methods are GTlsDatabase's own, which run these on a worker thread.
static void kelvo_trust_check_class_init(KelvoTrustCheckClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = kelvo_trust_check_finalize;
  GTlsDatabaseClass* database_class = G_TLS_DATABASE_CLASS(klass);
  database_class->verify_chain = VerifyChain;
  database_class->create_certificate_handle = CreateCertificateHandle;
  database_class->lookup_certificate_for_handle = LookupCertificateForHandle;
  database_class->lookup_certificate_issuer = LookupCertificateIssuer;
  database_class->lookup_certificates_issued_by = LookupCertificatesIssuedBy;
}

namespace kelvo {

GObjectPtr<GTlsDatabase> NewTrustCheck(GTlsDatabase* trusted) {
  auto* check = static_cast<KelvoTrustCheck*>(g_object_new(kelvo_trust_check_get_type(), nullptr));
  // A reference of its own, so the caller keeps and still owns its `trusted`.
  check->trusted = G_TLS_DATABASE(g_object_ref(trusted));
  return GObjectPtr<GTlsDatabase>(G_TLS_DATABASE(check));
}

void InstallTrustCheck() {
  static std::once_flag once;
  std::call_once(once, [] {
    GTlsBackend* backend = g_tls_backend_get_default();
    // Without a backend that does TLS, the default database is left as it is.
    if (backend == nullptr || !g_tls_backend_supports_tls(backend)) {
      return;
    }
    const GObjectPtr<GTlsDatabase> system(g_tls_backend_get_default_database(backend));
    // With no default database to wrap, nothing is replaced.
    if (system) {
      // call_once keeps a later call from wrapping the wrapper.
      g_tls_backend_set_default_database(backend, NewTrustCheck(system.get()).get());
    }
  });
}

}  // namespace kelvo
