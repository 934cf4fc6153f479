#include "stream/trust_check.h"

// A GObject type of our own: GTlsDatabase's virtual methods, each handed on.

struct KelvoTrustCheck {
  GTlsDatabase parent_instance;
  GTlsDatabase* trusted;  // owned; null: the backend's default, asked each time
};
struct KelvoTrustCheckClass {
  GTlsDatabaseClass parent_class;
};

G_DEFINE_TYPE(KelvoTrustCheck, kelvo_trust_check, G_TYPE_TLS_DATABASE)

namespace {

// The database that decides, with a reference for the caller. The backend
// keeps its default one, so asking again costs nothing after the first time.
kelvo::GObjectPtr<GTlsDatabase> Trusted(GTlsDatabase* database) {
  auto* self = reinterpret_cast<KelvoTrustCheck*>(database);
  if (self->trusted != nullptr) {
    return kelvo::GObjectPtr<GTlsDatabase>(G_TLS_DATABASE(g_object_ref(self->trusted)));
  }
  return kelvo::GObjectPtr<GTlsDatabase>(g_tls_backend_get_default_database(g_tls_backend_get_default()));
}

GTlsCertificateFlags VerifyChain(GTlsDatabase* database, GTlsCertificate* chain, const gchar* purpose,
                                 GSocketConnectable* identity, GTlsInteraction* interaction,
                                 GTlsDatabaseVerifyFlags flags, GCancellable* cancellable, GError** error) {
  const auto trusted = Trusted(database);
  if (!trusted) {
    // No trusted certificates at all: nothing can be vouched for.
    return G_TLS_CERTIFICATE_UNKNOWN_CA;
  }
  return g_tls_database_verify_chain(trusted.get(), chain, purpose, identity, interaction, flags, cancellable,
                                     error);
}

gchar* CreateCertificateHandle(GTlsDatabase* database, GTlsCertificate* certificate) {
  const auto trusted = Trusted(database);
  return trusted ? g_tls_database_create_certificate_handle(trusted.get(), certificate) : nullptr;
}

GTlsCertificate* LookupCertificateForHandle(GTlsDatabase* database, const gchar* handle,
                                            GTlsInteraction* interaction, GTlsDatabaseLookupFlags flags,
                                            GCancellable* cancellable, GError** error) {
  const auto trusted = Trusted(database);
  return trusted ? g_tls_database_lookup_certificate_for_handle(trusted.get(), handle, interaction, flags,
                                                                cancellable, error)
                 : nullptr;
}

GTlsCertificate* LookupCertificateIssuer(GTlsDatabase* database, GTlsCertificate* certificate,
                                         GTlsInteraction* interaction, GTlsDatabaseLookupFlags flags,
                                         GCancellable* cancellable, GError** error) {
  const auto trusted = Trusted(database);
  return trusted ? g_tls_database_lookup_certificate_issuer(trusted.get(), certificate, interaction, flags,
                                                            cancellable, error)
                 : nullptr;
}

GList* LookupCertificatesIssuedBy(GTlsDatabase* database, GByteArray* issuer, GTlsInteraction* interaction,
                                  GTlsDatabaseLookupFlags flags, GCancellable* cancellable, GError** error) {
  const auto trusted = Trusted(database);
  return trusted ? g_tls_database_lookup_certificates_issued_by(trusted.get(), issuer, interaction, flags,
                                                                cancellable, error)
                 : nullptr;
}

}  // namespace

static void kelvo_trust_check_init(KelvoTrustCheck* self) { self->trusted = nullptr; }

static void kelvo_trust_check_finalize(GObject* object) {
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
  check->trusted = trusted != nullptr ? G_TLS_DATABASE(g_object_ref(trusted)) : nullptr;
  return GObjectPtr<GTlsDatabase>(G_TLS_DATABASE(check));
}

}  // namespace kelvo
