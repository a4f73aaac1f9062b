// Finding the provider of an alias, and what providers share.
#include "ffserver/engine/StorageProvider.h"

namespace ffserver {

// Supplies the defaults a storage kind inherits and picks the provider for an alias. The lookups
// scan the list front to back, so list order decides who gets a location that several providers
// recognise. They return borrowed pointers, valid only while the list keeps the provider alive.
std::string StorageProvider::readSetting(const std::string& setting, const std::string&,
                                         AliasEntry&) const {
    return "alias-" + setting + " does not apply to " + aliasNoun();
}

std::string StorageProvider::checkEntry(const AliasEntry&) const {
    return {};
}

const StorageProvider* providerOfKind(const StorageProviders& providers, const std::string& kind) {
    for (const auto& provider : providers)
        if (provider->kind() == kind)
            return provider.get();
    return nullptr;
}

const StorageProvider* providerRecognising(const StorageProviders& providers,
                                           const std::string& value) {
    for (const auto& provider : providers)
        if (provider->recognises(value))
            return provider.get();
    return nullptr;
}

const StorageProvider* providerOf(const StorageProviders& providers, const AliasEntry& alias) {
    // A kind that is set is final: if no provider has it, the result is nullptr even when one
    // would recognise the location.
    return alias.kind.empty() ? providerRecognising(providers, alias.location)
                              : providerOfKind(providers, alias.kind);
}

void recoverAliases(const ServerConfig& config, const StorageProviders& providers,
                    const LogSink& log) {
    // An alias that no provider takes is skipped here without a log line.
    for (const auto& alias : config.aliases)
        if (const StorageProvider* provider = providerOf(providers, alias))
            provider->recover(alias, config, log);
}

} // namespace ffserver
