// Certificates made by the tests with libcrypto: a self-signed certificate with the subject
// attributes, serial number and validity a test asks for, as DER or PEM.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace memberstest {

struct CertificateSpec {
    // (short name or OID text, value) in the order they are added; the set number of each
    // is its index unless `plusWithPrevious` puts it into the previous one.
    std::vector<std::pair<std::string, std::string>> subject;
    std::vector<bool> plusWithPrevious;
    long serial = 1;
    time_t from = 0, to = 0;
};

inline std::vector<uint8_t> MakeCertificate(const CertificateSpec& shape) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), shape.serial);
    ASN1_TIME_set(X509_getm_notBefore(x), shape.from);
    ASN1_TIME_set(X509_getm_notAfter(x), shape.to);
    X509_NAME* name = X509_get_subject_name(x);
    for (size_t i = 0; i < shape.subject.size(); ++i) {
        const bool plus = i < shape.plusWithPrevious.size() && shape.plusWithPrevious[i];
        X509_NAME_add_entry_by_txt(
            name, shape.subject[i].first.c_str(), MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(shape.subject[i].second.c_str()), -1, -1,
            plus ? -1 : 0);
    }
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int size = i2d_X509(x, &der);
    std::vector<uint8_t> out(der, der + size);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

inline std::string Pem(const std::vector<uint8_t>& der, const char* label = "CERTIFICATE") {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio(bio, label, "", der.data(), static_cast<long>(der.size()));
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

}  // namespace memberstest
