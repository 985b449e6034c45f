// Two Ed25519 key pairs made for the tests and nothing else: the signed-release
// programs of the test build (zelvanor-update-testkeys) trust both, so the
// tests can sign manifests with either, and rotate between them. No release
// is ever signed with them.
#pragma once

namespace zv::test {

inline constexpr const char* releaseKeyPemA =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIPODfSbXSwTSWPFqkejtSCPmvHVPHcCj+IvLn0vr7KDl\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr const char* releasePublicA = "s90M7xNiIAD+EOdqobDpSEc5NYigL3tLTcPRwDNH3AE=";

inline constexpr const char* releaseKeyPemB =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIB5IIA2Hre+08EP0xHSYlC3jyhRCBCDA/k+fmckin6RE\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr const char* releasePublicB = "n2evRrE3o6+pAQD1cb+LXF65aijA00yAVLtZFIeIE2U=";

}  // namespace zv::test
