// Key derivation and proofs of the challenge-response logon, on libsodium.
#include "wire/Logon.h"

#include <sodium.h>
#include <stdexcept>

namespace wire {

namespace {

// Wraps libsodium for both ends of the logon. deriveKeys() turns a password into three keys;
// clientProof() and verifyClientProof() then work over an authMessage() string, which both ends
// must build from the same name and nonces or the proof fails.
void ensureSodium() {
    // The static is initialised once even when threads race, and a failure is remembered, so later
    // calls throw too.
    static const int ready = sodium_init();
    if (ready < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

} // namespace

std::uint64_t defaultOpsLimit() {
    return crypto_pwhash_OPSLIMIT_INTERACTIVE;
}
std::uint64_t defaultMemLimit() {
    return crypto_pwhash_MEMLIMIT_INTERACTIVE;
}
std::uint64_t minimumOpsLimit() {
    return crypto_pwhash_OPSLIMIT_MIN;
}
std::uint64_t minimumMemLimit() {
    return crypto_pwhash_MEMLIMIT_MIN;
}

bool limitsAcceptable(std::uint64_t opsLimit, std::uint64_t memLimit) {
    return opsLimit >= minimumOpsLimit() && opsLimit <= crypto_pwhash_OPSLIMIT_SENSITIVE &&
           memLimit >= minimumMemLimit() && memLimit <= crypto_pwhash_MEMLIMIT_MODERATE;
}

void randomBytes(std::uint8_t* bytes, std::size_t size) {
    ensureSodium();
    randombytes_buf(bytes, size);
}

Key hmac(const Key& key, const std::string& message) {
    ensureSodium();
    Key out{};
    crypto_auth_hmacsha256(out.data(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), key.data());
    return out;
}

DerivedKeys deriveKeys(const std::string& password, const Salt& salt, std::uint64_t opsLimit,
                       std::uint64_t memLimit) {
    ensureSodium();
    // Must come before the hashing, which would otherwise spend whatever was asked. It also keeps
    // memLimit small enough for the size_t cast below to lose nothing.
    if (!limitsAcceptable(opsLimit, memLimit))
        throw std::runtime_error("password hashing limits out of range");
    Key salted{};
    if (crypto_pwhash(salted.data(), salted.size(), password.data(), password.size(), salt.data(),
                      opsLimit, static_cast<std::size_t>(memLimit),
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing failed (out of memory)");
    DerivedKeys keys;
    // The labels make two unrelated keys from one secret. Changing either would invalidate the
    // keys already stored for users.
    keys.clientKey = hmac(salted, "Client Key");
    keys.serverKey = hmac(salted, "Server Key");
    crypto_hash_sha256(keys.storedKey.data(), keys.clientKey.data(), keys.clientKey.size());
    // A plain fill could be optimised away, as salted is not read again.
    sodium_memzero(salted.data(), salted.size());
    return keys;
}

std::string authMessage(const std::string& userName, const Nonce& clientNonce,
                        const Nonce& serverNonce) {
    // The length marks where the name ends even if it contains colons: "ann" adds "3:ann:". The
    // nonces have a fixed size and need no separator.
    std::string m = "corvane-logon-v1:" + std::to_string(userName.size()) + ":" + userName + ":";
    m.append(reinterpret_cast<const char*>(clientNonce.data()), clientNonce.size());
    m.append(reinterpret_cast<const char*>(serverNonce.data()), serverNonce.size());
    return m;
}

Key clientProof(const DerivedKeys& keys, const std::string& message) {
    const Key signature = hmac(keys.storedKey, message);
    Key proof{};
    for (std::size_t i = 0; i < proof.size(); ++i)
        proof[i] = keys.clientKey[i] ^ signature[i];
    return proof;
}

bool verifyClientProof(const Key& storedKey, const std::string& message, const Key& proof) {
    ensureSodium();
    const Key signature = hmac(storedKey, message);
    Key clientKey{};
    // XOR undoes itself: key byte 0x5A and signature byte 0x3C give proof byte 0x66, and 0x66 ^
    // 0x3C is 0x5A again. A wrong proof gives another key, whose hash does not match.
    for (std::size_t i = 0; i < clientKey.size(); ++i)
        clientKey[i] = proof[i] ^ signature[i];
    Key check{};
    crypto_hash_sha256(check.data(), clientKey.data(), clientKey.size());
    return keysEqual(check, storedKey);
}

Key serverSignature(const Key& serverKey, const std::string& message) {
    return hmac(serverKey, message);
}

bool keysEqual(const Key& a, const Key& b) {
    ensureSodium();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace wire
