// Test certificate authority and server certificates (RSA 2048, SHA-256) for the TLS
// listeners and the client's negative tests. Files written into one folder:
//   ca.pem                  the trusted test CA (point the client's CA bundle at it)
//   ca-key.pem
//   <kind>.pem, <kind>-key.pem for every kind below
//   untrusted-ca.pem        the CA that signed "untrusted" (never put it in the bundle)
#pragma once

#include <string>
#include <vector>

namespace zarn::refserver {

// Kinds of server certificate the listeners can present.
//   server      CN = host, valid now, signed by ca.pem
//   otherhost   CN = "otherhost.invalid"
//   wrongcase   CN = host in upper case (differs only in case)
//   expired     CN = host, validity ended yesterday
//   notyetvalid CN = host, validity starts tomorrow
//   untrusted   CN = host, signed by untrusted-ca.pem
const std::vector<std::string>& CertificateKinds();

// Creates every missing file of the set in `dir` for `host`. Existing files are kept, so a set
// made once serves several runs. False (with `error`) on failure.
bool MakeTestCertificates(const std::string& dir, const std::string& host, std::string* error);

}  // namespace zarn::refserver
