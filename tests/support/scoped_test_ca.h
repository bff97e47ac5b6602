/* SPDX-License-Identifier: Apache-2.0 */
// The built-in root CA swapped for a test CA for the lifetime of one object.
#ifndef TARSIO_TEST_SCOPED_TEST_CA_H
#define TARSIO_TEST_SCOPED_TEST_CA_H

#include <string>

extern "C" const char *kor_tg_ca_cert;

namespace tarsio_test {

// The SDK's HTTPS downloads and uploads trust the built-in root CA only, so a
// test against its own servers puts its CA in that place. The CA in place
// before comes back when the object ends, however the test ends (an assertion
// that fails half-way through SetUp included). Typically a fixture member,
//     tarsio_test::ScopedTestCa test_ca_{TestPki::get().ca_cert_pem};
// or a std::optional of one, emplaced once the CA is known.
// The PEM text is not copied: it must outlive the object (the test PKIs keep
// theirs for the whole process). Make and end the object on the test's thread
// while no connection is being set up.
class ScopedTestCa {
   public:
    explicit ScopedTestCa(const std::string &pem) : saved_(kor_tg_ca_cert) { kor_tg_ca_cert = pem.c_str(); }
    // A temporary's text would be gone before the object.
    explicit ScopedTestCa(std::string &&) = delete;
    ~ScopedTestCa() { kor_tg_ca_cert = saved_; }
    ScopedTestCa(const ScopedTestCa &) = delete;
    ScopedTestCa &operator=(const ScopedTestCa &) = delete;

   private:
    const char *const saved_;
};

}  // namespace tarsio_test

#endif  // TARSIO_TEST_SCOPED_TEST_CA_H
