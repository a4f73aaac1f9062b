// The challenge-response logon: key derivation and proofs, shared by client and server.
//
// Salted-challenge scheme: the server stores for each user a random salt, the Argon2id
// limits, StoredKey = SHA-256(ClientKey) and ServerKey, where SaltedPassword =
// Argon2id(password, salt), ClientKey = HMAC(SaltedPassword, "Client Key") and ServerKey =
// HMAC(SaltedPassword, "Server Key"). Neither stored key lets anyone log on. At logon both
// sides know AuthMessage = user name, client nonce and server nonce; the client sends
// ClientKey XOR HMAC(StoredKey, AuthMessage), which the server checks against StoredKey, and
// the server answers HMAC(ServerKey, AuthMessage) to prove that it holds the user's keys.
// The password never leaves the client.
#pragma once

#include "wire/Messages.h"

#include <cstdint>
#include <string>

namespace wire {

struct DerivedKeys {
    Key clientKey{};
    Key storedKey{};
    Key serverKey{};
};

// Argon2id work limits the client accepts from a server (a server could otherwise make a
// client spend gigabytes), and the defaults `ffserver user add` uses.
std::uint64_t defaultOpsLimit();
std::uint64_t defaultMemLimit();
bool limitsAcceptable(std::uint64_t opsLimit, std::uint64_t memLimit);
// The least work limitsAcceptable accepts: the cheapest limits libsodium allows.
std::uint64_t minimumOpsLimit();
std::uint64_t minimumMemLimit();

// Derives the keys from a password. Slow on purpose (Argon2id). Throws std::runtime_error
// when libsodium fails (out of memory) or the limits are out of range.
DerivedKeys deriveKeys(const std::string& password, const Salt& salt, std::uint64_t opsLimit,
                       std::uint64_t memLimit);

// Fills `bytes` with secure random bytes.
void randomBytes(std::uint8_t* bytes, std::size_t size);

std::string authMessage(const std::string& userName, const Nonce& clientNonce,
                        const Nonce& serverNonce);
Key clientProof(const DerivedKeys& keys, const std::string& authMessage);
// Checks a client's proof in constant time.
bool verifyClientProof(const Key& storedKey, const std::string& authMessage, const Key& proof);
Key serverSignature(const Key& serverKey, const std::string& authMessage);
// Constant-time comparison.
bool keysEqual(const Key& a, const Key& b);
// HMAC-SHA-256 of `message` under `key`.
Key hmac(const Key& key, const std::string& message);

} // namespace wire
